#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/CaptureRecord.h"

namespace tw::test {

// Builds capture records with real Ethernet/IPv4/TCP/UDP bytes so that code under test reads
// the same layout the capture device produces. Addresses are dotted texts; ports host order.
class RecordBuilder {
 public:
  RecordBuilder& From(std::string_view addr, std::uint16_t port = 0);
  RecordBuilder& To(std::string_view addr, std::uint16_t port = 0);
  // IPv6 ends ("2001:db8::1"): the frame becomes IPv6, and the header holds what the capture
  // device fills for IPv6 (transport protocol and ports, no addresses).
  RecordBuilder& From6(std::string_view addr, std::uint16_t port = 0);
  RecordBuilder& To6(std::string_view addr, std::uint16_t port = 0);
  RecordBuilder& Outgoing(bool outgoing = true);
  RecordBuilder& Tcp();
  RecordBuilder& Udp();
  RecordBuilder& Icmp();
  RecordBuilder& IpProtocol(std::uint8_t protocol);
  RecordBuilder& EtherType(std::uint16_t etherType);
  RecordBuilder& Time(std::uint32_t sec, std::uint32_t usec = 0);
  RecordBuilder& Blocked(std::uint32_t blocked = 1);
  // Application data after the TCP/UDP header.
  RecordBuilder& Data(std::string_view bytes);
  RecordBuilder& Data(const std::vector<std::uint8_t>& bytes);
  // A frame of exactly this many bytes (zero-filled past the headers); overrides Data's size.
  RecordBuilder& FrameLength(std::size_t length);
  // An offloaded super-frame: the IPv4 total length says the frame was this long on the wire
  // (Ethernet header included), while only FrameLength (default: the headers and Data) is kept.
  RecordBuilder& WireLength(std::size_t length);

  // Header and frame, packed as the device returns them.
  [[nodiscard]] std::vector<std::byte> Build() const;
  [[nodiscard]] CaptureRecordHeader Header() const;

 private:
  std::uint32_t src_ = 0, dst_ = 0;
  bool ipv6_ = false;
  std::uint8_t src6_[16] = {}, dst6_[16] = {};
  std::uint16_t srcPort_ = 0, dstPort_ = 0;
  std::uint32_t direction_ = 0, blocked_ = 0;
  std::uint32_t sec_ = 1000000000, usec_ = 0;
  std::uint16_t etherType_ = kEtherIPv4;
  std::uint8_t protocol_ = kIpTcp;
  std::vector<std::uint8_t> data_;
  std::size_t frameLength_ = 0;
  std::size_t wireLength_ = 0;
};

// A header with the given payload length and a payload of that many bytes of `fill`.
[[nodiscard]] std::vector<std::byte> RawRecord(std::uint32_t payloadLen, std::uint8_t fill = 0xAB);

// An IPv6 record with an extension header put right after its IPv6 header: `extension` is the
// whole header, whose first byte (its next header) is set to the protocol it goes before. The
// IPv6 payload length and the record's payloadLen grow by its size.
[[nodiscard]] std::vector<std::byte> WithIpv6Extension(std::vector<std::byte> record,
                                                       std::vector<std::uint8_t> extension);

// Packs several records back to back, as one read returns them.
[[nodiscard]] std::vector<std::byte> Pack(const std::vector<std::vector<std::byte>>& records);

// Dotted text to the network-order 32-bit form used in records.
[[nodiscard]] std::uint32_t Addr(std::string_view dotted);
// IPv6 text to its 16 bytes.
void Addr6(std::string_view text, std::uint8_t (&out)[16]);

}  // namespace tw::test
