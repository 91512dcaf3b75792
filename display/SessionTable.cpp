/*
 * Groups captured records into sessions and keeps them in a doubly linked chain in creation order.
 * Hash maps keyed by the ends each kind compares serve lookup, and parallel last-seen arrays serve
 * finding the oldest. A record goes first to FindSession, which updates the matching session
 * through MatchSession. If no session takes it, MakeSession creates, fills, appends and stores a
 * new one, evicting the oldest once the limit is reached. DeleteSession unlinks a session from the
 * chain, the maps and the arrays together, queues its row if it was listed, and keeps a few freed
 * sessions for reuse.
 */
#include "display/SessionTable.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "display/SuspectPortTable.h"

namespace tw {

// IGMP is recognised only under IPv4, so an IPv6 record with that protocol number becomes OtherIp;
// ICMPv6 maps to Icmp so both families share one kind.
SessionKind SessionKindOf(std::uint16_t etherType, std::uint8_t ipProtocol) {
  switch (etherType) {
    case kEtherIPv4:
      switch (ipProtocol) {
        case kIpTcp:
          return SessionKind::Tcp;
        case kIpUdp:
          return SessionKind::Udp;
        case kIpIcmp:
          return SessionKind::Icmp;
        case kIpIgmp:
          return SessionKind::Igmp;
        default:
          return SessionKind::OtherIp;
      }
    case kEtherIPv6:
      switch (ipProtocol) {
        case kIpTcp:
          return SessionKind::Tcp;
        case kIpUdp:
          return SessionKind::Udp;
        case kIpIcmpv6:
          return SessionKind::Icmp;
        default:
          return SessionKind::OtherIp;
      }
    case kEtherArp:
      return SessionKind::Arp;
    case kEtherRarp:
      return SessionKind::Rarp;
    default:
      return SessionKind::NonIp;
  }
}

// Idle and expired sessions both show the idle image whatever their class; the class picks the
// image only while the session is active.
std::uint32_t SessionIcon(PortClass portClass, IdleState idleState) {
  if (idleState != IdleState::Active) return kIconIdle;
  switch (portClass) {
    case PortClass::ArpOrRarp:
      return kIconArp;
    case PortClass::Ordinary:
      return kIconOrdinary;
    case PortClass::Suspect:
      return kIconSuspect;
  }
  // Reached only by a value outside the enumeration, which then shows as ordinary.
  return kIconOrdinary;
}

namespace {

// The kind of a record, and for an IPv6 one its addresses: without them (a cut header) it
// goes with the non-IP records.
SessionKind KindOf(const CaptureRecord& record, IpEnds& ends) {
  // The kind comes from the header alone; only an IPv6 record also needs its addresses read.
  const CaptureRecordHeader& h = record.header;
  const SessionKind kind = SessionKindOf(h.etherType, h.ipProtocol);
  // For any other Ether type `ends` is left as the caller made it, so callers test ends.family
  // rather than the kind.
  if (h.etherType != kEtherIPv6) return kind;
  ends = FrameAddresses(record);
  return ends.family == 6 ? kind : SessionKind::NonIp;
}

// The local end is the source of an outgoing frame and the destination of an incoming one.
const std::array<std::uint8_t, 16>& Local6(const IpEnds& ends, bool outgoing) {
  return outgoing ? ends.source : ends.destination;
}

std::unique_ptr<SessionRecord> NewSession() {
  // A session is about 25 KB; running out of memory is reported, not thrown. Default-initialised:
  // the record slots and the mail buffer are written before they are read.
  return std::unique_ptr<SessionRecord>(new (std::nothrow) SessionRecord);
}

}  // namespace

// Without a caller's allocator NewSession is used and freed sessions are recycled; with one,
// recycling is off and every deleted session is destroyed.
SessionTable::SessionTable(SettingsStore& settings, const NameLookup* names, Allocator allocate)
    : settings_(settings),
      names_(names),
      allocate_(allocate ? std::move(allocate) : Allocator(NewSession)),
      recycles_(!allocate) {
  spare_.reserve(kSpareSessions);
}

// Each session goes through DeleteSession, so up to kSpareSessions end in spare_, which its vector
// frees after this body runs.
SessionTable::~SessionTable() {
  DeleteAll();
}

// Walks from the head, so the cost grows with position; a negative position or one past the tail
// gives null.
SessionRecord* SessionTable::SessionAt(int position) const {
  if (position < 0) return nullptr;
  SessionRecord* s = head_;
  while (s != nullptr && position-- > 0) s = s->next;
  return s;
}

// ARP, RARP and non-IP keys are all zeros beyond the kind, so every record of such a kind lands on
// one key; the IP kinds without ports zero the ports and keep the addresses.
SessionTable::Key SessionTable::KeyOf(SessionKind kind, std::uint32_t localAddr,
                                      std::uint16_t localPort, std::uint32_t remoteAddr,
                                      std::uint16_t remotePort) {
  switch (kind) {
    case SessionKind::Tcp:
    case SessionKind::Udp:
      return {kind, localPort, remotePort, localAddr, remoteAddr};
    case SessionKind::OtherIp:
    case SessionKind::Icmp:
    case SessionKind::Igmp:
      return {kind, 0, 0, localAddr, remoteAddr};
    case SessionKind::Arp:
    case SessionKind::Rarp:
    case SessionKind::NonIp:
      break;
  }
  return {kind, 0, 0, 0, 0};
}

// Both addresses fill one 64-bit word, and the ports and kind fill another that is multiplied and
// mixed in; the shifts and multiply then spread every input bit across the result.
std::size_t SessionTable::KeyHash::operator()(const Key& k) const {
  std::uint64_t h = (std::uint64_t{k.localAddr} << 32) | k.remoteAddr;
  h ^= ((std::uint64_t{k.localPort} << 16) | k.remotePort |
        (std::uint64_t{static_cast<std::uint32_t>(k.kind)} << 32)) *
       0x9E3779B97F4A7C15ull;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

SessionTable::Key6 SessionTable::KeyOf6(SessionKind kind,
                                        const std::array<std::uint8_t, 16>& localAddr,
                                        std::uint16_t localPort,
                                        const std::array<std::uint8_t, 16>& remoteAddr,
                                        std::uint16_t remotePort) {
  if (kind == SessionKind::Tcp || kind == SessionKind::Udp)
    return {kind, localPort, remotePort, localAddr, remoteAddr};
  return {kind, 0, 0, localAddr, remoteAddr};
}

// The two 16-byte addresses are copied into four 64-bit words, so nothing is read unaligned, and
// each word is folded into a seed made from the ports and kind.
std::size_t SessionTable::Key6Hash::operator()(const Key6& k) const {
  std::uint64_t words[4];
  std::memcpy(words, k.localAddr.data(), 16);
  std::memcpy(words + 2, k.remoteAddr.data(), 16);
  std::uint64_t h = ((std::uint64_t{k.localPort} << 16) | k.remotePort |
                     (std::uint64_t{static_cast<std::uint32_t>(k.kind)} << 32)) *
                    0x9E3779B97F4A7C15ull;
  for (const std::uint64_t w : words) {
    h ^= w;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  }
  return static_cast<std::size_t>(h);
}

SessionRecord* SessionTable::FindSession(const CaptureRecord& record) {
  const CaptureRecordHeader& h = record.header;
  SessionKind kind = SessionKindOf(h.etherType, h.ipProtocol);
  // KindOf recomputes the kind here: an IPv6 record with a cut header becomes NonIp and falls
  // through to the IPv4 map, whose NonIp key is all zeros.
  if (h.etherType == kEtherIPv6) [[unlikely]] {
    IpEnds ends;
    kind = KindOf(record, ends);
    if (ends.family == 6) {
      const bool out = record.Outgoing();
      const auto it = byKey6_.find(KeyOf6(kind, Local6(ends, out), record.LocalPort(),
                                          ends.Remote(out), record.RemotePort()));
      if (it == byKey6_.end()) return nullptr;
      // front() never meets an empty vector, because Drop erases a key as soon as its last session
      // goes.
      SessionRecord* s = it->second.front();
      return MatchSession(*s, record) ? s : nullptr;
    }
  }
  const auto it = byKey_.find(KeyOf(kind, record.LocalAddr(), record.LocalPort(),
                                    record.RemoteAddr(), record.RemotePort()));
  if (it == byKey_.end()) return nullptr;
  // Every session of the key takes the record; the front one comes first in the chain.
  SessionRecord* s = it->second.front();
  return MatchSession(*s, record) ? s : nullptr;
}

// Checks the kind first, then the ports for TCP and UDP, then the address family and both
// addresses for every IP kind; ARP, RARP and non-IP compare nothing more. A record that is taken
// is counted into its direction's byte total and blocked flag.
bool SessionTable::MatchSession(SessionRecord& session, const CaptureRecord& record) {
  const CaptureRecordHeader& h = record.header;
  IpEnds ends;
  const SessionKind kind = KindOf(record, ends);
  if (kind != session.kind) return false;

  switch (kind) {
    case SessionKind::Tcp:
    case SessionKind::Udp:
      if (session.localPort != record.LocalPort() || session.remotePort != record.RemotePort())
        return false;
      [[fallthrough]];
    case SessionKind::OtherIp:
    case SessionKind::Icmp:
    case SessionKind::Igmp:
      if (session.ipv6 != (ends.family == 6)) return false;
      if (session.ipv6) {
        if (session.localAddr6 != Local6(ends, record.Outgoing()) ||
            session.remoteAddr6 != ends.Remote(record.Outgoing()))
          return false;
      } else if (session.localAddr != record.LocalAddr() ||
                 session.remoteAddr != record.RemoteAddr()) {
        return false;
      }
      break;
    case SessionKind::Arp:
    case SessionKind::Rarp:
    case SessionKind::NonIp:
      break;
  }

  if (record.Outgoing()) {
    session.bytesSent += FrameLength(record);
    session.lastSentBlocked = h.blocked;
    // Extraction is retried on each outgoing TCP or UDP record until one call succeeds, after
    // which infoDone stays 1.
    if ((kind == SessionKind::Tcp || kind == SessionKind::Udp) && session.infoDone == 0)
      session.infoDone = session.extractor.Extract(record, session.infoText, names_) ? 1 : 0;
  } else {
    session.bytesReceived += FrameLength(record);
    session.lastReceivedBlocked = h.blocked;
  }
  session.lastSeen = h.timeSec;
  // The last-seen array is kept in step so that FindOldest sees this record's time.
  if (session.entry != SessionRecord::kNoEntry) seenTime_[session.entry] = h.timeSec;
  session.changed = 1;

  // Example: firstSeen 1000 and a record at 1301 give 301 > 300, so the session turns suspect and
  // stays so.
  if (session.portClass != PortClass::Suspect &&
      (kind == SessionKind::Tcp || kind == SessionKind::Udp) &&
      session.lastSeen - session.firstSeen > kLongConversationSeconds)
    session.portClass = PortClass::Suspect;
  return true;
}

std::unique_ptr<SessionRecord> SessionTable::CreateSession(const CaptureRecord& record) {
  std::unique_ptr<SessionRecord> session;
  if (!spare_.empty()) {
    // Made afresh in its old place, default-initialised as NewSession makes one.
    session = std::move(spare_.back());
    spare_.pop_back();
    // Released first so the unique_ptr does not own the object while it is destroyed and rebuilt.
    SessionRecord* place = session.release();
    std::destroy_at(place);
    session.reset(::new (static_cast<void*>(place)) SessionRecord);
  } else {
    session = allocate_();
  }
  // A null from the allocator is returned as it is; MakeSession turns it into noMemory.
  if (session) FillSession(*session, record);
  return session;
}

// Only the direction of the first record gets its byte count and blocked flag; the other direction
// keeps the default zero. ARP and RARP set the class by Ether type; otherwise the remote port,
// converted to host order, is checked against the suspect table.
void SessionTable::FillSession(SessionRecord& s, const CaptureRecord& record) {
  const CaptureRecordHeader& h = record.header;
  IpEnds ends;
  s.etherType = h.etherType;
  s.ipProtocol = h.ipProtocol;
  s.kind = KindOf(record, ends);
  // Anything but 1 counts as incoming, as it does when records are matched.
  s.localAddr = record.LocalAddr();
  s.localPort = record.LocalPort();
  s.remoteAddr = record.RemoteAddr();
  s.remotePort = record.RemotePort();
  // A session is filled once, when made: the IPv6 ends of an IPv4 one stay as made (zero).
  s.ipv6 = ends.family == 6;
  if (s.ipv6) {
    s.localAddr6 = Local6(ends, record.Outgoing());
    s.remoteAddr6 = ends.Remote(record.Outgoing());
  }
  if (record.Outgoing()) {
    s.bytesSent = FrameLength(record);
    s.lastSentBlocked = h.blocked;
    // ChooseKind runs only when the first record is outgoing.
    s.extractor.ChooseKind(record);
    s.infoDone = s.extractor.Extract(record, s.infoText, names_) ? 1 : 0;
  } else {
    s.bytesReceived = FrameLength(record);
    s.lastReceivedBlocked = h.blocked;
  }
  s.firstSeen = s.lastSeen = h.timeSec;
  s.changed = 1;
  s.idleState = IdleState::Active;
  s.watched = 0;
  if (h.etherType == kEtherArp || h.etherType == kEtherRarp)
    s.portClass = PortClass::ArpOrRarp;
  else if (IsSuspectPort(h.etherType, h.ipProtocol, NetToHost16(s.remotePort)))
    s.portClass = PortClass::Suspect;
  else
    s.portClass = PortClass::Ordinary;
  s.icon = SessionIcon(s.portClass, s.idleState);
}

SessionRecord* SessionTable::Append(std::unique_ptr<SessionRecord> session) {
  SessionRecord* s = session.release();
  s->next = nullptr;
  s->prev = tail_;
  if (tail_ != nullptr)
    tail_->next = s;
  else
    head_ = s;
  tail_ = s;
  ++count_;
  // Set only when no session was waiting, so it keeps pointing at the earliest unlisted session.
  if (firstUnlisted_ == nullptr) firstUnlisted_ = s;
  // Entries freed by DeleteSession are reused before the arrays grow, so their size tracks the
  // most sessions ever alive at once.
  if (freeSeen_.empty()) {
    s->entry = static_cast<std::uint32_t>(seenTime_.size());
    seenTime_.push_back(0);
    seenOrder_.push_back(kFreeEntry);
    seenSession_.push_back(nullptr);
  } else {
    s->entry = freeSeen_.back();
    freeSeen_.pop_back();
  }
  seenTime_[s->entry] = s->lastSeen;
  // nextOrder_ only grows, so order values rise along the chain; FindOldest relies on this for
  // ties and positions.
  seenOrder_[s->entry] = nextOrder_++;
  seenSession_[s->entry] = s;
  Index(s);
  return s;
}

// Pushing at the back keeps each key's vector in chain order, since Append links every new session
// at the tail.
void SessionTable::Index(SessionRecord* s) {
  if (s->ipv6)
    byKey6_[KeyOf6(s->kind, s->localAddr6, s->localPort, s->remoteAddr6, s->remotePort)].push_back(
        s);
  else
    byKey_[KeyOf(s->kind, s->localAddr, s->localPort, s->remoteAddr, s->remotePort)].push_back(s);
}

namespace {

template <class Map, class Key>
void Drop(Map& map, const Key& key, SessionRecord* session) {
  const auto it = map.find(key);
  if (it == map.end()) return;
  std::erase(it->second, session);
  // An emptied key is erased, so every vector left in a map has a front for FindSession.
  if (it->second.empty()) map.erase(it);
}

}  // namespace

void SessionTable::Unindex(SessionRecord* s) {
  if (s->ipv6)
    Drop(byKey6_, KeyOf6(s->kind, s->localAddr6, s->localPort, s->remoteAddr6, s->remotePort), s);
  else
    Drop(byKey_, KeyOf(s->kind, s->localAddr, s->localPort, s->remoteAddr, s->remotePort), s);
}

void SessionTable::StoreRecord(SessionRecord& session, std::span<const std::byte> record) {
  // A frozen session drops new records while a reader walks its slots, and a record shorter than
  // its header is never stored.
  if (session.frozen != 0 || record.size() < kRecordHeaderSize) return;
  // writeIndex starts at -1, so the first record goes to slot 0; after slot 9 it returns to 0, and
  // wrapped marks every slot as filled.
  if (++session.writeIndex == kTrafficSlots) {
    session.writeIndex = 0;
    session.wrapped = 1;
  }
  // The stored length is the header plus the payload the header states, capped by the bytes given
  // and by the slot size.
  const std::size_t length = std::min(
      {kRecordHeaderSize + std::size_t{StatedPayloadLen(record.data())}, record.size(), kSlotSize});
  std::memcpy(session.trafficSlots[session.writeIndex], record.data(), length);
  session.slotLength[session.writeIndex] = static_cast<std::uint16_t>(length);
}

// Example: five records stored give writeIndex 4, reading from slot 0 and a count of 5. After
// twelve, wrapped is set, writeIndex is 1 and reading starts at slot 2, the oldest of ten.
int SessionTable::BeginRead(SessionRecord& session) {
  session.frozen = 1;
  if (session.wrapped != 0) {
    session.readIndex = session.writeIndex + 1 == kTrafficSlots ? 0 : session.writeIndex + 1;
    return kTrafficSlots;
  }
  session.readIndex = 0;
  return session.writeIndex + 1;
}

std::span<const std::byte> SessionTable::NextRecord(SessionRecord& session) {
  const int slot = session.readIndex;
  // A read index outside the slots yields an empty span.
  if (slot < 0 || slot >= kTrafficSlots) return {};
  // The index advances cyclically and is never counted, so the caller must stop after BeginRead's
  // count or it will go round again.
  session.readIndex = slot + 1 == kTrafficSlots ? 0 : slot + 1;
  // A reader gets the whole slot: past the record it holds zeros.
  std::byte* bytes = session.trafficSlots[slot];
  const std::size_t length = std::min<std::size_t>(session.slotLength[slot], kSlotSize);
  std::memset(bytes + length, 0, kSlotSize - length);
  return {bytes, kSlotSize};
}

// Records that arrived while frozen are not replayed; storing resumes with the next one.
void SessionTable::EndRead(SessionRecord& session) {
  session.frozen = 0;
}

SessionTable::Oldest SessionTable::FindOldest(std::uint32_t now) const {
  const std::size_t entries = seenOrder_.size();
  std::size_t oldest = entries;
  std::uint32_t oldestAge = 0;
  std::uint64_t oldestOrder = kFreeEntry;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::uint64_t order = seenOrder_[i];
    if (order == kFreeEntry) continue;
    const std::uint32_t age = now - seenTime_[i];
    // The first live entry is always taken; after that a larger age wins, and a tie goes to the
    // smaller order, the one nearer the head.
    if (oldest == entries || age > oldestAge || (age == oldestAge && order < oldestOrder)) {
      oldest = i;
      oldestAge = age;
      oldestOrder = order;
    }
  }
  if (oldest == entries) return {};
  // Its place in the chain: the sessions made before it (free entries never count).
  int position = 0;
  // Example: with live orders 0, 2 and 5 and the oldest at order 5, the position is 2.
  for (std::size_t i = 0; i < entries; ++i) position += seenOrder_[i] < oldestOrder ? 1 : 0;
  return {seenSession_[oldest], position};
}

SessionTable::AgeingRules SessionTable::ReadAgeingRules() const {
  AgeingRules rules;
  rules.autoDelete = Read(settings_, kAutoDeleteSessions) != 0;
  // Widened so that a huge number of minutes cannot wrap round to a short limit.
  rules.expiresAfter = std::uint64_t{Read(settings_, kSessionsRemainMinutes)} * 60u;
  return rules;
}

void SessionTable::AgeSession(SessionRecord& session, std::uint32_t now) {
  AgeSession(session, now, ReadAgeingRules());
}

// Example: with 5 minutes (300 s) and auto-deletion on, a session silent for 301 s expires; with
// auto-deletion off it only turns idle, once silent for more than 60 s.
void SessionTable::AgeSession(SessionRecord& session, std::uint32_t now, const AgeingRules& rules) {
  const std::uint32_t silent = now - session.lastSeen;
  if (rules.autoDelete && silent > rules.expiresAfter)
    session.idleState = IdleState::Expired;
  else
    session.idleState = silent > kIdleSeconds ? IdleState::Idle : IdleState::Active;
  session.icon = SessionIcon(session.portClass, session.idleState);
}

SessionTable::Made SessionTable::MakeSession(const CaptureRecord& record,
                                             std::span<const std::byte> bytes, int limit,
                                             std::uint32_t now) {
  Made made;
  // A session that could get no line would put rows and sessions out of step for good, so
  // with a limit of 0 or less and no session none is made.
  if (count_ >= limit && count_ <= 0) return made;
  // Decided before the new session is linked, so it tells whether the table was empty.
  made.first = head_ == nullptr;
  std::unique_ptr<SessionRecord> created = CreateSession(record);
  if (!created) {
    made.noMemory = true;
    return made;
  }
  // The oldest is chosen among the sessions before this one.
  const Oldest oldest = count_ >= limit ? FindOldest(now) : Oldest{};
  SessionRecord* s = Append(std::move(created));
  StoreRecord(*s, bytes);
  // Taken after StoreRecord, which changes no counts, so the snapshot holds the values FillSession
  // set.
  s->firstLine.bytesSent = s->bytesSent;
  s->firstLine.bytesReceived = s->bytesReceived;
  s->firstLine.lastSentBlocked = s->lastSentBlocked;
  s->firstLine.lastReceivedBlocked = s->lastReceivedBlocked;
  s->firstLine.icon = s->icon;
  std::memcpy(s->firstLine.infoText, s->infoText, sizeof s->infoText);
  // The oldest goes only after the append; its position was counted before it, and linking at the
  // tail leaves earlier positions unchanged.
  if (oldest.session != nullptr) DeleteSession(oldest.session, oldest.position);
  made.session = s;
  return made;
}

// Starts at the first unlisted session, since every session before it already has its line.
void SessionTable::MarkAllListed() {
  for (SessionRecord* s = firstUnlisted_; s != nullptr; s = s->next) s->listed = true;
  firstUnlisted_ = nullptr;
  listed_ = count_;
}

std::vector<int> SessionTable::TakeRemovedRows() {
  return std::exchange(removedRows_, {});
}

// Returns true only when told_ was false, and sets it; ListingTold clears it so that a later call
// returns true again.
bool SessionTable::TellList() {
  return !std::exchange(told_, true);
}

SessionRecord* SessionTable::DeleteSession(SessionRecord* session, int position) {
  if (session == nullptr) return nullptr;
  SessionRecord* next = session->next;
  // Only listed sessions queue a removed row; an unknown position is counted by walking from the
  // head.
  if (session->listed) {
    if (position < 0) {
      position = 0;
      for (SessionRecord* s = head_; s != session; s = s->next) ++position;
    }
    removedRows_.push_back(position);
    --listed_;
  }
  // If it was the first waiting session, the one after it takes that place.
  if (session == firstUnlisted_) firstUnlisted_ = next;
  if (session->entry != SessionRecord::kNoEntry) {
    seenOrder_[session->entry] = kFreeEntry;
    seenSession_[session->entry] = nullptr;
    freeSeen_.push_back(session->entry);
    session->entry = SessionRecord::kNoEntry;
  }
  if (session->prev != nullptr)
    session->prev->next = next;
  else
    head_ = next;
  if (next != nullptr)
    next->prev = session->prev;
  else
    tail_ = session->prev;
  --count_;
  // Unindex rebuilds the key from the session's fields, so it runs before the session is recycled
  // or deleted.
  Unindex(session);
  if (recycles_ && spare_.size() < kSpareSessions)
    spare_.emplace_back(session);  // never allocates: reserved when the table was made
  else
    delete session;
  return next;
}

void SessionTable::DeleteAll() {
  while (head_ != nullptr) DeleteSession(head_, 0);
  // The rows queued by the loop are dropped, so a full clear leaves no removals for the list to
  // take.
  removedRows_.clear();
}

}  // namespace tw
