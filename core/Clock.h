#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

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

// A replayed capture's own time: the newest record time handed to the lists. The sessions of a
// replay age on it, so a file shows its lines ageing as they did when it was captured, however
// fast it is played. Only ageing reads NowSeconds; NowFileTime stays the wall clock's.
class CaptureClock final : public Clock {
 public:
  explicit CaptureClock(std::shared_ptr<Clock> wall) : wall_(std::move(wall)) {}
  // Moves the clock to a record's time; a record older than the newest one does not move it
  // back, so no session ever seems silent for a negative time.
  void Saw(std::uint32_t timeSec);
  // The newest record time seen, 0 before the first.
  std::uint64_t NowSeconds() override { return newest_.load(std::memory_order_acquire); }
  std::uint64_t NowFileTime() override { return wall_->NowFileTime(); }

 private:
  std::shared_ptr<Clock> wall_;
  std::atomic<std::uint32_t> newest_{0};
};

}  // namespace tw
