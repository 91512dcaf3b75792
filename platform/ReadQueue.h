#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "core/CaptureDevice.h"
#include "core/ConsumerPacing.h"

namespace tw {

// Answers whether every consumer that accepts data has taken every record handed to it so far
// (for the engine: each feeding consumer's index has caught up with its ring's producer index).
// A device asks it only after the reader has re-queued the last completed read, that is after
// the records were copied into the rings, so a batch never reaches a consumer that is still
// busy with the last one. With its signal the device sleeps until a consumer rings; a bare
// test is asked again every few tens of microseconds.
using ConsumersIdle = ConsumerPacing;

// The overlapped reads of a device: the caller queues requests, the device's own thread takes
// them one at a time, fills the buffer and completes it. Buffers are written only by the thread
// that took the request, never under the lock.
class ReadQueue {
 public:
  ReadQueue();
  ReadQueue(const ReadQueue&) = delete;
  ReadQueue& operator=(const ReadQueue&) = delete;

  // Caller's side.
  [[nodiscard]] QueueResult Queue(ReadRequest& request);
  [[nodiscard]] bool Result(const ReadRequest& request, std::uint32_t& bytes);
  // Fails every queued read at once and the one being filled as soon as its filler looks.
  void CancelAll();

  // Filler's side. Take waits up to `wait` for a queued request; nullptr when none came or
  // Interrupt was called.
  [[nodiscard]] ReadRequest* Take(std::chrono::microseconds wait);
  void Complete(ReadRequest& request, std::uint32_t bytes);
  // Fails the request: it was cancelled while being filled.
  void Fail(ReadRequest& request);
  // Puts an untouched request back at the head of the queue.
  void GiveBack(ReadRequest& request);
  // True when CancelAll was called while this request was being filled.
  [[nodiscard]] bool Cancelled(const ReadRequest& request) const {
    return cancelTarget_.load(std::memory_order_acquire) == &request;
  }
  // Ends every wait of Take and WaitReadyToComplete (for stopping the filler).
  void Interrupt();
  void ClearInterrupt();

  void SetConsumersIdle(ConsumersIdle idle);
  // Whether the pacing lets batches be handed over while consumers are busy (it has a room test).
  [[nodiscard]] bool PacedByRoom() const;
  // Waits until the caller has re-queued every read completed with records (it has taken them)
  // and, when set, the pacing is ready for the hand-over. False when interrupted or cancelled
  // (CancelAll) first.
  [[nodiscard]] bool WaitReadyToComplete(const ReadRequest* filling,
                                         const Handover& handover = Handover::Drained());
  // The same without waiting.
  [[nodiscard]] bool ReadyToComplete(const Handover& handover = Handover::Drained());
  // Reads completed with records that the caller has not re-queued yet.
  [[nodiscard]] std::size_t Outstanding() const;

 private:
  struct Done {
    const ReadRequest* request;
    std::uint32_t bytes;
    bool ok;
  };
  void Finish(ReadRequest& request, std::uint32_t bytes, bool ok);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ReadRequest*> queued_;
  std::vector<Done> done_;
  ReadRequest* filling_ = nullptr;
  bool interrupted_ = false;
  std::uint64_t cancels_ = 0;
  std::atomic<const ReadRequest*> cancelTarget_{nullptr};
  ConsumersIdle idle_;
};

}  // namespace tw
