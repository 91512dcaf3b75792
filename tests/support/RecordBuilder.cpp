/*
 * Implements the builder: setters store values and return *this for chaining, and Build lays out
 * an Ethernet header, an IPv4 or IPv6 header, a transport header and the data, then puts a
 * CaptureRecordHeader from Header() in front. Header() holds what the device fills in: a protocol
 * only for IP frames, ports only for TCP and UDP, and no addresses for IPv6. Free helpers parse
 * addresses with inet_pton, splice an IPv6 extension header into a built record, make raw records
 * of a stated length, and join records into one read buffer.
 */
#include "RecordBuilder.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

namespace tw::test {

std::uint32_t Addr(std::string_view dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(dotted).c_str(), &a) != 1)
    throw std::invalid_argument("bad address in test: " + std::string(dotted));
  return a.s_addr;
}

void Addr6(std::string_view text, std::uint8_t (&out)[16]) {
  if (inet_pton(AF_INET6, std::string(text).c_str(), out) != 1)
    throw std::invalid_argument("bad IPv6 address in test: " + std::string(text));
}

// Build tests ipv6_, not the EtherType, so a later EtherType call changes only the type field
// while the IPv6 layout remains.
RecordBuilder& RecordBuilder::From6(std::string_view addr, std::uint16_t port) {
  Addr6(addr, src6_);
  srcPort_ = port;
  ipv6_ = true;
  etherType_ = kEtherIPv6;
  return *this;
}
RecordBuilder& RecordBuilder::To6(std::string_view addr, std::uint16_t port) {
  Addr6(addr, dst6_);
  dstPort_ = port;
  ipv6_ = true;
  etherType_ = kEtherIPv6;
  return *this;
}

RecordBuilder& RecordBuilder::From(std::string_view addr, std::uint16_t port) {
  src_ = Addr(addr);
  srcPort_ = port;
  return *this;
}
RecordBuilder& RecordBuilder::To(std::string_view addr, std::uint16_t port) {
  dst_ = Addr(addr);
  dstPort_ = port;
  return *this;
}
// The header's direction is 1 when outgoing, else 0.
RecordBuilder& RecordBuilder::Outgoing(bool outgoing) {
  direction_ = outgoing ? 1 : 0;
  return *this;
}
RecordBuilder& RecordBuilder::Tcp() {
  return IpProtocol(kIpTcp);
}
RecordBuilder& RecordBuilder::Udp() {
  return IpProtocol(kIpUdp);
}
RecordBuilder& RecordBuilder::Icmp() {
  return IpProtocol(kIpIcmp);
}
RecordBuilder& RecordBuilder::IpProtocol(std::uint8_t protocol) {
  protocol_ = protocol;
  return *this;
}
RecordBuilder& RecordBuilder::EtherType(std::uint16_t etherType) {
  etherType_ = etherType;
  return *this;
}
RecordBuilder& RecordBuilder::Time(std::uint32_t sec, std::uint32_t usec) {
  sec_ = sec;
  usec_ = usec;
  return *this;
}
RecordBuilder& RecordBuilder::Blocked(std::uint32_t blocked) {
  blocked_ = blocked;
  return *this;
}
RecordBuilder& RecordBuilder::Data(std::string_view bytes) {
  data_.assign(bytes.begin(), bytes.end());
  return *this;
}
RecordBuilder& RecordBuilder::Data(const std::vector<std::uint8_t>& bytes) {
  data_ = bytes;
  return *this;
}
RecordBuilder& RecordBuilder::FrameLength(std::size_t length) {
  frameLength_ = length;
  return *this;
}

RecordBuilder& RecordBuilder::WireLength(std::size_t length) {
  wireLength_ = length;
  return *this;
}

CaptureRecordHeader RecordBuilder::Header() const {
  CaptureRecordHeader h{};
  h.srcAddr = src_;
  h.dstAddr = dst_;
  h.blocked = blocked_;
  h.timeSec = sec_;
  h.timeUsec = usec_;
  h.direction = direction_;
  h.etherType = etherType_;
  // Any other EtherType gets protocol 0 and both ports 0 even after Tcp() or Udp().
  const bool ip = etherType_ == kEtherIPv4 || ipv6_;
  h.ipProtocol = ip ? protocol_ : 0;
  const bool ports = ip && (protocol_ == kIpTcp || protocol_ == kIpUdp);
  if (ipv6_) h.srcAddr = h.dstAddr = 0;
  // Ports go into the header in network order.
  h.srcPort = ports ? htons(srcPort_) : 0;
  h.dstPort = ports ? htons(dstPort_) : 0;
  return h;
}

std::vector<std::byte> RecordBuilder::Build() const {
  // Fourteen zero bytes: both MAC addresses stay zero and the EtherType is written big-endian at
  // offsets 12 and 13.
  std::vector<std::uint8_t> frame(14, 0);
  frame[12] = static_cast<std::uint8_t>(etherType_ >> 8);
  frame[13] = static_cast<std::uint8_t>(etherType_);
  if (ipv6_) {
    // Under IPv6 only TCP (20) and UDP (8) get a transport header; ICMP gets none.
    const std::size_t l4 = protocol_ == kIpTcp ? 20 : protocol_ == kIpUdp ? 8 : 0;
    std::vector<std::uint8_t> ip(40, 0);
    // The IPv6 payload length excludes the 40-byte fixed header: WireLength(1514) gives 1460; TCP
    // with 100 data bytes gives 20 + 100 = 120.
    const std::size_t payload = wireLength_ != 0 ? wireLength_ - 14 - 40 : l4 + data_.size();
    // Version 6 in the high nibble; byte 6 is the next header and byte 7 the hop limit of 64.
    ip[0] = 0x60;
    ip[4] = static_cast<std::uint8_t>(payload >> 8);
    ip[5] = static_cast<std::uint8_t>(payload);
    ip[6] = protocol_;
    ip[7] = 64;
    std::memcpy(&ip[8], src6_, 16);
    std::memcpy(&ip[24], dst6_, 16);
    frame.insert(frame.end(), ip.begin(), ip.end());
    std::vector<std::uint8_t> l4h(l4, 0);
    if (l4 != 0) {
      l4h[0] = static_cast<std::uint8_t>(srcPort_ >> 8);
      l4h[1] = static_cast<std::uint8_t>(srcPort_);
      l4h[2] = static_cast<std::uint8_t>(dstPort_ >> 8);
      l4h[3] = static_cast<std::uint8_t>(dstPort_);
    }
    if (protocol_ == kIpTcp) {
      l4h[12] = 0x50;
      l4h[13] = 0x18;
    } else if (protocol_ == kIpUdp) {
      // The UDP length counts header and data and ignores WireLength.
      const std::size_t ulen = 8 + data_.size();
      l4h[4] = static_cast<std::uint8_t>(ulen >> 8);
      l4h[5] = static_cast<std::uint8_t>(ulen);
    }
    frame.insert(frame.end(), l4h.begin(), l4h.end());
  } else if (etherType_ == kEtherIPv4) {
    std::size_t l4 = protocol_ == kIpTcp    ? 20
                     : protocol_ == kIpUdp  ? 8
                     : protocol_ == kIpIcmp ? 8
                                            : 0;
    std::vector<std::uint8_t> ip(20, 0);
    // The IPv4 total length includes the IP header but not Ethernet: WireLength(1514) stores 1500;
    // UDP with 10 data bytes gives 20 + 8 + 10 = 38.
    const std::size_t total = wireLength_ != 0 ? wireLength_ - 14 : 20 + l4 + data_.size();
    // Version 4 with a 5-word header; byte 8 is TTL 64, byte 9 the protocol.
    ip[0] = 0x45;
    ip[2] = static_cast<std::uint8_t>(total >> 8);
    ip[3] = static_cast<std::uint8_t>(total);
    ip[8] = 64;
    ip[9] = protocol_;
    // src_ and dst_ are already network order, so they are copied as stored.
    std::memcpy(&ip[12], &src_, 4);
    std::memcpy(&ip[16], &dst_, 4);
    // Header checksum: the one's-complement sum of the ten 16-bit words with the checksum field
    // still zero, carries folded back in, then inverted.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2)
      sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const auto check = static_cast<std::uint16_t>(~sum);
    ip[10] = static_cast<std::uint8_t>(check >> 8);
    ip[11] = static_cast<std::uint8_t>(check);
    frame.insert(frame.end(), ip.begin(), ip.end());
    std::vector<std::uint8_t> l4h(l4, 0);
    // ICMP keeps 8 bytes, zero apart from the type; only TCP and UDP get ports.
    if (protocol_ == kIpTcp || protocol_ == kIpUdp) {
      l4h[0] = static_cast<std::uint8_t>(srcPort_ >> 8);
      l4h[1] = static_cast<std::uint8_t>(srcPort_);
      l4h[2] = static_cast<std::uint8_t>(dstPort_ >> 8);
      l4h[3] = static_cast<std::uint8_t>(dstPort_);
    }
    if (protocol_ == kIpTcp) {
      l4h[12] = 0x50;  // data offset 5 words
      l4h[13] = 0x18;  // PSH ACK
    } else if (protocol_ == kIpUdp) {
      const std::size_t ulen = 8 + data_.size();
      l4h[4] = static_cast<std::uint8_t>(ulen >> 8);
      l4h[5] = static_cast<std::uint8_t>(ulen);
    } else if (protocol_ == kIpIcmp) {
      l4h[0] = 8;  // echo request
    }
    frame.insert(frame.end(), l4h.begin(), l4h.end());
  }
  // Data follows every layout; for a non-IP EtherType it comes right after the Ethernet header.
  frame.insert(frame.end(), data_.begin(), data_.end());
  // Cuts or zero-pads the finished frame, so a short length can cut into headers; the lengths in
  // the IP and UDP headers are left as they were.
  if (frameLength_ != 0) frame.resize(frameLength_, 0);

  CaptureRecordHeader h = Header();
  // payloadLen is the size of the frame as kept, never WireLength.
  h.payloadLen = static_cast<std::uint32_t>(frame.size());
  std::vector<std::byte> out(kRecordHeaderSize + frame.size());
  std::memcpy(out.data(), &h, kRecordHeaderSize);
  std::memcpy(out.data() + kRecordHeaderSize, frame.data(), frame.size());
  return out;
}

std::vector<std::byte> WithIpv6Extension(std::vector<std::byte> record,
                                         std::vector<std::uint8_t> extension) {
  // Offset of the IPv6 header within the record, past the record header and Ethernet.
  constexpr std::size_t kIp = kRecordHeaderSize + 14;
  // Too short for Ethernet plus IPv6 headers, or an empty extension: the record comes back
  // unchanged.
  if (record.size() < kIp + 40 || extension.empty()) return record;
  // Swap: the IPv6 next-header field takes the extension's first byte, and that byte takes the
  // protocol that was there, so the chain still reaches the transport header.
  const auto type = static_cast<std::byte>(extension[0]);
  extension[0] = std::to_integer<std::uint8_t>(record[kIp + 6]);
  record[kIp + 6] = type;
  // Inserted right after the 40-byte fixed header, before the transport header.
  record.insert(record.begin() + kIp + 40, reinterpret_cast<const std::byte*>(extension.data()),
                reinterpret_cast<const std::byte*>(extension.data() + extension.size()));
  // The stored payload length is read big-endian and grows by the extension's size.
  const std::size_t payload = (std::to_integer<std::size_t>(record[kIp + 4]) << 8 |
                               std::to_integer<std::size_t>(record[kIp + 5])) +
                              extension.size();
  record[kIp + 4] = static_cast<std::byte>(payload >> 8);
  record[kIp + 5] = static_cast<std::byte>(payload & 0xFF);
  // The record header is read and written back with memcpy, as the record's bytes need not be
  // aligned for the struct.
  CaptureRecordHeader h;
  std::memcpy(&h, record.data(), sizeof h);
  h.payloadLen += static_cast<std::uint32_t>(extension.size());
  std::memcpy(record.data(), &h, sizeof h);
  return record;
}

// Only etherType and payloadLen are set; every payload byte is `fill`, so the payload is not a
// well-formed frame.
std::vector<std::byte> RawRecord(std::uint32_t payloadLen, std::uint8_t fill) {
  CaptureRecordHeader h{};
  h.etherType = kEtherIPv4;
  h.payloadLen = payloadLen;
  std::vector<std::byte> out(kRecordHeaderSize + payloadLen, std::byte{fill});
  std::memcpy(out.data(), &h, kRecordHeaderSize);
  return out;
}

// Records are joined with no padding, so each header follows the previous payload directly.
std::vector<std::byte> Pack(const std::vector<std::vector<std::byte>>& records) {
  std::vector<std::byte> out;
  for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

}  // namespace tw::test
