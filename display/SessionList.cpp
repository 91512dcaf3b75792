#include "display/SessionList.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "display/LineTexts.h"

namespace tw {

namespace {

std::string InfoText(const SessionRecord& session) {
  const char* text = session.infoText;
  return std::string(text, strnlen(text, sizeof session.infoText));
}

// Counts which of a list's rows are still there, to find a row's place in the list as it was
// before some rows went (a Fenwick tree over the rows, 1 for a row still there).
class RowsLeft {
 public:
  explicit RowsLeft(int rows) : tree_(static_cast<std::size_t>(rows) + 1, 0), gone_(rows, false) {
    for (int i = 1; i <= rows; ++i) {
      tree_[i] += 1;
      const int parent = i + (i & -i);
      if (parent <= rows) tree_[parent] += tree_[i];
    }
  }
  // Takes out the row that is `row`-th (0-based) among those left; its first place, or -1.
  int Remove(int row) {
    const int rows = static_cast<int>(gone_.size());
    int place = 0;
    int left = row + 1;
    int step = 1;
    while (step * 2 <= rows) step *= 2;
    for (; step > 0; step /= 2) {
      if (place + step <= rows && tree_[place + step] < left) {
        place += step;
        left -= tree_[place];
      }
    }
    if (place >= rows || left != 1) return -1;
    for (int i = place + 1; i <= rows; i += i & -i) tree_[i] -= 1;
    gone_[place] = true;
    return place;
  }
  [[nodiscard]] bool Gone(int place) const { return gone_[place]; }

 private:
  std::vector<int> tree_;
  std::vector<bool> gone_;
};

}  // namespace

SessionList::SessionList(const MainListContext& context, SessionTable& table, Clock& clock,
                         Notifier& notifier)
    : context_(context), table_(table), clock_(clock), notifier_(notifier) {}

std::string SessionList::QuantityText(std::uint64_t bytes, std::uint32_t lastBlocked) {
  std::string text = CountText(bytes);
  if (bytes > 0 && lastBlocked == 1) text += "(Blocked)";
  return text;
}

namespace {

// The seven column texts of a session's line with the given counts, marks and information.
std::vector<std::string> Texts(const SessionRecord& s, std::uint64_t sent,
                               std::uint32_t sentBlocked, std::uint64_t received,
                               std::uint32_t receivedBlocked, std::string info) {
  return {
      LocalTimeText(s.firstSeen),
      SessionList::QuantityText(sent, sentBlocked),
      SessionList::QuantityText(received, receivedBlocked),
      s.ipv6 ? Ipv6PortText(s.localAddr6, s.localPort) : AddressPortText(s.localAddr, s.localPort),
      s.ipv6 ? Ipv6PortText(s.remoteAddr6, s.remotePort)
             : AddressPortText(s.remoteAddr, s.remotePort),
      ProtocolName(s.etherType, s.ipProtocol),
      std::move(info),
  };
}

}  // namespace

std::vector<std::string> SessionList::FirstLineTexts(const SessionRecord& s) {
  const SessionRecord::FirstLine& first = s.firstLine;
  return Texts(s, first.bytesSent, first.lastSentBlocked, first.bytesReceived,
               first.lastReceivedBlocked,
               std::string(first.infoText, strnlen(first.infoText, sizeof first.infoText)));
}

std::vector<std::string> SessionList::LineTexts(const SessionRecord& s) {
  return Texts(s, s.bytesSent, s.lastSentBlocked, s.bytesReceived, s.lastReceivedBlocked,
               InfoText(s));
}

void SessionList::AddSessionLine(std::span<const std::byte> bytes) {
  CaptureRecord record;
  if (!CaptureRecord::View(bytes, record)) return;

  SessionTable::Made made;
  {
    std::lock_guard listLock(context_.listLock);
    std::lock_guard sessionLock(table_.SessionLock());
    if (context_.Mode() != DisplayMode::Session || context_.listingStopped.load() != 0 ||
        context_.busy.load() != 0)
      return;
    made = table_.MakeSession(record, bytes,
                              static_cast<int>(Read(context_.settings, kMaxListedSessions)),
                              static_cast<std::uint32_t>(clock_.NowSeconds()));
    SyncLinesLocked();
  }
  // A message box runs the window's events, and their list handlers take these locks.
  if (made.noMemory)
    notifier_.Error(made.first ? "Unable to allocate the first traffic buffers!"
                               : "Unable to allocate traffic buffer!");
}

void SessionList::SyncLines() {
  std::lock_guard listLock(context_.listLock);
  std::lock_guard sessionLock(table_.SessionLock());
  SyncLinesLocked();
}

void SessionList::SyncLinesLocked() {
  table_.ListingTold();
  // Outside session mode the list shows other lines; the sessions are all deleted on the way
  // back.
  if (context_.Mode() != DisplayMode::Session) return;
  ListControl& list = context_.list;

  const std::vector<int> removed = table_.TakeRemovedRows();
  if (!removed.empty()) {
    // Row numbers as the list stands now, removed from the bottom up in runs.
    RowsLeft rows(list.RowCount());
    for (int row : removed) (void)rows.Remove(row);
    int place = list.RowCount() - 1;
    while (place >= 0) {
      if (!rows.Gone(place)) {
        --place;
        continue;
      }
      const int last = place;
      while (place >= 0 && rows.Gone(place)) --place;
      list.DeleteRows(place + 1, last - place);
    }
  }

  std::vector<std::vector<std::string>> lines;
  std::vector<int> images;
  for (SessionRecord* s = table_.FirstUnlisted(); s != nullptr; s = s->next) {
    std::vector<std::string> texts = FirstLineTexts(*s);
    texts.insert(texts.begin(), std::string());
    lines.push_back(std::move(texts));
    images.push_back(static_cast<int>(s->firstLine.icon));
  }
  if (!lines.empty()) list.InsertRows(list.RowCount(), lines, images);
  table_.MarkAllListed();
}

bool SessionList::OnTimer(int timerId) {
  if (timerId != kRefreshTimerId && timerId != kAgeingTimerId) return false;
  if (context_.scrolling.load() != 0 || context_.listingStopped.load() != 0 ||
      context_.busy.load() != 0)
    return true;

  std::lock_guard listLock(context_.listLock);
  std::lock_guard sessionLock(table_.SessionLock());
  // A tick that was already queued when the mode left Session must not write session texts
  // over the lines of another mode.
  if (table_.Empty() || context_.Mode() != DisplayMode::Session) return true;
  const auto now = static_cast<std::uint32_t>(clock_.NowSeconds());
  // Row i is session i from here on.
  SyncLinesLocked();
  context_.list.BeginChanges();
  if (timerId == kRefreshTimerId)
    Refresh();
  else
    Age(now);
  context_.list.EndChanges();
  return true;
}

void SessionList::Refresh() {
  ListControl& list = context_.list;
  int row = 0;
  for (SessionRecord* s = table_.Head(); s != nullptr && row < list.RowCount();
       s = s->next, ++row) {
    if (s->changed == 0) continue;
    list.SetText(row, 2, QuantityText(s->bytesSent, s->lastSentBlocked));
    list.SetText(row, 3, QuantityText(s->bytesReceived, s->lastReceivedBlocked));
    list.SetText(row, 7, InfoText(*s));
    s->changed = 0;
  }
}

void SessionList::Age(std::uint32_t now) {
  int row = 0;
  const SessionTable::AgeingRules rules = table_.ReadAgeingRules();
  SessionRecord* s = table_.Head();
  while (s != nullptr) {
    table_.AgeSession(*s, now, rules);
    if (s->idleState != IdleState::Expired) {
      context_.list.SetStateImage(row, static_cast<int>(s->icon));
    } else if (s->watched == 0) {
      SessionRecord* next = s->next;
      DeleteSession(s, row);
      s = next;
      continue;
    }
    s = s->next;
    ++row;
  }
}

void SessionList::DeleteSession(SessionRecord* session, int row) {
  table_.DeleteSession(session, row);
  // The row goes now, so that the rows below still follow the chain.
  for (int removed : table_.TakeRemovedRows()) context_.list.DeleteRow(removed);
}

}  // namespace tw
