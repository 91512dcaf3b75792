/*
 * Runs a body on a thread that waits at a shared gate until Resume, so the owner can raise its
 * priority first. The thread keeps its own pointer to the gate and sets the gate's finished event
 * after the body returns. Join and the destructor read that event to tell a finished thread from a
 * running one.
 */
#include "core/WorkerThread.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include "core/Event.h"

namespace tw {

struct WorkerThread::Gate {
  enum class State { Suspended, Resumed, Discarded };
  std::mutex mutex;
  std::condition_variable cv;
  State state = State::Suspended;
  Event finished;
};

namespace {

// The closest to a time-critical thread: round-robin real-time scheduling. Refused without
// CAP_SYS_NICE or an rtprio limit; the thread then keeps its normal priority.
bool AskForRealTime(pthread_t thread) {
  constexpr int kTimeCritical = 15;
  sched_param param{};
  // The wanted priority is clamped into the range the system reports for round-robin scheduling.
  param.sched_priority =
      std::clamp(kTimeCritical, sched_get_priority_min(SCHED_RR), sched_get_priority_max(SCHED_RR));
  return pthread_setschedparam(thread, SCHED_RR, &param) == 0;
}

}  // namespace

bool RaiseThisThreadToRealTime() {
  return AskForRealTime(pthread_self());
}

void NameThisThread(const char* name) {
  char shortName[16] = {};
  // Linux thread names hold 15 characters and a terminator. Longer names are cut, and the zeroed
  // buffer keeps the copy terminated.
  std::strncpy(shortName, name, sizeof shortName - 1);
  (void)pthread_setname_np(pthread_self(), shortName);
}

WorkerThread::~WorkerThread() {
  if (!thread_.joinable()) return;
  bool neverRan = false;
  {
    std::lock_guard lock(gate_->mutex);
    // Only a thread still waiting at the gate is told to leave; once resumed, it cannot be called
    // back.
    if (gate_->state == Gate::State::Suspended) {
      gate_->state = Gate::State::Discarded;
      gate_->cv.notify_all();
      neverRan = true;
    }
  }
  if (neverRan || gate_->finished.IsSet()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool WorkerThread::Create(std::function<void()> body) {
  if (thread_.joinable()) return false;
  auto gate = std::make_shared<Gate>();
  try {
    thread_ = std::thread([gate, body = std::move(body)] {
      {
        std::unique_lock lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->state != Gate::State::Suspended; });
        // A discarded thread returns without running the body and never sets finished.
        if (gate->state == Gate::State::Discarded) return;
      }
      body();
      gate->finished.Set();
    });
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  gate_ = std::move(gate);
  // Asked while the thread still waits at the gate, so the body starts at whatever priority was
  // granted.
  realTime_ = AskForRealTime(thread_.native_handle());
  return true;
}

void WorkerThread::Resume() {
  if (!gate_) return;
  std::lock_guard lock(gate_->mutex);
  if (gate_->state == Gate::State::Suspended) gate_->state = Gate::State::Resumed;
  gate_->cv.notify_all();
}

bool WorkerThread::Join(std::uint32_t timeoutMs) {
  if (!thread_.joinable()) return true;
  if (!gate_->finished.Wait(timeoutMs)) return false;
  thread_.join();
  return true;
}

}  // namespace tw
