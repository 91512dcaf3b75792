/*
 * Send and Post wrap a call in a lambda queued to context_ on the UI thread. The lambdas and
 * blocked senders hold Shared by shared_ptr, so its mutex, flag and count outlive this object.
 * Close sets closed under the mutex and wakes every sender; each queued lambda checks closed
 * before running.
 */
#include "gui/UiThreadCall.h"

#include <QMetaObject>
#include <QThread>

namespace tw {

UiThreadCall::UiThreadCall()
    : shared_(std::make_shared<Shared>()),
      uiThread_(QThread::currentThread()),
      context_(new QObject) {}

UiThreadCall::~UiThreadCall() {
  Close();
  // A direct delete only on the object's own thread; elsewhere deleteLater leaves the deletion to
  // the UI thread's loop.
  if (QThread::currentThread() == uiThread_) {
    delete context_;
  } else {
    context_->deleteLater();
  }
}

bool UiThreadCall::Send(std::function<void()> call) {
  // Queuing and waiting here would block the very loop that must run the call.
  if (QThread::currentThread() == uiThread_) {
    if (IsClosed()) return false;
    call();
    return true;
  }
  std::shared_ptr<Shared> shared = shared_;
  // A flag per call, because all senders share one condition variable and must tell their own
  // completion apart.
  auto done = std::make_shared<bool>(false);  // guarded by shared->mutex
  {
    std::lock_guard lock(shared->mutex);
    if (shared->closed) return false;
  }
  QMetaObject::invokeMethod(
      context_,
      [shared, done, call = std::move(call)] {
        {
          std::lock_guard lock(shared->mutex);
          if (shared->closed) return;
        }
        call();
        {
          std::lock_guard lock(shared->mutex);
          *done = true;
        }
        shared->woken.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(shared->mutex);
  ++shared->waiting;
  // Closed also ends the wait, even while the call is still running on the UI thread.
  shared->woken.wait(lock, [&] { return *done || shared->closed; });
  --shared->waiting;
  // Can be true though the link closed meanwhile, when the call finished first.
  return *done;
}

void UiThreadCall::Post(std::function<void()> call) {
  if (IsClosed()) return;
  std::shared_ptr<Shared> shared = shared_;
  QMetaObject::invokeMethod(
      context_,
      [shared, call = std::move(call)] {
        {
          std::lock_guard lock(shared->mutex);
          if (shared->closed) return;
        }
        call();
      },
      Qt::QueuedConnection);
}

void UiThreadCall::Close() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  shared_->woken.notify_all();
}

int UiThreadCall::WaitingSenders() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waiting;
}

bool UiThreadCall::IsClosed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->closed;
}

}  // namespace tw
