#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/CaptureRecord.h"

namespace tw {

inline constexpr std::size_t kIpv6HeaderSize = 40;

// Where an IPv6 packet's upper-layer protocol begins, found the way the kernel's nftables finds
// it for `meta l4proto` and `th`: Hop-by-Hop, Routing, Fragment and Destination Options headers
// are skipped, an Authentication Header ends the walk as the protocol itself (51), No Next
// Header (59) is a protocol like any other. A later fragment gives the protocol its fragment
// header names and no offset, since its first bytes are data, not a transport header.
struct Ipv6Transport {
  bool found = false;  // false: not IPv6, or a header in the chain is cut or unreadable
  std::uint8_t protocol = 0;
  bool laterFragment = false;
  std::size_t offset = 0;  // from the start of the IPv6 header; for first fragments only
};

// `packet` starts at the IPv6 header; only its bytes are read.
[[nodiscard]] Ipv6Transport WalkIpv6(std::span<const std::byte> packet);

// The two IP ends of a record. The capture record keeps IPv4 addresses in its header, and
// IPv6 ones only in the frame it carries, so they are read from there.
struct IpEnds {
  std::uint8_t family = 0;  // 4 or 6; 0 when the record carries no IP addresses
  // An IPv4 address in the first four bytes, in network order.
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};

  [[nodiscard]] const std::array<std::uint8_t, 16>& Remote(bool outgoing) const {
    return outgoing ? destination : source;
  }
};

// IPv4 records: the header's addresses. IPv6 records: the addresses of a version 6 header
// that the stored bytes hold whole; anything else has family 0.
[[nodiscard]] IpEnds FrameAddresses(const CaptureRecord& record);

// The frame a record carries, cut to the bytes that are really there.
[[nodiscard]] std::span<const std::byte> StoredFrame(const CaptureRecord& record);

}  // namespace tw
