#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// Texts of the main list's lines. Addresses and ports arrive as the records hold them
// (network order); an address is printed octet by octet in memory order.

// "010.000.000.001"
[[nodiscard]] std::string AddressText(std::uint32_t netAddr);
// "010.000.000.001:  80": the port in host order, right-aligned in four places.
[[nodiscard]] std::string AddressPortText(std::uint32_t netAddr, std::uint16_t netPort);
// An IPv6 address in its compressed form (RFC 5952) as inet_ntop writes it: "2001:db8::1",
// "::ffff:10.0.0.1" for an IPv4-mapped one.
[[nodiscard]] std::string Ipv6Text(const std::array<std::uint8_t, 16>& address);
// "[2001:db8::1]:80": the address in brackets, so its colons stay apart from the port's.
[[nodiscard]] std::string Ipv6PortText(const std::array<std::uint8_t, 16>& address,
                                       std::uint16_t netPort);
// Local time of day of a record time, "hh:mm:ss".
[[nodiscard]] std::string LocalTimeText(std::uint32_t timeSec);
// A byte count as an unsigned 32-bit number.
[[nodiscard]] std::string CountText(std::uint64_t count);

struct AddressAndPort {
  std::uint32_t netAddr = 0;  // network order; 0 for IPv6
  std::uint16_t port = 0;     // host order
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address6{};
};
// Reads back an address column ("%d.%d.%d.%d" with an optional ":%d", or an IPv6 address bare
// or in brackets followed by ":port"); nothing when the text holds no address or an octet, an
// IPv6 address or the port is out of range.
[[nodiscard]] std::optional<AddressAndPort> ParseAddressText(std::string_view text);

}  // namespace tw
