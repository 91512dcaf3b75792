#include "core/CaptureRecord.h"

namespace tw {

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
  return ProtocolIndex::OTHER;
}

std::string ProtocolName(std::uint16_t etherType, std::uint8_t ipProtocol) {
  return kProtocolNames[static_cast<int>(ProtocolOf(etherType, ipProtocol))];
}

bool CaptureRecord::View(std::span<const std::byte> bytes, CaptureRecord& out) {
  if (bytes.size() < kRecordHeaderSize) return false;
  std::memcpy(&out.header, bytes.data(), kRecordHeaderSize);
  const std::size_t available = bytes.size() - kRecordHeaderSize;
  const std::size_t len = out.header.payloadLen < available ? out.header.payloadLen : available;
  out.payload = bytes.subspan(kRecordHeaderSize, len);
  return true;
}

std::span<const std::byte> RecordSplitter::Next() {
  while (buffer_.size() - offset_ >= kRecordHeaderSize) {
    const std::size_t left = buffer_.size() - offset_;
    const std::uint64_t length =
        kRecordHeaderSize + std::uint64_t{StatedPayloadLen(&buffer_[offset_])};
    if (length > left) {
      ++dropped_;
      offset_ = buffer_.size();
      return {};
    }
    const std::size_t start = offset_;
    offset_ += static_cast<std::size_t>(length);
    if (length > kSlotSize) {
      ++dropped_;
      continue;
    }
    return buffer_.subspan(start, static_cast<std::size_t>(length));
  }
  offset_ = buffer_.size();
  return {};
}

}  // namespace tw
