#pragma once

#include <cstdint>

namespace tw {

// Time as the program reads it, behind a seam so tests can set it.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970-01-01 UTC.
  [[nodiscard]] virtual std::uint64_t NowSeconds() = 0;
  // 100-ns units since 1601-01-01 UTC, the system time the display thread's burst limit uses.
  [[nodiscard]] virtual std::uint64_t NowFileTime() = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t NowSeconds() override;
  std::uint64_t NowFileTime() override;
};

}  // namespace tw
