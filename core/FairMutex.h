#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tw {

// A mutex taken in the order it was asked for. A worker that takes a plain mutex for every
// record can take it again before a waiting thread wakes, for seconds on end; here the waiting
// thread comes first.
class FairMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (next_ != serving_) return false;
    ++next_;
    return true;
  }
  void unlock() {
    bool waiting = false;
    {
      std::lock_guard guard(mutex_);
      ++serving_;
      waiting = next_ != serving_;
    }
    if (waiting) turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace tw
