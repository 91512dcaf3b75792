#include "display/LineTexts.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/CaptureRecord.h"

namespace tw {

std::string AddressText(std::uint32_t netAddr) {
  unsigned char o[4];
  std::memcpy(o, &netAddr, 4);
  char text[32];
  std::snprintf(text, sizeof text, "%03d.%03d.%03d.%03d", o[0], o[1], o[2], o[3]);
  return text;
}

std::string AddressPortText(std::uint32_t netAddr, std::uint16_t netPort) {
  char port[16];
  std::snprintf(port, sizeof port, ":%4d", NetToHost16(netPort));
  return AddressText(netAddr) + port;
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
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(count));
  return text;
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
