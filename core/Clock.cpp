/*
 * Supplies wall-clock time in Unix seconds and in 100-ns units since 1601. It also keeps
 * CaptureClock's newest record time as a maximum that only moves forward.
 */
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

void CaptureClock::Saw(std::uint32_t timeSec) {
  std::uint32_t newest = newest_.load(std::memory_order_relaxed);
  // On failure, compare_exchange_weak reloads newest, so the loop ends once the stored time is at
  // least timeSec; a spurious failure only retries.
  while (timeSec > newest &&
         !newest_.compare_exchange_weak(newest, timeSec, std::memory_order_release,
                                        std::memory_order_relaxed)) {
  }
}

std::uint64_t SystemClock::NowFileTime() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // Dividing by 100 gives 100-ns ticks since 1970, and the offset moves the epoch back to 1601.
  return static_cast<std::uint64_t>(ns) / 100u + kFileTimeEpochOffset;
}

}  // namespace tw
