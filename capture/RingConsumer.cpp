#include "capture/RingConsumer.h"

#include "core/WorkerThread.h"

namespace tw {

void RingConsumer::Run() {
  const ConsumerChannel& c = channel_;
  NameThisThread(c.threadName);
  // Whoever paces itself to the consumers sleeps until one of them may have become idle, and
  // a live hand-over waiting for room until the ring has some.
  const auto ring = [&c] {
    if (!c.owner) return;
    c.owner->consumersChanged->Notify();
    c.owner->consumerProgress.Set();
  };
  consumerIndex_.store(FirstIndex() % kRingSlots, std::memory_order_release);
  c.running->exchange(1);
  for (;;) {
    const int woken = c.extra != nullptr ? WaitAny({c.stop, c.data, c.extra}, kInfinite)
                                         : WaitAny({c.stop, c.data}, kInfinite);
    switch (woken) {
      case 0:
        OnStop();
        c.exited->Set();
        c.running->exchange(0);
        ring();
        return;
      case 1: {
        c.feed->exchange(0);
        const BatchResult result = ProcessBatch();
        c.data->Reset();
        c.feed->exchange(1);
        if (result == BatchResult::Failed) {
          OnBatchFailed();
          c.running->exchange(0);
          ring();
          return;
        }
        // A batch copied in after the last look, whose signal the reset above may have eaten.
        // Set again rather than drained here, so that a stop keeps its precedence.
        if (!CaughtUp()) c.data->Set();
        // A source that hands batches over while the consumer is busy can keep the data event
        // set for good; an extra request (the archive's flush) waits one batch, not for ever.
        if (c.extra != nullptr && c.extra->IsSet() && !c.stop->IsSet()) RunExtra();
        ring();
        break;
      }
      case 2:
        RunExtra();
        ring();
        break;
      default:
        OnWaitFailed();
        c.running->exchange(0);
        ring();
        return;
    }
  }
}

void RingConsumer::RunExtra() {
  channel_.feed->exchange(0);
  OnExtra();
  channel_.feed->exchange(1);
}

RingConsumer::BatchResult RingConsumer::DrainRing() {
  std::uint32_t sinceProgress = 0;
  for (std::uint32_t index = ConsumerIndex(); index != ProducerIndex(); index = ConsumerIndex()) {
    switch (ProcessSlot(channel_.ring->Slot(index))) {
      case SlotAction::Next:
        consumerIndex_.store(NextRingIndex(index), std::memory_order_release);
        // A producer waiting for room goes on while this batch is still being read, instead
        // of the two taking turns with a ring's worth each.
        if (++sinceProgress == kProgressStride && channel_.owner) {
          sinceProgress = 0;
          channel_.owner->consumerProgress.Set();
        }
        break;
      case SlotAction::EndBatch:
        return BatchResult::Done;
      case SlotAction::FailBatch:
        return BatchResult::Failed;
    }
  }
  return BatchResult::Done;
}

std::uint32_t RingConsumer::SkipToProducer() {
  const std::uint32_t producer = ProducerIndex();
  const std::uint32_t skipped = RingDistance(ConsumerIndex(), producer);
  consumerIndex_.store(producer, std::memory_order_release);
  return skipped;
}

}  // namespace tw
