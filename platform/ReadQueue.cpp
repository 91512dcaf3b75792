/*
 * Carries read requests from callers to one filling thread and keeps each request's outcome. Queue
 * puts a request on queued_, Take moves the front one to the filler as filling_, and Complete,
 * Fail or GiveBack end it: each ending adds a Done entry that Result reads and sets the request's
 * completion. CancelAll and Interrupt end every wait. The consumers-idle hook lets the filler hold
 * back a completion until consumers have caught up. All state is guarded by mutex_ except
 * cancelTarget_, which is atomic.
 */
#include "platform/ReadQueue.h"

#include <algorithm>
#include <thread>

namespace tw {
namespace {

// How long the filler sleeps between two looks at busy consumers that have no signal.
constexpr auto kIdlePollInterval = std::chrono::microseconds(50);

}  // namespace

ReadQueue::ReadQueue() {
  done_.reserve(16);
}

QueueResult ReadQueue::Queue(ReadRequest& request) {
  if (request.buffer == nullptr || request.completion == nullptr) return QueueResult::Failed;
  {
    std::lock_guard lock(mutex_);
    // A request queued again loses its old entry, so Result stops reporting the earlier read once
    // the request is back in the queue.
    done_.erase(std::remove_if(done_.begin(), done_.end(),
                               [&](const Done& d) { return d.request == &request; }),
                done_.end());
    queued_.push_back(&request);
  }
  changed_.notify_all();
  return QueueResult::Pending;
}

bool ReadQueue::Result(const ReadRequest& request, std::uint32_t& bytes) {
  // The entry stays until the request is queued again: until then its records are the reader's.
  std::lock_guard lock(mutex_);
  auto it = std::find_if(done_.begin(), done_.end(),
                         [&](const Done& d) { return d.request == &request; });
  if (it == done_.end() || !it->ok) return false;
  bytes = it->bytes;
  return true;
}

void ReadQueue::CancelAll() {
  std::deque<ReadRequest*> cancelled;
  std::shared_ptr<ConsumerSignal> signal;
  {
    std::lock_guard lock(mutex_);
    ++cancels_;
    cancelled.swap(queued_);
    // Each cancelled request gets a failed entry, so Result returns false for it.
    for (ReadRequest* r : cancelled) done_.push_back({r, 0, false});
    // The request the filler holds is not ended here; it is marked, and it ends when the filler
    // gives it back or finishes it.
    if (filling_ != nullptr) cancelTarget_.store(filling_, std::memory_order_release);
    signal = idle_.signal;
  }
  // Completions are set after the lock is released, so a waiter woken by Set can call Result
  // without blocking on mutex_.
  for (ReadRequest* r : cancelled) r->completion->Set();
  changed_.notify_all();
  if (signal) signal->Notify();  // ends a wait for the consumers
}

ReadRequest* ReadQueue::Take(std::chrono::microseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return interrupted_ || !queued_.empty(); });
  // On timeout or interrupt the filler gets nothing and must not touch filling_.
  if (interrupted_ || queued_.empty()) return nullptr;
  filling_ = queued_.front();
  queued_.pop_front();
  // Clears a mark left by an earlier cancel, so the newly taken request does not look cancelled.
  cancelTarget_.store(nullptr, std::memory_order_release);
  return filling_;
}

void ReadQueue::Finish(ReadRequest& request, std::uint32_t bytes, bool ok) {
  {
    std::lock_guard lock(mutex_);
    // The pointer is cleared only when it matches, so finishing another request leaves the current
    // one in place.
    if (filling_ == &request) filling_ = nullptr;
    done_.push_back({&request, bytes, ok});
  }
  request.completion->Set();
}

void ReadQueue::Complete(ReadRequest& request, std::uint32_t bytes) {
  Finish(request, bytes, true);
}

void ReadQueue::Fail(ReadRequest& request) {
  Finish(request, 0, false);
}

void ReadQueue::GiveBack(ReadRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (filling_ == &request) filling_ = nullptr;
    if (Cancelled(request)) {
      done_.push_back({&request, 0, false});
    } else {
      // Put back at the front so it is taken next, keeping queue order; no completion is set
      // because the read is still pending.
      queued_.push_front(&request);
      return;
    }
  }
  request.completion->Set();
}

void ReadQueue::Interrupt() {
  std::shared_ptr<ConsumerSignal> signal;
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    signal = idle_.signal;
  }
  changed_.notify_all();
  if (signal) signal->Notify();
}

void ReadQueue::ClearInterrupt() {
  std::lock_guard lock(mutex_);
  interrupted_ = false;
}

void ReadQueue::SetConsumersIdle(ConsumersIdle idle) {
  std::lock_guard lock(mutex_);
  idle_ = std::move(idle);
}

bool ReadQueue::PacedByRoom() const {
  std::lock_guard lock(mutex_);
  return idle_ && idle_.room;
}

bool ReadQueue::ReadyToComplete(const Handover& handover) {
  ConsumersIdle idle;
  {
    std::lock_guard lock(mutex_);
    // Any successful entry still held means earlier records have not been handed over yet.
    if (std::any_of(done_.begin(), done_.end(), [](const Done& d) { return d.ok; })) return false;
    idle = idle_;
  }
  // With no hook installed, completing is always allowed once no successful entry remains.
  return !idle || idle.Ready(handover);
}

std::size_t ReadQueue::Outstanding() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(done_.begin(), done_.end(), [](const Done& d) { return d.ok; }));
}

bool ReadQueue::WaitReadyToComplete(const ReadRequest* filling, const Handover& handover) {
  ConsumersIdle idle;
  std::uint64_t cancelsAtStart = 0;
  // Any CancelAll ends the wait: the reader is shutting down, and the consumers behind the hook
  // may be gone next.
  auto cancelled = [&] {
    // A cancel of any request counts, because cancels_ is compared with its value when the wait
    // began.
    return (filling != nullptr && Cancelled(*filling)) || cancels_ != cancelsAtStart;
  };
  {
    std::unique_lock lock(mutex_);
    cancelsAtStart = cancels_;
    changed_.wait(lock, [&] {
      return interrupted_ || cancelled() ||
             std::none_of(done_.begin(), done_.end(), [](const Done& d) { return d.ok; });
    });
    if (interrupted_ || cancelled()) return false;
    idle = idle_;
  }
  if (!idle) return true;
  for (;;) {
    // Taken before looking, so that a consumer (or Interrupt, CancelAll) ringing after the look
    // ends the sleep below.
    const std::uint64_t seen = idle.signal ? idle.signal->Generation() : 0;
    {
      std::lock_guard lock(mutex_);
      if (interrupted_ || cancelled()) return false;
    }
    if (idle.Ready(handover)) return true;
    // With a signal the loop sleeps until its generation moves past the one taken above; without
    // one it polls every 50 µs.
    if (idle.signal)
      idle.signal->WaitPast(seen);
    else
      std::this_thread::sleep_for(kIdlePollInterval);
  }
}

}  // namespace tw
