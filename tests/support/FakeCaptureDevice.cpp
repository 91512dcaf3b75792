/*
 * Implements the scripted device: QueueRead takes the next step from script_ and may add a Read
 * entry to reads_; the test then completes, fails or cancels pending entries; GetReadResult hands
 * a finished entry to the caller and removes it. All state sits under mutex_, and each change is
 * followed by notify_all on changed_ so that the Wait helpers re-check their conditions.
 * Completion events are set, and the log hook is called, only after the lock is released, so code
 * woken by them can call back into the device without blocking on mutex_.
 */
#include "support/FakeCaptureDevice.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tw::test {

void FakeCaptureDevice::Script(const Step& step, std::size_t count) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < count; ++i) script_.push_back(step);
}

// Scans in queueing order, so the first match is the oldest; callers must already hold mutex_.
FakeCaptureDevice::Read* FakeCaptureDevice::Oldest(Read::State state) {
  for (Read& r : reads_)
    if (r.state == state) return &r;
  return nullptr;
}

bool FakeCaptureDevice::Complete(const std::vector<std::byte>& bytes,
                                 std::optional<std::uint32_t> reported) {
  Event* completion = nullptr;
  {
    std::lock_guard lock(mutex_);
    Read* r = Oldest(Read::State::Pending);
    if (r == nullptr) return false;
    // A reply longer than the buffer is cut: 100 bytes into a 64-byte request copies 64, and
    // without `reported` GetReadResult then reports 64.
    const std::size_t n = std::min<std::size_t>(bytes.size(), r->request->capacity);
    if (n != 0) std::memcpy(r->request->buffer, bytes.data(), n);
    r->state = Read::State::Done;
    r->ok = true;
    r->bytes = reported.value_or(static_cast<std::uint32_t>(n));
    // The event pointer is read under the lock and set after it, so a thread woken by the event
    // finds the read already Done.
    completion = r->request->completion;
  }
  changed_.notify_all();
  Log("read finished");
  completion->Set();
  return true;
}

bool FakeCaptureDevice::CompleteWithError() {
  Event* completion = nullptr;
  {
    std::lock_guard lock(mutex_);
    Read* r = Oldest(Read::State::Pending);
    if (r == nullptr) return false;
    r->state = Read::State::Done;
    // ok stays false, so fetching this result returns false and reports 0 bytes.
    r->ok = false;
    completion = r->request->completion;
  }
  changed_.notify_all();
  Log("read finished");
  completion->Set();
  return true;
}

void FakeCaptureDevice::HoldCancelledReads(bool hold) {
  std::lock_guard lock(mutex_);
  holdCancelled_ = hold;
}

// Finishes each read that CancelAll left Cancelled while holding was on, and returns how many; 0
// when none was held.
std::size_t FakeCaptureDevice::ReleaseCancelled() {
  std::vector<Event*> finished;
  {
    std::lock_guard lock(mutex_);
    for (Read& r : reads_) {
      if (r.state != Read::State::Cancelled) continue;
      r.state = Read::State::Done;
      r.ok = false;
      finished.push_back(r.request->completion);
    }
  }
  changed_.notify_all();
  for (Event* e : finished) {
    Log("read finished");
    e->Set();
  }
  return finished.size();
}

// wait_for with a predicate checks the condition under mutex_ after each notify, so the lambdas
// below may read private counters directly; false means the timeout passed with the condition
// still false.
bool FakeCaptureDevice::Wait(std::uint32_t timeoutMs, const std::function<bool()>& condition) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), condition);
}

bool FakeCaptureDevice::WaitForQueueCalls(std::size_t n, std::uint32_t timeoutMs) {
  return Wait(timeoutMs, [&] { return queueCalls_ >= n; });
}

bool FakeCaptureDevice::WaitForPending(std::size_t n, std::uint32_t timeoutMs) {
  return Wait(timeoutMs, [&] {
    return std::count_if(reads_.begin(), reads_.end(), [](const Read& r) {
             return r.state == Read::State::Pending;
           }) >= static_cast<std::ptrdiff_t>(n);
  });
}

bool FakeCaptureDevice::WaitForCancel(std::uint32_t timeoutMs) {
  return Wait(timeoutMs, [&] { return cancelCalls_ > 0; });
}

bool FakeCaptureDevice::WaitForResultFetches(std::size_t n, std::uint32_t timeoutMs) {
  return Wait(timeoutMs, [&] { return fetches_ >= n; });
}

std::size_t FakeCaptureDevice::QueueCalls() {
  std::lock_guard lock(mutex_);
  return queueCalls_;
}

std::size_t FakeCaptureDevice::PendingReads() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      reads_.begin(), reads_.end(), [](const Read& r) { return r.state == Read::State::Pending; }));
}

std::size_t FakeCaptureDevice::CancelCalls() {
  std::lock_guard lock(mutex_);
  return cancelCalls_;
}

std::size_t FakeCaptureDevice::ReadsInFlight() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      reads_.begin(), reads_.end(), [](const Read& r) { return r.state != Read::State::Done; }));
}

void FakeCaptureDevice::OnEvent(std::function<void(const std::string&)> log) {
  std::lock_guard lock(mutex_);
  log_ = std::move(log);
}

// Copies the hook under the lock and calls the copy outside it, so the hook may call the device
// while OnEvent replaces it.
void FakeCaptureDevice::Log(const std::string& what) {
  std::function<void(const std::string&)> log;
  {
    std::lock_guard lock(mutex_);
    log = log_;
  }
  if (log) log(what);
}

// Lifecycle and blocking calls do nothing and report success.
bool FakeCaptureDevice::Open() {
  return true;
}
void FakeCaptureDevice::Close() {}
bool FakeCaptureDevice::SetBlockingTable(std::span<const std::byte>) {
  return true;
}
bool FakeCaptureDevice::StopBlocking() {
  return true;
}
bool FakeCaptureDevice::StartCapture() {
  return true;
}
bool FakeCaptureDevice::StopCapture() {
  return true;
}

QueueResult FakeCaptureDevice::QueueRead(ReadRequest& request) {
  Step step;
  {
    std::lock_guard lock(mutex_);
    // Counted before the script is read, so a FailToQueue step still counts as a call.
    ++queueCalls_;
    // A request queued again forgets its earlier, unfetched result.
    std::erase_if(reads_, [&](const Read& r) {
      return r.request == &request && r.state == Read::State::Done;
    });
    // With an empty script the default Step remains, whose kind is Pending.
    if (!script_.empty()) {
      step = std::move(script_.front());
      script_.pop_front();
    }
    switch (step.kind) {
      case Step::Kind::FailToQueue:
        break;
      case Step::Kind::Pending:
        reads_.push_back({&request});
        break;
      case Step::Kind::CompleteAtOnce: {
        // Cut to capacity as in Complete; the entry is Done at once so GetReadResult can fetch it.
        const std::size_t n = std::min<std::size_t>(step.bytes.size(), request.capacity);
        if (n != 0) std::memcpy(request.buffer, step.bytes.data(), n);
        reads_.push_back({&request, Read::State::Done, true, static_cast<std::uint32_t>(n)});
        break;
      }
    }
  }
  changed_.notify_all();
  // FailToQueue adds no entry, so nothing later finishes it or sets its event.
  switch (step.kind) {
    case Step::Kind::FailToQueue:
      return QueueResult::Failed;
    case Step::Kind::Pending:
      return QueueResult::Pending;
    case Step::Kind::CompleteAtOnce:
      break;
  }
  request.completion->Set();
  return QueueResult::CompletedAtOnce;
}

// Counts every fetch, even one that finds nothing; erasing the entry makes a second fetch for the
// same request return false with bytes unchanged.
bool FakeCaptureDevice::GetReadResult(ReadRequest& request, std::uint32_t& bytes) {
  bool ok = false;
  {
    std::lock_guard lock(mutex_);
    ++fetches_;
    auto it = std::find_if(reads_.begin(), reads_.end(), [&](const Read& r) {
      return r.request == &request && r.state == Read::State::Done;
    });
    if (it != reads_.end()) {
      ok = it->ok;
      bytes = it->bytes;
      reads_.erase(it);
    }
  }
  changed_.notify_all();
  return ok;
}

// Only pending reads change: each becomes Cancelled and stays so while holdCancelled_ is set,
// otherwise it ends as a failed Done read whose event is set. "cancel" is logged before any "read
// finished".
void FakeCaptureDevice::CancelAll() {
  std::vector<Event*> finished;
  {
    std::lock_guard lock(mutex_);
    ++cancelCalls_;
    for (Read& r : reads_) {
      if (r.state != Read::State::Pending) continue;
      r.state = Read::State::Cancelled;
      if (holdCancelled_) continue;
      r.state = Read::State::Done;
      r.ok = false;
      finished.push_back(r.request->completion);
    }
  }
  changed_.notify_all();
  Log("cancel");
  for (Event* e : finished) {
    Log("read finished");
    e->Set();
  }
}

}  // namespace tw::test
