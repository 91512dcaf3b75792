#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace tw {

// A worker thread created suspended, raised to a real-time priority where the system allows,
// and resumed once wired. Whatever the body touches must be owned by the body itself (shared
// pointers it captured): a thread that does not end in time is abandoned, not killed, and
// goes on using that memory until it returns.
class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // Joins a thread that has returned; one that never ran is let go without running the body;
  // one still running is abandoned (detached).
  ~WorkerThread();

  // Starts the thread held before its body. False when no thread could be made.
  [[nodiscard]] bool Create(std::function<void()> body);
  void Resume();
  // Waits up to timeoutMs for the body to return; true when it has.
  [[nodiscard]] bool Join(std::uint32_t timeoutMs);
  [[nodiscard]] bool Created() const { return thread_.joinable(); }
  // Whether the last request for a real-time priority was granted (false without the right).
  [[nodiscard]] bool RealTime() const { return realTime_; }

 private:
  struct Gate;
  std::shared_ptr<Gate> gate_;
  std::thread thread_;
  bool realTime_ = false;
};

// Gives the calling thread the workers' real-time priority where the system allows; false
// without the right.
bool RaiseThisThreadToRealTime();

// Names the calling thread (at most 15 characters are kept), for `top -H`, perf and debuggers.
void NameThisThread(const char* name);

}  // namespace tw
