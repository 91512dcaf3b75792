/*
 * Normalizes an address text from a list line to the form passed to the whois helper: a dotted
 * IPv4 address with an optional port, else an IPv6 address, bracketed when a port follows, that
 * inet_pton checks and inet_ntop rewrites in canonical form. A port is range-checked and then
 * dropped.
 */
#include "gui/whois/WhoisAddress.h"

#include <arpa/inet.h>

#include <array>

namespace tw {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads one to `maxDigits` digits at `pos`; nothing when there is no digit there or more
// digits follow.
std::optional<unsigned> ReadNumber(std::string_view text, std::size_t& pos, std::size_t maxDigits) {
  unsigned value = 0;
  std::size_t digits = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    // Too many digits fail instead of stopping, so "1234.0.0.1" is refused rather than read as
    // 123.
    if (++digits > maxDigits) return std::nullopt;
    // With at most five digits the value stays at or below 99999, so the unsigned cannot overflow.
    value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> DottedAddress(std::string_view text) {
  std::size_t pos = 0;
  std::string dotted;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::optional<unsigned> value = ReadNumber(text, pos, 3);
    if (!value || *value > 255) return std::nullopt;
    if (octet > 0) dotted += '.';
    dotted += std::to_string(*value);
  }
  if (pos == text.size()) return dotted;
  // Only a port may follow the fourth octet.
  if (text[pos] != ':') return std::nullopt;
  ++pos;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  const std::optional<unsigned> port = ReadNumber(text, pos, 5);
  if (!port || *port > 65535 || pos != text.size()) return std::nullopt;
  return dotted;
}

namespace {

std::optional<std::string> Ipv6Address(std::string_view text) {
  std::string_view address = text;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The text between the brackets; unlike IPv4, no blanks may follow the colon before the port.
    address = text.substr(1, close - 1);
    std::size_t pos = close + 1;
    if (pos < text.size()) {
      if (text[pos] != ':') return std::nullopt;
      ++pos;
      const std::optional<unsigned> port = ReadNumber(text, pos, 5);
      if (!port || *port > 65535 || pos != text.size()) return std::nullopt;
    }
  }
  // inet_pton reads a C string: a zero byte inside would cut the text short unseen.
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN ||
      address.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, std::string(address).c_str(), bytes.data()) != 1) return std::nullopt;
  char canonical[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, bytes.data(), canonical, sizeof canonical) == nullptr)
    return std::nullopt;
  // inet_ntop's canonical form is lowercase and compressed, e.g. "2001:DB8:0:0::1" becomes
  // "2001:db8::1".
  return std::string(canonical);
}

}  // namespace

std::optional<std::string> WhoisAddress(std::string_view text) {
  if (std::optional<std::string> dotted = DottedAddress(text)) return dotted;
  return Ipv6Address(text);
}

}  // namespace tw
