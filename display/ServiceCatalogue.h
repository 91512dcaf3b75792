#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tw {

inline constexpr std::uint32_t kTransportUdp = 0;
inline constexpr std::uint32_t kTransportTcp = 1;
inline constexpr std::uint32_t kTransportBoth = 2;

// One well-known port: what to tell the user about it. Absent texts are null.
struct ServiceEntry {
  std::uint32_t transport;
  std::uint32_t port;  // host order; 0 ends the table
  const char* name;
  const char* fullName;
  const char* description;
  const char* warning;
};

// The rows in ascending port order, followed by the row with port 0 that ends the table.
[[nodiscard]] std::span<const ServiceEntry> ServiceCatalogue();

// The first row for this port (low 16 bits compared) whose transport fits the protocol name;
// null for any protocol other than TCP and UDP (compared without regard to case).
[[nodiscard]] const ServiceEntry* LookupService(std::string_view protocolName, std::uint32_t port);

// How a line names its protocol and service, and the warning that goes on a line of its own.
struct ServiceText {
  std::string text;
  const char* warning = nullptr;  // null when the row has none or no row fits
};

[[nodiscard]] ServiceText DescribeService(std::string_view protocolName, std::uint32_t port);

}  // namespace tw
