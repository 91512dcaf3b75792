/*
 * Finds where an IPv6 packet's transport header starts, and reads the two IP addresses of a
 * capture record. WalkIpv6 follows the extension-header chain from the fixed header's next-header
 * byte and reads only bytes the span holds. FrameAddresses takes IPv4 addresses from the record
 * header and IPv6 ones from the frame that StoredFrame cuts to the bytes present.
 */
#include "core/IpEnds.h"

#include <algorithm>
#include <cstring>

namespace tw {
namespace {

constexpr std::size_t kEthernetHeader = 14;

constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragment = 44;
constexpr std::uint8_t kAuthentication = 51;
constexpr std::uint8_t kDestinationOptions = 60;

// Reads one byte as an unsigned value; the caller must first check that i lies inside the span.
unsigned At(std::span<const std::byte> bytes, std::size_t i) {
  return std::to_integer<unsigned>(bytes[i]);
}

}  // namespace

Ipv6Transport WalkIpv6(std::span<const std::byte> packet) {
  Ipv6Transport result;
  if (packet.size() < kIpv6HeaderSize || (At(packet, 0) >> 4) != 6) return result;
  // Byte 6 of the fixed header is its Next Header field, and the walk begins right after the
  // 40-byte header.
  std::uint8_t next = static_cast<std::uint8_t>(At(packet, 6));
  std::size_t start = kIpv6HeaderSize;
  // Every step moves on by at least 8 bytes, so the walk ends within the packet.
  for (;;) {
    const bool extension =
        next == kHopByHop || next == kRouting || next == kFragment || next == kDestinationOptions;
    if (!extension) break;
    // The kernel reads the two bytes every extension header begins with, and the routing
    // header's first four, before it looks further.
    const std::size_t needed = next == kRouting ? 4 : 2;
    if (packet.size() < start + needed) return result;
    const std::uint8_t following = static_cast<std::uint8_t>(At(packet, start));
    if (next == kFragment) {
      if (packet.size() < start + 4) return result;
      // The offset fills the upper 13 bits of bytes 2 and 3, and masking off the three flag bits
      // leaves it in bytes. Bytes 00 09 give 8, a later fragment; bytes 00 01 give 0, a first
      // fragment with more to follow.
      const unsigned fragmentOffset = ((At(packet, start + 2) << 8) | At(packet, start + 3)) & ~7u;
      if (fragmentOffset != 0) {
        // A later fragment whose next header is another extension header names no protocol.
        const bool followingIsExtension = following == kHopByHop || following == kRouting ||
                                          following == kFragment || following == kAuthentication ||
                                          following == kDestinationOptions;
        if (followingIsExtension) return result;
        result.found = true;
        result.protocol = following;
        result.laterFragment = true;
        return result;
      }
      // A fragment header has a fixed size of 8 bytes and carries no length byte.
      start += 8;
    } else {
      // The length byte counts 8-byte units beyond the first 8, so 0 moves on 8 bytes and 2 moves
      // on 24.
      start += (At(packet, start + 1) + 1u) * 8u;
    }
    next = following;
  }
  result.found = true;
  result.protocol = next;
  result.offset = start;
  return result;
}

std::span<const std::byte> StoredFrame(const CaptureRecord& record) {
  return record.payload.first(
      std::min<std::size_t>(record.payload.size(), record.header.payloadLen));
}

IpEnds FrameAddresses(const CaptureRecord& record) {
  IpEnds ends;
  if (record.header.etherType == kEtherIPv4) {
    ends.family = 4;
    // IPv4 addresses are copied from the header just as they lie in memory.
    std::memcpy(ends.source.data(), &record.header.srcAddr, 4);
    std::memcpy(ends.destination.data(), &record.header.dstAddr, 4);
    return ends;
  }
  if (record.header.etherType != kEtherIPv6) return ends;
  const std::span<const std::byte> frame = StoredFrame(record);
  // Needs 14 Ethernet bytes plus the 40-byte fixed header, so at least 54 stored bytes.
  if (frame.size() < kEthernetHeader + kIpv6HeaderSize) return ends;
  if ((At(frame, kEthernetHeader) >> 4) != 6) return ends;
  ends.family = 6;
  // Source and destination sit at bytes 8 and 24 of the fixed IPv6 header, 16 bytes each.
  std::memcpy(ends.source.data(), frame.data() + kEthernetHeader + 8, 16);
  std::memcpy(ends.destination.data(), frame.data() + kEthernetHeader + 24, 16);
  return ends;
}

}  // namespace tw
