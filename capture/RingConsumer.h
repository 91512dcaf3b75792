#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "core/CaptureChannels.h"
#include "core/CaptureRing.h"

namespace tw {

// The hand-off every ring consumer (display, helper, archive) follows:
//  - at start the consumer index is 0 and the running flag 1;
//  - wait without limit for stop, data or the extra event, in that order of precedence;
//  - data: feed 0, process the slots up to the producer index (read afresh before every slot),
//    reset the data event, feed 1; a batch that failed ends the loop without `exited`; records
//    that came after the last look at the producer index set the data event again, so that a
//    source handing batches over while the consumer is busy never leaves them unread;
//  - extra: feed 0, OnExtra(), feed 1; also right after a batch when it is set by then;
//  - stop: OnStop(), set `exited`, running 0;
//  - a failed wait: OnWaitFailed(), running 0, `exited` stays unset.
// A consumer derives from this class, supplies ProcessSlot (or a whole ProcessBatch) and the
// hooks it needs, and calls Run() on its own thread.
class RingConsumer {
 public:
  // Records read between two rings of the channels' consumerProgress inside one batch.
  static constexpr std::uint32_t kProgressStride = 64;
  // The most records a consumer handles under a lock it takes once for the run, so that the
  // user interface waiting for that lock gets it soon.
  static constexpr std::uint32_t kHeldRecords = 64;

  explicit RingConsumer(ConsumerChannel channel) : channel_(std::move(channel)) {}
  virtual ~RingConsumer() = default;
  RingConsumer(const RingConsumer&) = delete;
  RingConsumer& operator=(const RingConsumer&) = delete;

  // Runs the loop until stopped, a failed wait or a failed batch.
  void Run();

  // Any thread: whether the consumer has read every slot up to the producer index, so a
  // source that paces itself to its consumers knows when the next batch can be taken.
  [[nodiscard]] bool CaughtUp() const { return Backlog() == 0; }
  // Any thread: the records handed to the consumer that it has not read yet (none while it
  // leaves them unread on purpose).
  // Any thread: whether it leaves its records unread on purpose for now (SetParked).
  [[nodiscard]] bool Parked() const { return parked_.load(std::memory_order_acquire); }
  [[nodiscard]] std::uint32_t Backlog() const {
    if (parked_.load(std::memory_order_acquire)) return 0;
    return RingDistance(consumerIndex_.load(std::memory_order_acquire),
                        channel_.ring->ProducerIndex());
  }

 protected:
  enum class SlotAction {
    Next,       // advance the consumer index and go on
    EndBatch,   // stop here; the consumer index stays where the consumer put it
    FailBatch,  // the batch failed: the loop ends after the data event is reset
  };
  enum class BatchResult { Done, Failed };

  // One slot at the consumer index. The slot stays the ring's: copy at most its 1552 bytes.
  virtual SlotAction ProcessSlot(RingSlot slot) = 0;
  // A whole batch; the default drains the ring through ProcessSlot. Override to decide per
  // batch (e.g. by display mode), calling DrainRing() or not.
  virtual BatchResult ProcessBatch() { return DrainRing(); }
  virtual void OnStop() {}
  virtual void OnWaitFailed() {}
  // After a failed batch, before the running flag is cleared.
  virtual void OnBatchFailed() {}
  virtual void OnExtra() {}
  // Where the consumer index starts when Run begins.
  [[nodiscard]] virtual std::uint32_t FirstIndex() const { return 0; }

  BatchResult DrainRing();
  // Ends a burst: moves the consumer index to the producer index and returns how many slots
  // that passed over (the current one included).
  std::uint32_t SkipToProducer();

  [[nodiscard]] std::uint32_t ConsumerIndex() const {
    return consumerIndex_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint32_t ProducerIndex() const { return channel_.ring->ProducerIndex(); }
  [[nodiscard]] const ConsumerChannel& Channel() const { return channel_; }

  // A consumer that leaves its records unread on purpose until a later batch takes nothing
  // meanwhile: it counts as caught up, so a paced source goes on and wakes it with that batch.
  void SetParked(bool parked) { parked_.store(parked, std::memory_order_release); }

 private:
  void RunExtra();

  ConsumerChannel channel_;
  // Written by the consumer thread only; atomic so that CaughtUp() may be asked elsewhere.
  std::atomic<std::uint32_t> consumerIndex_{0};
  std::atomic<bool> parked_{false};
};

}  // namespace tw
