#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace tw {

// Rung by the ring consumers whenever one of them may have become idle (it drained its ring
// and accepts data again, or it stopped), so that a capture source pacing itself to them can
// sleep until then instead of looking again and again.
class ConsumerSignal {
 public:
  void Notify() {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }
  // Read before looking at the consumers; WaitPast(that value) then misses no change.
  [[nodiscard]] std::uint64_t Generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  // Returns once Notify has been called since Generation() gave `seen`.
  void WaitPast(std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return generation_ != seen; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
};

// What a paced source waits for before it hands over its next batch.
struct Handover {
  // Every consumer has taken every record (at the end of a file, and without a `room` test).
  [[nodiscard]] static Handover Drained() { return {}; }
  // Room for `records` more records in every ring.
  [[nodiscard]] static Handover Batch(std::uint32_t records) { return {false, records}; }
  bool drained = true;
  std::uint32_t records = 0;
};

// Whether every consumer that accepts data has taken every record handed to it so far, and the
// signal that rings when that may have changed. Without a signal a waiter has to look again
// now and then.
//
// With `room` as well, a source need not wait for the consumers to go idle: it hands a batch over
// as soon as every ring can hold it, and the acquisition thread then copies it even into the ring
// of a consumer still busy with the last one (which takes it in the same pass). Producer and
// consumers then work at the same time instead of in turns.
struct ConsumerPacing {
  ConsumerPacing() = default;
  ConsumerPacing(std::function<bool()> idleTest, std::shared_ptr<ConsumerSignal> changed)
      : idle(std::move(idleTest)), signal(std::move(changed)) {}
  // A bare test, without a signal.
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, ConsumerPacing> && std::is_invocable_r_v<bool, F&>)
      ConsumerPacing(F idleTest)  // NOLINT(google-explicit-constructor): a test is a pacing
      : idle(std::move(idleTest)) {}

  [[nodiscard]] explicit operator bool() const { return static_cast<bool>(idle); }
  [[nodiscard]] bool operator()() const { return idle(); }
  // Whether a batch may be handed over now.
  [[nodiscard]] bool Ready(const Handover& h) const {
    if (h.drained || !room) return idle();
    return room(h.records);
  }

  std::function<bool()> idle;
  std::shared_ptr<ConsumerSignal> signal;
  // Optional: every running consumer's ring has room for this many more records.
  std::function<bool(std::uint32_t)> room;
};

}  // namespace tw
