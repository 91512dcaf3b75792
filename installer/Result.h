#pragma once

#include <cstdint>

namespace tw::installer {

// The tool's outcome, as a 32-bit result code of the configuration interface it stands in for.
// The process exits with the low byte; the whole value is printed only on request.
using Result = std::uint32_t;

inline constexpr Result kOk = 0;
inline constexpr Result kFalse = 1;  // also "bad command line" and "component not installed"
inline constexpr Result kRebootRequired = 0x0004A020;
inline constexpr Result kNoWriteLock = 0x8004A024;
inline constexpr Result kOutOfMemory = 0x80070008;
inline constexpr Result kFail = 0x80004005;

// An errno value e > 0 becomes 0x80070000 combined with its low 16 bits; anything else stays.
[[nodiscard]] constexpr Result ResultFromErrno(int e) {
  return e > 0 ? (0x80070000u | (static_cast<Result>(e) & 0xFFFFu)) : static_cast<Result>(e);
}

}  // namespace tw::installer
