#include "display/SessionList.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "display/LineTexts.h"

namespace tw {

namespace {

std::string InfoText(const SessionRecord& session) {
  const char* text = session.infoText;
  return std::string(text, strnlen(text, sizeof session.infoText));
}

}  // namespace

SessionList::SessionList(const MainListContext& context, SessionTable& table, Clock& clock,
                         Notifier& notifier)
    : context_(context), table_(table), clock_(clock), notifier_(notifier) {}

std::string SessionList::QuantityText(std::uint64_t bytes, std::uint32_t lastBlocked) {
  char text[32];
  if (bytes > 0 && lastBlocked == 1)
    std::snprintf(text, sizeof text, "%llu(%s)", static_cast<unsigned long long>(bytes), "Blocked");
  else
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bytes));
  return text;
}

std::vector<std::string> SessionList::LineTexts(const SessionRecord& s) {
  return {
      LocalTimeText(s.firstSeen),
      QuantityText(s.bytesSent, s.lastSentBlocked),
      QuantityText(s.bytesReceived, s.lastReceivedBlocked),
      AddressPortText(s.localAddr, s.localPort),
      AddressPortText(s.remoteAddr, s.remotePort),
      ProtocolName(s.etherType, s.ipProtocol),
      InfoText(s),
  };
}

void SessionList::AddSessionLine(std::span<const std::byte> bytes) {
  CaptureRecord record;
  if (!CaptureRecord::View(bytes, record)) return;

  const char* failure = nullptr;
  {
    std::lock_guard listLock(context_.listLock);
    std::lock_guard sessionLock(table_.SessionLock());
    if (context_.Mode() != DisplayMode::Session || context_.listingStopped.load() != 0 ||
        context_.busy.load() != 0)
      return;

    ListControl& list = context_.list;
    const int limit = static_cast<int>(Read(context_.settings, kMaxListedSessions));
    int lineCount = list.RowCount();
    // A session that could get no line would put rows and sessions out of step for good, so
    // with a limit of 0 or less and an empty list none is made.
    if (lineCount >= limit && lineCount <= 0) return;

    const bool first = table_.Empty();
    std::unique_ptr<SessionRecord> created = table_.CreateSession(record);
    if (created) {
      const SessionTable::Oldest oldest =
          table_.FindOldest(static_cast<std::uint32_t>(clock_.NowSeconds()));
      SessionRecord* session = table_.Append(std::move(created));
      table_.StoreRecord(*session, bytes);

      if (lineCount >= limit && oldest.session != nullptr) {
        DeleteSession(oldest.session, oldest.position);
        --lineCount;
      }

      std::vector<std::string> texts = LineTexts(*session);
      texts.insert(texts.begin(), std::string());
      list.InsertRow(lineCount, texts, static_cast<int>(kIconArp));
      list.SetStateImage(lineCount, static_cast<int>(session->icon));
    } else {
      failure = first ? "Unable to allocate the first traffic buffers!"
                      : "Unable to allocate traffic buffer!";
    }
  }
  // A message box runs the window's events, and their list handlers take these locks.
  if (failure != nullptr) notifier_.Error(failure);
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
  if (timerId == kRefreshTimerId)
    Refresh();
  else
    Age(now);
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
  SessionRecord* s = table_.Head();
  while (s != nullptr) {
    table_.AgeSession(*s, now);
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
  table_.DeleteSession(session);
  context_.list.DeleteRow(row);
}

}  // namespace tw
