#include "capture/RingConsumer.h"

namespace tw {

void RingConsumer::Run() {
  const ConsumerChannel& c = channel_;
  consumerIndex_ = 0;
  c.running->exchange(1);
  for (;;) {
    const int woken = c.extra != nullptr ? WaitAny({c.stop, c.data, c.extra}, kInfinite)
                                         : WaitAny({c.stop, c.data}, kInfinite);
    switch (woken) {
      case 0:
        OnStop();
        c.exited->Set();
        c.running->exchange(0);
        return;
      case 1: {
        c.feed->exchange(0);
        const BatchResult result = ProcessBatch();
        c.data->Reset();
        c.feed->exchange(1);
        if (result == BatchResult::Failed) {
          OnBatchFailed();
          c.running->exchange(0);
          return;
        }
        break;
      }
      case 2:
        c.feed->exchange(0);
        OnExtra();
        c.feed->exchange(1);
        break;
      default:
        OnWaitFailed();
        c.running->exchange(0);
        return;
    }
  }
}

RingConsumer::BatchResult RingConsumer::DrainRing() {
  while (consumerIndex_ != ProducerIndex()) {
    switch (ProcessSlot(channel_.ring->Slot(consumerIndex_))) {
      case SlotAction::Next:
        consumerIndex_ = NextRingIndex(consumerIndex_);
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
  const std::uint32_t skipped = RingDistance(consumerIndex_, producer);
  consumerIndex_ = producer;
  return skipped;
}

}  // namespace tw
