#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/CaptureRecord.h"

namespace tw {

// How a captured frame begins.
enum class LinkStart {
  Ethernet,  // an Ethernet II header
  Network,   // the network header; the EtherType comes from elsewhere (cooked, tun, raw IP)
};

struct CapturedFrame {
  std::span<const std::byte> bytes;  // what was captured, possibly cut short by a snap length
  LinkStart start = LinkStart::Ethernet;
  std::uint16_t etherType = 0;  // for LinkStart::Network
  std::uint32_t timeSec = 0;
  std::uint32_t timeUsec = 0;
  std::uint32_t direction = 0;
  std::uint32_t blocked = 0;
};

// The longest record a device writes: a header and a full Ethernet frame, so every record fits
// a ring slot.
inline constexpr std::size_t kMaxRecordSize = kRecordHeaderSize + kMaxEthernetFrame;

// Fills the header fields that come from the frame itself (addresses, ports, etherType,
// ipProtocol) from an Ethernet II frame. Every header is length-checked before it is read; what
// is missing or malformed stays 0. Ports only for the first fragment of TCP/UDP; ARP and RARP
// carry their sender and target IPv4 addresses. IPv6 gives its transport protocol (after its
// extension headers) and ports, but no addresses: those are read from the frame (IpEnds.h).
void ParseEthernetFrame(std::span<const std::byte> frame, CaptureRecordHeader& header);

// Writes the frame as one capture record at the start of `out`: a frame that does not begin
// with an Ethernet header gets one made up (zero addresses, the given EtherType) and frames
// longer than 1514 bytes are cut. Returns the record's size, or 0 when `out` is shorter than it.
[[nodiscard]] std::size_t PackRecord(const CapturedFrame& frame, std::span<std::byte> out);

}  // namespace tw
