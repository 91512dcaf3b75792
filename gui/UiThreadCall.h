#pragma once

#include <QObject>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace tw {

// Moves calls from worker threads onto the user-interface thread.
//
// Send() queues the call and blocks the worker until the UI thread has run it. At shut-down the
// UI thread stops the workers and waits for them; a worker blocked in Send() at that moment would
// wait for a UI thread that waits for it. Close() breaks that: it marks the link closed and wakes
// every blocked sender, which then returns false; calls still queued are dropped unrun, and later
// Send()s return false at once. A woken sender touches only state it shares by reference count,
// never this object, so the object may be destroyed as soon as Close() has returned and the
// workers are stopped. Queued calls are bound to a QObject owned here, so destroying this object
// discards any that have not run.
//
// Create and Close() on the UI thread. The last owner may be a worker (the engine shares the
// link with its threads); destroyed there, the queued calls' QObject is handed back to the UI
// thread to be deleted. Calls made on the UI thread run at once.
class UiThreadCall {
 public:
  UiThreadCall();
  ~UiThreadCall();
  UiThreadCall(const UiThreadCall&) = delete;
  UiThreadCall& operator=(const UiThreadCall&) = delete;

  // Runs `call` on the UI thread and returns once it has run (true), or once the link is closed
  // (false; the call then does not run, or its end is not awaited if it already runs).
  bool Send(std::function<void()> call);
  // Queues `call` for the UI thread and returns at once; dropped when the link is closed first.
  void Post(std::function<void()> call);
  void Close();
  [[nodiscard]] bool IsClosed() const;
  // Workers now blocked in Send(), for diagnostics and tests.
  [[nodiscard]] int WaitingSenders() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable woken;
    bool closed = false;
    int waiting = 0;
  };
  std::shared_ptr<Shared> shared_;
  QThread* uiThread_;
  QObject* context_;  // lives on the UI thread
};

}  // namespace tw
