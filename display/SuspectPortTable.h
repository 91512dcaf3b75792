#pragma once

#include <cstdint>
#include <span>

namespace tw {

// A remote end that marks a session as suspect from birth.
struct SuspectPort {
  std::uint16_t etherType;
  std::uint8_t ipProtocol;
  std::uint16_t port;  // host order
};

// The entries in order, followed by the all-zero entry that ends the table.
[[nodiscard]] std::span<const SuspectPort> SuspectPortTable();

// remotePort in host order. IPv6 ports are judged as IPv4 ones.
[[nodiscard]] bool IsSuspectPort(std::uint16_t etherType, std::uint8_t ipProtocol,
                                 std::uint16_t remotePort);

}  // namespace tw
