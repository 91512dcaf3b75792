/*
 * Classifies capture records by protocol, recovers a frame's length on the wire, and reads packed
 * records out of a driver read buffer. ProtocolOf maps an EtherType and IP protocol pair to an
 * index, and ProtocolName turns that index into a display name. FrameLength reads the IP length
 * field from the kept bytes so that an offloaded frame counts at its full size.
 * CaptureRecord::View copies a header out and bounds the payload by the bytes given, while
 * RecordSplitter::Next walks records by their stated lengths, advancing offset_ and counting
 * drops.
 */
#include "core/CaptureRecord.h"

#include <algorithm>

namespace tw {

// The EtherType decides first: for ARP and RARP ipProtocol is ignored, and any EtherType not
// tested here ends as OTHER.
ProtocolIndex ProtocolOf(std::uint16_t etherType, std::uint8_t ipProtocol) {
  if (etherType == kEtherArp) return ProtocolIndex::ARP;
  if (etherType == kEtherRarp) return ProtocolIndex::RARP;
  if (etherType == kEtherIPv4) {
    switch (ipProtocol) {
      case kIpUdp:
        return ProtocolIndex::UDP;
      case kIpTcp:
        return ProtocolIndex::TCP;
      case kIpIcmp:
        return ProtocolIndex::ICMP;
      case kIpIgmp:
        return ProtocolIndex::IGMP;
      default:
        return ProtocolIndex::IP;
    }
  }
  // IPv6 is named as IPv4 is, ICMPv6 as ICMP; IPv6 has no IGMP (its listener messages are
  // ICMPv6), so protocol 2 there is plain IP.
  if (etherType == kEtherIPv6) {
    switch (ipProtocol) {
      case kIpUdp:
        return ProtocolIndex::UDP;
      case kIpTcp:
        return ProtocolIndex::TCP;
      case kIpIcmpv6:
        return ProtocolIndex::ICMP;
      default:
        return ProtocolIndex::IP;
    }
  }
  return ProtocolIndex::OTHER;
}

std::string ProtocolName(std::uint16_t etherType, std::uint8_t ipProtocol) {
  // The cast indexes kProtocolNames directly, so the enum's order must match the array's order.
  return kProtocolNames[static_cast<int>(ProtocolOf(etherType, ipProtocol))];
}

std::uint32_t FrameLength(const CaptureRecord& record) {
  constexpr std::size_t kEthernetHeader = 14;
  const std::uint32_t kept = record.header.payloadLen;
  const std::span<const std::byte> frame =
      record.payload.first(std::min<std::size_t>(record.payload.size(), kept));
  // At least 15 bytes are needed: the Ethernet header plus the first IP byte, which holds the
  // version nibble.
  if (frame.size() < kEthernetHeader + 1) return kept;
  const auto byte = [&](std::size_t i) { return std::to_integer<std::uint32_t>(frame[i]); };
  const std::uint32_t etherType = (byte(12) << 8) | byte(13);
  const std::uint32_t version = byte(kEthernetHeader) >> 4;
  std::uint32_t stated = 0;
  // The IPv4 total length sits at IP bytes 2 and 3 (frame bytes 16 and 17), so 18 bytes must be
  // present.
  if (etherType == kEtherIPv4 && version == 4 && frame.size() >= kEthernetHeader + 4) {
    stated = (byte(kEthernetHeader + 2) << 8) | byte(kEthernetHeader + 3);
  } else if (etherType == kEtherIPv6 && version == 6 && frame.size() >= kEthernetHeader + 6) {
    const std::uint32_t payload = (byte(kEthernetHeader + 4) << 8) | byte(kEthernetHeader + 5);
    // An IPv6 payload length excludes the 40-byte fixed header, so the header is added back; 0 is
    // left as unknown.
    if (payload != 0) stated = 40 + payload;
  }
  if (stated == 0) return kept;
  // With 1514 bytes kept and an IPv4 total length of 60000, the result is 60014. A padded 60-byte
  // frame whose total length is 46 gives 14 + 46 = 60, so it stays at 60.
  return std::max<std::uint32_t>(kept, kEthernetHeader + stated);
}

bool CaptureRecord::View(std::span<const std::byte> bytes, CaptureRecord& out) {
  if (bytes.size() < kRecordHeaderSize) return false;
  std::memcpy(&out.header, bytes.data(), kRecordHeaderSize);
  const std::size_t available = bytes.size() - kRecordHeaderSize;
  // If payloadLen says 2000 but only 1516 bytes follow the header, the payload is 1516 bytes.
  const std::size_t len = out.header.payloadLen < available ? out.header.payloadLen : available;
  out.payload = bytes.subspan(kRecordHeaderSize, len);
  return true;
}

std::span<const std::byte> RecordSplitter::Next() {
  while (buffer_.size() - offset_ >= kRecordHeaderSize) {
    const std::size_t left = buffer_.size() - offset_;
    // The sum is 64-bit so that a stated length near 4 GiB cannot wrap where size_t is 32-bit.
    const std::uint64_t length =
        kRecordHeaderSize + std::uint64_t{StatedPayloadLen(&buffer_[offset_])};
    if (length > left) {
      ++dropped_;
      offset_ = buffer_.size();
      return {};
    }
    const std::size_t start = offset_;
    offset_ += static_cast<std::size_t>(length);
    // offset_ has already moved past this record, so the next pass finds the record after it.
    if (length > kSlotSize) {
      ++dropped_;
      continue;
    }
    return buffer_.subspan(start, static_cast<std::size_t>(length));
  }
  // A tail shorter than a header is consumed here without counting as dropped.
  offset_ = buffer_.size();
  return {};
}

}  // namespace tw
