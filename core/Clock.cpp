#include "core/Clock.h"

#include <chrono>

namespace tw {

namespace {
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kFileTimeEpochOffset = 116444736000000000ull;
}  // namespace

std::uint64_t SystemClock::NowSeconds() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

std::uint64_t SystemClock::NowFileTime() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<std::uint64_t>(ns) / 100u + kFileTimeEpochOffset;
}

}  // namespace tw
