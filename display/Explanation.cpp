/*
 * Builds the detail pane's text for a clicked main-list line. ExplainLine picks the session or
 * packet layout by display mode and gives nothing for error-log lines. Both layouts read a port
 * back out of an address column with PortOfAddressText and pass it, with the protocol column, to
 * DescribeService. Its text fills the Protocol line, and its optional warning becomes the last
 * line.
 */
#include "display/Explanation.h"

#include <strings.h>

#include <cstdio>

#include "display/LineTexts.h"
#include "display/ServiceCatalogue.h"

namespace tw {

std::uint32_t PortOfAddressText(const std::string& addressText) {
  // Bracketed IPv6 text goes through ParseAddressText; a failed parse or a text with no port gives
  // 0.
  if (addressText.starts_with('[')) {
    const std::optional<AddressAndPort> ipv6 = ParseAddressText(addressText);
    return ipv6 ? ipv6->port : 0;
  }
  int a = 0, b = 0, c = 0, d = 0, port = 0;
  // All five fields must match, so an IPv4 text without ":port" gives 0; the octets are not
  // range-checked here.
  if (std::sscanf(addressText.c_str(), "%d.%d.%d.%d:%d", &a, &b, &c, &d, &port) != 5) return 0;
  return static_cast<std::uint32_t>(port);
}

std::optional<std::string> ExplainLine(DisplayMode mode, const ColumnTexts& columns) {
  switch (mode) {
    case DisplayMode::Packet:
      return ExplainPacketLine(columns);
    case DisplayMode::Session:
      return ExplainSessionLine(columns);
    case DisplayMode::ErrorMessage:
      break;
  }
  return std::nullopt;
}

std::string ExplainSessionLine(const ColumnTexts& t) {
  // The service is named from the remote column (t[4]) and its port.
  const ServiceText service = DescribeService(t[5], PortOfAddressText(t[4]));
  std::string out = "Occurrence time: " + t[0];
  out += "\r\nLocal: " + t[3];
  out += "\r\nRemote: " + t[4];
  out += "\r\nProtocol: " + service.text;
  if (!t[6].empty()) out += "\r\nInformation: " + t[6];
  if (service.warning != nullptr) out.append("\r\n").append(service.warning);
  return out;
}

std::string ExplainPacketLine(const ColumnTexts& t) {
  const bool incoming = strcasecmp(t[1].c_str(), "Incoming") == 0;
  // The direction is compared without regard to case; the port comes from the source column for an
  // incoming packet and from the destination column for an outgoing one.
  const ServiceText service = DescribeService(t[5], PortOfAddressText(incoming ? t[3] : t[4]));
  std::string out = t[0] + (incoming ? " An incoming" : " An outgoing");
  out += " packet was " + t[2];
  out += "\r\nSource: " + t[3];
  out += "\r\nDestination: " + t[4];
  out += "\r\nProtocol: " + service.text;
  if (service.warning != nullptr) out.append("\r\n").append(service.warning);
  return out;
}

}  // namespace tw
