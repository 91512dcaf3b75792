#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace tw {

// A 32-bit word that its owners change only by atomic exchange.
using Flag = std::atomic<std::uint32_t>;

// Waits no longer than this many milliseconds; kInfinite waits without a limit.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

class EventWaiter;
class Event;
int WaitAny(std::initializer_list<Event*> events, std::uint32_t timeoutMs);

// A manual-reset event: once set it stays set, waking every waiter, until it is reset.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  void Set();
  void Reset();
  [[nodiscard]] bool IsSet() const;
  // True when the event was set within the time-out; false on time-out or once closed.
  [[nodiscard]] bool Wait(std::uint32_t timeoutMs);
  // From now on every wait on this event fails (WaitAny returns kWaitFailed), as a wait on a
  // closed handle does. Lets tests reach the wait-failure paths of the worker threads.
  void Close();

 private:
  friend class EventWaiter;
  friend int WaitAny(std::initializer_list<Event*> events, std::uint32_t timeoutMs);
  void Attach(EventWaiter* waiter);
  void Detach(EventWaiter* waiter);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
  bool closed_ = false;
  std::vector<EventWaiter*> waiters_;
};

inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;

// Waits until one of the events is set and returns the index of the first set one in list order
// (as a multi-handle wait does), kWaitTimeout when the time-out passes first, or kWaitFailed for
// an empty or null list or a closed event.
[[nodiscard]] int WaitAny(std::initializer_list<Event*> events, std::uint32_t timeoutMs);

// Gives the processor to another ready thread once.
void YieldOnce();

}  // namespace tw
