/*
 * Carries engine messages to the thread that plays the user interface through a shared Queue. Post
 * appends a message and returns, while Send appends one and blocks until Pump marks it done or
 * Close is called. Pump waits for work, Wake or a time-out, then runs queued messages one at a
 * time with the lock released. A packet-line send may instead run its handler on the sender's own
 * thread, when the pumping thread is parked and the queue is empty. The named wrappers each route
 * to one FrameHandlers member and do nothing when that member is unset.
 */
#include "core/DirectFrameLink.h"

#include <chrono>
#include <utility>

namespace tw {

DirectFrameLink::DirectFrameLink() : queue_(std::make_shared<Queue>()) {}

void DirectFrameLink::Send(std::function<void(FrameHandlers&)> run, Runner runner) {
  // The local copy keeps the Queue alive for this sender even while it waits.
  const std::shared_ptr<Queue> q = queue_;
  std::unique_lock lock(q->mutex);
  // After Close a send returns at once without running its handler.
  if (q->closed) return;
  // Nothing queued ahead of it and nobody else in the user interface's place: the pumping
  // thread cannot leave Pump until this handler has returned, so the link outlives it.
  if (runner == Runner::SenderWhenParked && q->listSendsOnSender && q->parked &&
      !q->senderRunning && q->messages.empty()) {
    // Setting this under the lock makes a Pump that wakes meanwhile wait until this handler
    // returns.
    q->senderRunning = true;
    lock.unlock();
    run(handlers_);
    lock.lock();
    q->senderRunning = false;
    q->changed.notify_all();
    return;
  }
  auto message = std::make_shared<Message>();
  message->run = std::move(run);
  // Only messages marked as sent make Pump notify, since only their senders wait.
  message->sent = true;
  q->messages.push_back(message);
  ++q->waiting;
  q->changed.notify_all();
  // Close clears the queue, so a message still waiting here when the link closes never runs.
  q->changed.wait(lock, [&] { return message->done || q->closed; });
  --q->waiting;
}

void DirectFrameLink::Post(std::function<void(FrameHandlers&)> run) {
  auto message = std::make_shared<Message>();
  message->run = std::move(run);
  std::lock_guard lock(queue_->mutex);
  if (queue_->closed) return;
  queue_->messages.push_back(std::move(message));
  queue_->changed.notify_all();
}

int DirectFrameLink::Pump(std::uint32_t timeoutMs) {
  Queue& q = *queue_;
  int ran = 0;
  std::unique_lock lock(q.mutex);
  // A time-out of 0, as PumpAll uses, skips the wait and runs only what is already queued.
  if (timeoutMs > 0) {
    q.parked = true;
    q.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return !q.messages.empty() || q.closed || q.woken; });
    q.parked = false;
    // Clearing woken makes each Wake end at most one wait.
    q.woken = false;
    // A sender running its handler in this thread's place finishes before this thread goes
    // on, so that the two never touch the user interface's state at once.
    q.changed.wait(lock, [&] { return !q.senderRunning; });
  }
  while (!q.messages.empty() && !q.closed) {
    std::shared_ptr<Message> message = std::move(q.messages.front());
    q.messages.pop_front();
    // The lock is released while the handler runs, so a handler can Post or senders can queue
    // without deadlock.
    lock.unlock();
    message->run(handlers_);
    ++ran;
    lock.lock();
    message->done = true;
    if (message->sent) q.changed.notify_all();
  }
  return ran;
}

void DirectFrameLink::Wake() {
  std::lock_guard lock(queue_->mutex);
  queue_->woken = true;
  queue_->changed.notify_all();
}

void DirectFrameLink::Close() {
  std::lock_guard lock(queue_->mutex);
  queue_->closed = true;
  queue_->messages.clear();
  queue_->changed.notify_all();
}

int DirectFrameLink::WaitingSenders() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->waiting;
}

bool DirectFrameLink::PumpWaits() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->parked;
}

void DirectFrameLink::SendListPacket() {
  Send(
      [](FrameHandlers& h) {
        if (h.listPacket) h.listPacket();
      },
      Runner::SenderWhenParked);
}

void DirectFrameLink::PostSkippedPackets(std::uint32_t count) {
  Post([count](FrameHandlers& h) {
    if (h.skippedPackets) h.skippedPackets(count);
  });
}

void DirectFrameLink::PostSessionLines() {
  Post([](FrameHandlers& h) {
    if (h.sessionLines) h.sessionLines();
  });
}

void DirectFrameLink::SendRecordingEnded() {
  Send([](FrameHandlers& h) {
    if (h.recordingEnded) h.recordingEnded();
  });
}

void DirectFrameLink::PostShowWizard() {
  Post([](FrameHandlers& h) {
    if (h.showWizard) h.showWizard();
  });
}

void DirectFrameLink::PostDetailUpdate(std::unique_ptr<DetailUpdate> update) {
  // The unique_ptr is wrapped in a shared_ptr because std::function needs a copyable callable.
  auto holder = std::make_shared<std::unique_ptr<DetailUpdate>>(std::move(update));
  Post([holder](FrameHandlers& h) {
    if (h.detailUpdate) h.detailUpdate(std::move(*holder));
  });
}

void DirectFrameLink::PostDetailSkipped(std::uint32_t count) {
  Post([count](FrameHandlers& h) {
    if (h.detailSkipped) h.detailSkipped(count);
  });
}

}  // namespace tw
