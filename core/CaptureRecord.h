#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace tw {

// The header the driver puts before every captured Ethernet frame. Multi-byte fields are
// little-endian except addresses and ports, which keep the byte order of the packet itself.
// Records are packed back to back in a read buffer, so the header is read by copying, never
// through a pointer into the buffer.
#pragma pack(push, 1)
struct CaptureRecordHeader {
  std::uint32_t srcAddr;  // network order
  std::uint32_t dstAddr;  // network order
  std::uint32_t blocked;
  std::uint32_t timeSec;
  std::uint32_t timeUsec;
  std::uint32_t direction;
  std::uint16_t etherType;
  std::uint8_t ipProtocol;
  std::uint8_t reserved;
  std::uint16_t srcPort;  // network order
  std::uint16_t dstPort;  // network order
  std::uint32_t payloadLen;
};
#pragma pack(pop)

static_assert(sizeof(CaptureRecordHeader) == 36);
static_assert(offsetof(CaptureRecordHeader, dstAddr) == 4);
static_assert(offsetof(CaptureRecordHeader, blocked) == 8);
static_assert(offsetof(CaptureRecordHeader, timeSec) == 12);
static_assert(offsetof(CaptureRecordHeader, timeUsec) == 16);
static_assert(offsetof(CaptureRecordHeader, direction) == 20);
static_assert(offsetof(CaptureRecordHeader, etherType) == 24);
static_assert(offsetof(CaptureRecordHeader, ipProtocol) == 26);
static_assert(offsetof(CaptureRecordHeader, reserved) == 27);
static_assert(offsetof(CaptureRecordHeader, srcPort) == 28);
static_assert(offsetof(CaptureRecordHeader, dstPort) == 30);
static_assert(offsetof(CaptureRecordHeader, payloadLen) == 32);

// The host must be little-endian for the header to be read by a plain copy.
static_assert(std::endian::native == std::endian::little);

inline constexpr std::size_t kRecordHeaderSize = 36;
inline constexpr std::size_t kSlotSize = 1552;
inline constexpr std::size_t kMaxPayloadInSlot = kSlotSize - kRecordHeaderSize;  // 1516
inline constexpr std::size_t kMaxEthernetFrame = 1514;

inline constexpr std::uint16_t kEtherIPv4 = 0x0800;
inline constexpr std::uint16_t kEtherArp = 0x0806;
inline constexpr std::uint16_t kEtherRarp = 0x8035;
inline constexpr std::uint16_t kEtherIPv6 = 0x86DD;
inline constexpr std::uint8_t kIpIcmp = 1;
inline constexpr std::uint8_t kIpIgmp = 2;
inline constexpr std::uint8_t kIpTcp = 6;
inline constexpr std::uint8_t kIpUdp = 17;
inline constexpr std::uint8_t kIpIcmpv6 = 58;

inline constexpr std::uint32_t kOutgoing = 1;

enum class ProtocolIndex : std::uint8_t { IP, TCP, UDP, ICMP, IGMP, ARP, RARP, OTHER };
inline constexpr const char* kProtocolNames[8] = {"IP",   "TCP", "UDP",  "ICMP",
                                                  "IGMP", "ARP", "RARP", "OTHER"};

// The protocol a list line names. Rules judge by their own classes (IPv6 link upkeep is OTHER
// there); a line names what the packet carries.
[[nodiscard]] ProtocolIndex ProtocolOf(std::uint16_t etherType, std::uint8_t ipProtocol);
[[nodiscard]] std::string ProtocolName(std::uint16_t etherType, std::uint8_t ipProtocol);

// A view of one record: its header copied out and its payload in place. A view never
// reaches past the bytes it was made from.
struct CaptureRecord {
  CaptureRecordHeader header{};
  std::span<const std::byte> payload;

  // Reads the record at the start of a slot or buffer; payloadLen is trusted only as far as
  // the bytes given. Returns false when not even the header is there.
  [[nodiscard]] static bool View(std::span<const std::byte> bytes, CaptureRecord& out);

  [[nodiscard]] bool Outgoing() const { return header.direction == kOutgoing; }
  // Ends as the consumers see them: for an outgoing record the local end is the source.
  [[nodiscard]] std::uint32_t LocalAddr() const {
    return Outgoing() ? header.srcAddr : header.dstAddr;
  }
  [[nodiscard]] std::uint32_t RemoteAddr() const {
    return Outgoing() ? header.dstAddr : header.srcAddr;
  }
  [[nodiscard]] std::uint16_t LocalPort() const {
    return Outgoing() ? header.srcPort : header.dstPort;
  }
  [[nodiscard]] std::uint16_t RemotePort() const {
    return Outgoing() ? header.dstPort : header.srcPort;
  }
};

// How long the frame was on the wire, which is what every byte count counts. The record keeps at
// most 1514 bytes (or what a file's snap length kept), while the kernel hands a packet socket
// offloaded super-frames (GSO/GRO) of up to 64 KiB as one frame. The header has no room for a
// second length, and the frame says it itself: its IPv4 total length, or IPv6 payload length
// plus the fixed header, after the 14-byte Ethernet header. That length counts only where it
// claims more than was kept, so an Ethernet trailer (padding) and frames that are not IP count
// as kept; a length of 0 (a jumbogram, or an offloaded frame larger than 64 KiB) tells nothing.
// A super-frame stays one record: one packet line and one addition to its session.
[[nodiscard]] std::uint32_t FrameLength(const CaptureRecord& record);

// Network order to host order for the fields that keep the packet's byte order.
[[nodiscard]] constexpr std::uint16_t NetToHost16(std::uint16_t v) {
  return static_cast<std::uint16_t>((v >> 8) | (v << 8));
}
[[nodiscard]] constexpr std::uint32_t NetToHost32(std::uint32_t v) {
  return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}
[[nodiscard]] constexpr std::uint16_t HostToNet16(std::uint16_t v) {
  return NetToHost16(v);
}
[[nodiscard]] constexpr std::uint32_t HostToNet32(std::uint32_t v) {
  return NetToHost32(v);
}

// Walks a read buffer of packed records. Each step yields the bytes of one record, at most one
// slot long, never past the buffer. What happens to malformed input:
//  - fewer than 36 bytes left: the batch ends there (a torn header carries no length to trust);
//  - a stated length running past the buffer: the batch ends there, the record is dropped,
//    since nothing after it can be located;
//  - a record longer than a slot (payloadLen > 1516) is skipped by its stated length, so the
//    records after it are still found; it is counted as dropped.
class RecordSplitter {
 public:
  explicit RecordSplitter(std::span<const std::byte> buffer) : buffer_(buffer) {}

  // The next record's bytes (header and payload), or an empty span at the end of the batch.
  [[nodiscard]] std::span<const std::byte> Next();

  [[nodiscard]] std::size_t Offset() const { return offset_; }
  [[nodiscard]] std::uint32_t Dropped() const { return dropped_; }

 private:
  std::span<const std::byte> buffer_;
  std::size_t offset_ = 0;
  std::uint32_t dropped_ = 0;
};

// Reads the little-endian payloadLen at offset 32 of a record that has at least a header.
[[nodiscard]] inline std::uint32_t StatedPayloadLen(const std::byte* record) {
  std::uint32_t len;
  std::memcpy(&len, record + offsetof(CaptureRecordHeader, payloadLen), sizeof len);
  return len;
}

}  // namespace tw
