/*
 * Turns one captured frame into a capture record. PackRecord gives a frame without a link header a
 * made-up Ethernet header, cuts the frame to kMaxEthernetFrame and copies it after the record
 * header. It then runs ParseEthernetFrame over the copied bytes to fill in addresses, ports and
 * protocols. Because the copy is parsed rather than the input, the header describes exactly the
 * bytes stored in the record.
 */
#include "platform/FramePacker.h"

#include <algorithm>
#include <cstring>

#include "core/IpEnds.h"

namespace tw {
namespace {

constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kMinIpv4Header = 20;

std::uint16_t ReadBig16(const std::byte* p) {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(p[0]) << 8) |
                                    std::to_integer<unsigned>(p[1]));
}

void ParseIpv4(std::span<const std::byte> ip, CaptureRecordHeader& header) {
  if (ip.size() < kMinIpv4Header) return;
  const unsigned versionIhl = std::to_integer<unsigned>(ip[0]);
  if ((versionIhl >> 4) != 4) return;
  // The low nibble counts 32-bit words: 5 gives 20 bytes and 15 gives 60. Anything under 20, or
  // longer than what was captured, returns with every field still 0.
  const std::size_t headerLen = (versionIhl & 0x0Fu) * 4u;
  if (headerLen < kMinIpv4Header || headerLen > ip.size()) return;
  std::memcpy(&header.srcAddr, ip.data() + 12, 4);
  std::memcpy(&header.dstAddr, ip.data() + 16, 4);
  header.ipProtocol = std::to_integer<std::uint8_t>(ip[9]);
  // Addresses and protocol are kept for every protocol; only the ports need TCP or UDP.
  if (header.ipProtocol != kIpTcp && header.ipProtocol != kIpUdp) return;
  // Later fragments carry no transport header; their first bytes are data, not ports.
  if ((ReadBig16(ip.data() + 6) & 0x1FFFu) != 0) return;
  if (ip.size() < headerLen + 4) return;
  // The ports are copied as they lie in the frame, in network byte order.
  std::memcpy(&header.srcPort, ip.data() + headerLen, 2);
  std::memcpy(&header.dstPort, ip.data() + headerLen + 2, 2);
}

// The addresses stay 0: the record has no room for them, and FrameAddresses reads them from the
// frame. The transport protocol is the one nftables matches with `meta l4proto`.
void ParseIpv6(std::span<const std::byte> ip, CaptureRecordHeader& header) {
  const Ipv6Transport transport = WalkIpv6(ip);
  if (!transport.found) return;
  header.ipProtocol = transport.protocol;
  if (header.ipProtocol != kIpTcp && header.ipProtocol != kIpUdp) return;
  if (transport.laterFragment || ip.size() < transport.offset + 4) return;
  std::memcpy(&header.srcPort, ip.data() + transport.offset, 2);
  std::memcpy(&header.dstPort, ip.data() + transport.offset + 2, 2);
}

void ParseArp(std::span<const std::byte> arp, CaptureRecordHeader& header) {
  constexpr std::size_t kFixed = 8;
  if (arp.size() < kFixed) return;
  const std::uint16_t protocolType = ReadBig16(arp.data() + 2);
  const std::size_t hardwareLen = std::to_integer<std::size_t>(arp[4]);
  const std::size_t protocolLen = std::to_integer<std::size_t>(arp[5]);
  if (protocolType != kEtherIPv4 || protocolLen != 4) return;
  // The hardware-address length is read from the packet itself. With Ethernet's 6-byte addresses,
  // the sender IPv4 address sits at offset 14 and the target at 24, so 28 bytes are needed.
  const std::size_t senderAddr = kFixed + hardwareLen;
  const std::size_t targetAddr = senderAddr + 4 + hardwareLen;
  if (arp.size() < targetAddr + 4) return;
  std::memcpy(&header.srcAddr, arp.data() + senderAddr, 4);
  std::memcpy(&header.dstAddr, arp.data() + targetAddr, 4);
}

}  // namespace

void ParseEthernetFrame(std::span<const std::byte> frame, CaptureRecordHeader& header) {
  // Every field that comes from the frame is reset first, so a header used for several frames
  // keeps nothing from an earlier one.
  header.srcAddr = header.dstAddr = 0;
  header.srcPort = header.dstPort = 0;
  header.etherType = 0;
  header.ipProtocol = 0;
  if (frame.size() < kEthernetHeader) return;
  header.etherType = ReadBig16(frame.data() + 12);
  const auto rest = frame.subspan(kEthernetHeader);
  if (header.etherType == kEtherIPv4) {
    ParseIpv4(rest, header);
  } else if (header.etherType == kEtherIPv6) {
    ParseIpv6(rest, header);
  } else if (header.etherType == kEtherArp || header.etherType == kEtherRarp) {
    ParseArp(rest, header);
  }
}

std::size_t PackRecord(const CapturedFrame& frame, std::span<std::byte> out) {
  const bool madeUp = frame.start == LinkStart::Network;
  const std::size_t linkLen = madeUp ? kEthernetHeader : 0;
  // A network-start frame of 1500 bytes becomes 14 + 1500 = 1514 bytes; anything longer is cut at
  // kMaxEthernetFrame.
  const std::size_t payloadLen = std::min(linkLen + frame.bytes.size(), kMaxEthernetFrame);
  const std::size_t recordLen = kRecordHeaderSize + payloadLen;
  if (out.size() < recordLen) return 0;

  std::byte* payload = out.data() + kRecordHeaderSize;
  if (madeUp) {
    // The made-up header has zero MAC addresses and the given EtherType in big-endian order.
    std::memset(payload, 0, 12);
    payload[12] = static_cast<std::byte>(frame.etherType >> 8);
    payload[13] = static_cast<std::byte>(frame.etherType & 0xFFu);
  }
  // This skips the copy for an empty frame. With a network start, linkLen is 14 and the frame's
  // bytes go after the made-up header.
  if (payloadLen > linkLen)
    std::memcpy(payload + linkLen, frame.bytes.data(), payloadLen - linkLen);

  // Value-initialised, so the fields that ParseEthernetFrame and the lines below do not set are
  // zero in the record.
  CaptureRecordHeader header{};
  ParseEthernetFrame({payload, payloadLen}, header);
  header.blocked = frame.blocked;
  header.timeSec = frame.timeSec;
  header.timeUsec = frame.timeUsec;
  header.direction = frame.direction;
  header.payloadLen = static_cast<std::uint32_t>(payloadLen);
  std::memcpy(out.data(), &header, sizeof header);
  return recordLen;
}

}  // namespace tw
