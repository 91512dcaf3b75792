/*
 * Implements a manual-reset event on a mutex and condition variable, plus WaitAny over several
 * events. Set and Close wake both direct waiters and every EventWaiter that WaitAny attached;
 * Reset only clears the flag. WaitAny attaches one waiter to every event and checks the closed
 * states first, then the set ones. It then sleeps on that waiter until an event wakes it or the
 * deadline passes, and detaches before returning.
 */
#include "core/Event.h"

#include <algorithm>
#include <thread>

namespace tw {

// One waiter of WaitAny; every event it waits on knows it and wakes it when set.
class EventWaiter {
 public:
  void Wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

Event::~Event() = default;

void Event::Set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  cv_.notify_all();
  for (EventWaiter* waiter : waiters_) waiter->Wake();
}

void Event::Reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

void Event::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
  for (EventWaiter* waiter : waiters_) waiter->Wake();
}

bool Event::IsSet() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Event::Wait(std::uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  const auto done = [this] { return set_ || closed_; };
  if (timeoutMs == kInfinite) {
    cv_.wait(lock, done);
  } else {
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
  }
  // This returns false on time-out, and also when the event is closed, even if it was set.
  return set_ && !closed_;
}

void Event::Attach(EventWaiter* waiter) {
  std::lock_guard lock(mutex_);
  waiters_.push_back(waiter);
}

void Event::Detach(EventWaiter* waiter) {
  std::lock_guard lock(mutex_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
}

int WaitAny(std::initializer_list<Event*> events, std::uint32_t timeoutMs) {
  // An empty list or a null event fails at once, before any waiter is attached.
  if (events.size() == 0) return kWaitFailed;
  for (Event* e : events)
    if (e == nullptr) return kWaitFailed;

  EventWaiter waiter;
  for (Event* e : events) e->Attach(&waiter);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int result = kWaitTimeout;
  for (;;) {
    for (Event* e : events) {
      std::lock_guard eventLock(e->mutex_);
      // Any closed event fails the whole wait, even when another event is set.
      if (e->closed_) result = kWaitFailed;
    }
    if (result == kWaitFailed) break;
    int index = 0;
    for (Event* e : events) {
      if (e->IsSet()) {
        // When several events are set, the lowest index wins.
        result = index;
        break;
      }
      ++index;
    }
    if (result != kWaitTimeout) break;
    std::unique_lock lock(waiter.mutex_);
    if (timeoutMs == kInfinite) {
      // A Set between the state checks and this lock is not lost, because woken_ stays true until
      // it is cleared below.
      waiter.cv_.wait(lock, [&] { return waiter.woken_; });
    } else if (!waiter.cv_.wait_until(lock, deadline, [&] { return waiter.woken_; })) {
      break;
    }
    waiter.woken_ = false;
  }
  for (Event* e : events) e->Detach(&waiter);
  return result;
}

void YieldOnce() {
  std::this_thread::yield();
}

}  // namespace tw
