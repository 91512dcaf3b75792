#include "display/LineTexts.h"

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
  char text[16];
  return std::string(text, PutAddress(text, netAddr));
}

std::string AddressPortText(std::uint32_t netAddr, std::uint16_t netPort) {
  char text[32];
  char* out = PutAddress(text, netAddr);
  *out++ = ':';
  // "%4d": right-aligned in four places, a five-digit port in five.
  char digits[8];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, NetToHost16(netPort));
  (void)ec;  // eight places hold any 16-bit number
  for (auto width = end - digits; width < 4; ++width) *out++ = ' ';
  out = std::copy(digits, end, out);
  return std::string(text, out);
}

std::string LocalTimeText(std::uint32_t timeSec) {
  const std::time_t t = static_cast<std::time_t>(timeSec);
  std::tm local{};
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

std::optional<AddressAndPort> ParseAddressText(std::string_view text) {
  const std::string s(text);
  int o[4] = {};
  int port = 0;
  const int fields = std::sscanf(s.c_str(), "%d.%d.%d.%d:%d", &o[0], &o[1], &o[2], &o[3], &port);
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
