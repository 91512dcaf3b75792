/*
 * Formats the main list's address, port, time and count texts, and parses address columns back
 * into numbers. IPv4 addresses are written digit by digit into fixed-width fields of three
 * zero-padded digits per octet, while IPv6 goes through inet_ntop. ParseAddressText is the
 * reverse, used when a line's texts are read back: it chooses the IPv4 or IPv6 reader by whichever
 * of '.', ':' or '[' comes first.
 */
#include "display/LineTexts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/CaptureRecord.h"

namespace tw {

// Every new line formats its addresses: written out by hand, not through printf.
namespace {

// "%03d.%03d.%03d.%03d" into 15 characters.
char* PutAddress(char* out, std::uint32_t netAddr) {
  unsigned char o[4];
  std::memcpy(o, &netAddr, 4);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *out++ = '.';
    *out++ = static_cast<char>('0' + o[i] / 100);
    *out++ = static_cast<char>('0' + o[i] / 10 % 10);
    *out++ = static_cast<char>('0' + o[i] % 10);
  }
  return out;
}

}  // namespace

std::string AddressText(std::uint32_t netAddr) {
  // Sixteen places hold the 15 characters; the string is built from the range, so no terminator is
  // needed.
  char text[16];
  return std::string(text, PutAddress(text, netAddr));
}

std::string AddressPortText(std::uint32_t netAddr, std::uint16_t netPort) {
  char text[32];
  char* out = PutAddress(text, netAddr);
  *out++ = ':';
  // "%4d": right-aligned in four places, a five-digit port in five.
  char digits[8];
  // Port 80 gives the digits "80" and two leading blanks, "  80"; 12345 is written with no blank.
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, NetToHost16(netPort));
  (void)ec;  // eight places hold any 16-bit number
  for (auto width = end - digits; width < 4; ++width) *out++ = ' ';
  out = std::copy(digits, end, out);
  return std::string(text, out);
}

std::string Ipv6Text(const std::array<std::uint8_t, 16>& address) {
  char text[INET6_ADDRSTRLEN];
  // A conversion failure gives "::" instead of an empty text.
  if (inet_ntop(AF_INET6, address.data(), text, sizeof text) == nullptr) return "::";
  return text;
}

std::string Ipv6PortText(const std::array<std::uint8_t, 16>& address, std::uint16_t netPort) {
  return "[" + Ipv6Text(address) + "]:" + std::to_string(NetToHost16(netPort));
}

std::string LocalTimeText(std::uint32_t timeSec) {
  const std::time_t t = static_cast<std::time_t>(timeSec);
  std::tm local{};
  // A time that localtime_r cannot convert shows as midnight.
  if (localtime_r(&t, &local) == nullptr) return "00:00:00";
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::string CountText(std::uint64_t count) {
  char text[24];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, count);
  (void)ec;  // 24 places hold any 64-bit number
  return std::string(text, end);
}

namespace {

// "2001:db8::1" or "[2001:db8::1]:80"; the port is all digits.
std::optional<AddressAndPort> ParseIpv6Text(std::string_view text) {
  std::string_view address = text;
  std::string_view port;
  // This reader is reached only when the text holds '.', ':' or '[', so front() never sees an
  // empty text.
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      // After ']' only nothing or ':' followed by at least one character is accepted; "[::1]:" and
      // "[::1]x" fail.
      if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
      port = rest.substr(1);
    }
  }
  // A text this long cannot be an IPv6 address, so it is refused before it is copied for
  // inet_pton.
  if (address.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  AddressAndPort out;
  out.ipv6 = true;
  if (inet_pton(AF_INET6, std::string(address).c_str(), out.address6.data()) != 1)
    return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port must be digits within 16 bits: "80x" and "70000" both fail.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

}  // namespace

std::optional<AddressAndPort> ParseAddressText(std::string_view text) {
  // An IPv6 text has a colon before any dot; an IPv4 one a dot first.
  const std::size_t mark = text.find_first_of(".:[");
  if (mark != std::string_view::npos && text[mark] != '.') return ParseIpv6Text(text);
  const std::string s(text);
  int o[4] = {};
  int port = 0;
  const int fields = std::sscanf(s.c_str(), "%d.%d.%d.%d:%d", &o[0], &o[1], &o[2], &o[3], &port);
  // Four octets without a port are accepted, and their port is 0; %d also takes a sign, so
  // negative octets are caught by the range check below.
  if (fields < 4) return std::nullopt;
  for (int v : o)
    if (v < 0 || v > 255) return std::nullopt;
  if (fields == 5 && (port < 0 || port > 65535)) return std::nullopt;
  AddressAndPort out;
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(o[0]), static_cast<unsigned char>(o[1]),
      static_cast<unsigned char>(o[2]), static_cast<unsigned char>(o[3])};
  std::memcpy(&out.netAddr, bytes, 4);
  out.port = fields == 5 ? static_cast<std::uint16_t>(port) : 0;
  return out;
}

}  // namespace tw
