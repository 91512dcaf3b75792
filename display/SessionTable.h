#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/CaptureRecord.h"
#include "core/FairMutex.h"
#include "core/IpEnds.h"
#include "core/SettingsStore.h"
#include "display/InfoExtractor.h"
#include "display/NameCache.h"

namespace tw {

// How records are grouped into sessions. IPv6 records group as IPv4 ones do (ICMPv6 as ICMP),
// by their own 16-byte addresses; an IPv6 record whose header is cut off has none and goes
// with the non-IP records.
enum class SessionKind : std::uint32_t {
  OtherIp = 0,  // IPv4 or IPv6, neither TCP, UDP, ICMP nor IGMP: both addresses
  Tcp = 1,      // both addresses and both ports
  Udp = 2,      // both addresses and both ports
  Icmp = 3,     // both addresses
  Igmp = 4,     // both addresses (IPv4 only)
  Arp = 5,      // every ARP record in one session
  Rarp = 6,     // every RARP record in one session
  NonIp = 7,    // every other Ethernet type in one session
};

enum class PortClass : std::uint32_t { ArpOrRarp = 0, Ordinary = 1, Suspect = 2 };
enum class IdleState : std::uint32_t { Active = 0, Idle = 1, Expired = 2 };

// State images of session lines.
inline constexpr std::uint32_t kIconOrdinary = 1;
inline constexpr std::uint32_t kIconSuspect = 2;
inline constexpr std::uint32_t kIconArp = 3;  // also the image every new line gets first
inline constexpr std::uint32_t kIconIdle = 7;

inline constexpr int kTrafficSlots = 10;
inline constexpr std::uint32_t kIdleSeconds = 60;
// A TCP or UDP conversation that lasts longer than this turns suspect.
inline constexpr std::uint32_t kLongConversationSeconds = 300;

[[nodiscard]] SessionKind SessionKindOf(std::uint16_t etherType, std::uint8_t ipProtocol);

// One conversation between a local and a remote end. Lives in the table's chain; every field
// is guarded by the table's lock.
class SessionRecord {
 public:
  SessionRecord() = default;
  virtual ~SessionRecord() = default;
  SessionRecord(const SessionRecord&) = delete;
  SessionRecord& operator=(const SessionRecord&) = delete;

  SessionRecord* prev = nullptr;
  SessionRecord* next = nullptr;
  std::uint16_t etherType = 0;
  std::uint8_t ipProtocol = 0;
  std::uint32_t localAddr = 0;   // network order
  std::uint16_t localPort = 0;   // network order
  std::uint32_t remoteAddr = 0;  // network order
  std::uint16_t remotePort = 0;  // network order
  std::uint32_t lastSeen = 0;
  std::uint32_t firstSeen = 0;
  // Frame lengths on the wire (FrameLength): one large download passes 4 GiB.
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
  std::uint32_t lastSentBlocked = 0;
  std::uint32_t lastReceivedBlocked = 0;
  PortClass portClass = PortClass::ArpOrRarp;
  std::uint32_t icon = 0;
  std::uint32_t changed = 1;
  InfoExtractor extractor;
  std::uint32_t infoDone = 0;
  char infoText[kInfoTextSize] = {};
  // Not cleared when made (a new session is some 25 KB, most of it these), nor past a record
  // when it is stored: a slot's bytes past its record are zeroed when NextRecord hands it out,
  // which is rare, where most records a desktop sees are stored and never read.
  std::byte trafficSlots[kTrafficSlots][kSlotSize];
  std::uint16_t slotLength[kTrafficSlots] = {};  // of the record each slot holds
  std::int32_t writeIndex = -1;
  std::int32_t readIndex = 0;
  std::uint32_t wrapped = 0;
  std::uint32_t frozen = 0;
  std::uint32_t watched = 0;
  IdleState idleState = IdleState::Active;
  SessionKind kind = SessionKind::OtherIp;
  // Whether the list has its line; the sessions with lines are the head of the chain.
  bool listed = false;
  // Its entry among the table's last-seen times; kNoEntry while it is not in a table.
  static constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;
  std::uint32_t entry = kNoEntry;
  // What changes of the line's texts and image while the session waits for its line: the
  // values it was made with, which its line shows first.
  struct FirstLine {
    std::uint64_t bytesSent = 0;
    std::uint64_t bytesReceived = 0;
    std::uint32_t lastSentBlocked = 0;
    std::uint32_t lastReceivedBlocked = 0;
    std::uint32_t icon = 0;
    char infoText[kInfoTextSize] = {};
  } firstLine;
  // An IPv6 session keeps its ends here (localAddr and remoteAddr stay 0); last, so that the
  // fields every session uses keep their places.
  bool ipv6 = false;
  std::array<std::uint8_t, 16> localAddr6{};
  std::array<std::uint8_t, 16> remoteAddr6{};
};

// The sessions in a doubly linked chain in creation order; row i of the session list shows
// the i-th session. Sessions are made where their first record is seen (the display thread),
// their lines follow in batches: the listed sessions are the head of the chain, and the rows
// of listed sessions that went since are kept until the list takes them. Every operation
// needs SessionLock() held by the caller.
class SessionTable {
 public:
  // Makes a new, empty session or returns null when there is no memory for one.
  using Allocator = std::function<std::unique_ptr<SessionRecord>()>;

  // `names` (may be null) answers the host-name lookups of the information texts.
  SessionTable(SettingsStore& settings, const NameLookup* names, Allocator allocate = {});
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // Taken by the display thread for every record, and by the list now and then: fair, so the
  // list never waits behind a stream of records.
  [[nodiscard]] FairMutex& SessionLock() { return sessionLock_; }

  [[nodiscard]] SessionRecord* Head() const { return head_; }
  [[nodiscard]] SessionRecord* Tail() const { return tail_; }
  [[nodiscard]] bool Empty() const { return head_ == nullptr; }
  [[nodiscard]] int Count() const { return count_; }
  // The session at `position` of the chain (0: the head), or null when the chain is shorter.
  [[nodiscard]] SessionRecord* SessionAt(int position) const;

  // The first session that takes the record; it has already counted it. Null when none does.
  // Looked up by the ends the record's kind compares, not by walking the chain.
  [[nodiscard]] SessionRecord* FindSession(const CaptureRecord& record);
  // Whether the session takes the record; if so the session is updated with it.
  [[nodiscard]] bool MatchSession(SessionRecord& session, const CaptureRecord& record);

  // A new session filled from its first record, not yet in the chain; null when it cannot be
  // allocated.
  [[nodiscard]] std::unique_ptr<SessionRecord> CreateSession(const CaptureRecord& record);
  // Links a created session at the tail (as the head of an empty table).
  SessionRecord* Append(std::unique_ptr<SessionRecord> session);

  struct Made {
    SessionRecord* session = nullptr;  // null: none was made
    bool noMemory = false;
    bool first = false;  // the table was empty
  };
  // The session of a record no session took, with the record stored, at the tail. With
  // `limit` sessions or more the oldest at `now` goes, so the count stays; with a limit of 0
  // or less and no session none is made. The new session waits for its line.
  Made MakeSession(const CaptureRecord& record, std::span<const std::byte> bytes, int limit,
                   std::uint32_t now);

  // How many sessions at the head of the chain have lines.
  [[nodiscard]] int ListedCount() const { return listed_; }
  // The first session still waiting for its line, or null.
  [[nodiscard]] SessionRecord* FirstUnlisted() const { return firstUnlisted_; }
  // Every session now has its line.
  void MarkAllListed();
  // The rows of listed sessions that went since the last call, in the order they went, each
  // counted in the list as it stands once the rows before it in this order are gone.
  [[nodiscard]] std::vector<int> TakeRemovedRows();
  // True once after sessions were made or listed ones went while nobody had been told;
  // ListingTold() says the list has been told (it takes the changes later).
  [[nodiscard]] bool TellList();
  void ListingTold() { told_ = false; }

  // Keeps a copy of the record (header and frame, cut to a slot) among the newest ten.
  void StoreRecord(SessionRecord& session, std::span<const std::byte> record);
  // The reader side of the stored records, oldest first. BeginRead stops storing until
  // EndRead and returns how many records NextRecord will hand out.
  [[nodiscard]] int BeginRead(SessionRecord& session);
  [[nodiscard]] std::span<const std::byte> NextRecord(SessionRecord& session);
  void EndRead(SessionRecord& session);

  struct Oldest {
    SessionRecord* session = nullptr;
    int position = -1;  // 0 for the head
  };
  // The session with the largest now - lastSeen (unsigned); a tie goes to the one nearer the
  // head.
  [[nodiscard]] Oldest FindOldest(std::uint32_t now) const;

  // The auto-deletion settings as one ageing step reads them.
  struct AgeingRules {
    bool autoDelete = false;
    std::uint64_t expiresAfter = 0;  // seconds silent
  };
  [[nodiscard]] AgeingRules ReadAgeingRules() const;
  // Recomputes idleState and icon; reads the auto-deletion settings at every call.
  void AgeSession(SessionRecord& session, std::uint32_t now);
  // The same with the settings read once for a whole step over the chain (a read is a file's
  // look-up, and the window's thread ages every session at each tick).
  void AgeSession(SessionRecord& session, std::uint32_t now, const AgeingRules& rules);

  // Unlinks and destroys the session; returns the session that followed it. `position`, when
  // known, is its place in the chain (0: the head).
  SessionRecord* DeleteSession(SessionRecord* session, int position = -1);
  void DeleteAll();

 private:
  void FillSession(SessionRecord& session, const CaptureRecord& record);

  // What MatchSession compares for a kind: both ends for TCP and UDP, the addresses for the
  // other IPv4 kinds, nothing else for ARP, RARP and non-IP (any session of the kind takes
  // the record).
  struct Key {
    SessionKind kind;
    std::uint16_t localPort;
    std::uint16_t remotePort;
    std::uint32_t localAddr;
    std::uint32_t remoteAddr;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  static Key KeyOf(SessionKind kind, std::uint32_t localAddr, std::uint16_t localPort,
                   std::uint32_t remoteAddr, std::uint16_t remotePort);
  // IPv6 sessions have a map of their own, so that the IPv4 key stays 16 bytes and its
  // hash as cheap as before.
  struct Key6 {
    SessionKind kind;
    std::uint16_t localPort;
    std::uint16_t remotePort;
    std::array<std::uint8_t, 16> localAddr;
    std::array<std::uint8_t, 16> remoteAddr;
    bool operator==(const Key6&) const = default;
  };
  struct Key6Hash {
    std::size_t operator()(const Key6& k) const;
  };
  static Key6 KeyOf6(SessionKind kind, const std::array<std::uint8_t, 16>& localAddr,
                     std::uint16_t localPort, const std::array<std::uint8_t, 16>& remoteAddr,
                     std::uint16_t remotePort);
  // Adds the session to, or takes it from, the map of its family.
  void Index(SessionRecord* session);
  void Unindex(SessionRecord* session);

  SettingsStore& settings_;
  const NameLookup* names_;
  Allocator allocate_;
  // Deleted sessions kept for the next ones made (with the default allocator only): a desktop
  // makes and evicts a session for most records, and 25 KB taken from and given back to the
  // heap each time costs more than the session itself.
  static constexpr std::size_t kSpareSessions = 4;
  bool recycles_ = false;
  std::vector<std::unique_ptr<SessionRecord>> spare_;
  FairMutex sessionLock_;
  SessionRecord* head_ = nullptr;
  SessionRecord* tail_ = nullptr;
  int count_ = 0;
  int listed_ = 0;
  SessionRecord* firstUnlisted_ = nullptr;
  std::vector<int> removedRows_;
  bool told_ = false;
  // Every session's last-seen time and creation order side by side, so that finding the oldest
  // (each new session once the list is full) reads two small arrays instead of walking 25 KB
  // sessions. Sessions are only ever appended, so creation order is chain order. Entry i
  // belongs to seenSession_[i]; a free one has the order kFreeEntry and is reused.
  static constexpr std::uint64_t kFreeEntry = ~std::uint64_t{0};
  std::vector<std::uint32_t> seenTime_;
  std::vector<std::uint64_t> seenOrder_;
  std::vector<SessionRecord*> seenSession_;
  std::vector<std::uint32_t> freeSeen_;
  std::uint64_t nextOrder_ = 0;
  // The sessions of each key in chain order (sessions are only ever linked at the tail), so
  // the front one is the first in the chain that would take a record of that key.
  std::unordered_map<Key, std::vector<SessionRecord*>, KeyHash> byKey_;
  std::unordered_map<Key6, std::vector<SessionRecord*>, Key6Hash> byKey6_;
};

// The icon a session shows for its class and idle state.
[[nodiscard]] std::uint32_t SessionIcon(PortClass portClass, IdleState idleState);

}  // namespace tw
