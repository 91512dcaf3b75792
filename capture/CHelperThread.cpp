#include "capture/CHelperThread.h"

#include <utility>

#include "display/DnsAnswerParser.h"

namespace tw {

class CHelperThread::Core final : public RingConsumer {
 public:
  Core(Wiring wiring, std::shared_ptr<NameCache> cache)
      : RingConsumer(ChannelOf(wiring.channels, tw::Consumer::Helper)),
        w_(std::move(wiring)),
        cache_(std::move(cache)) {}

 protected:
  SlotAction ProcessSlot(RingSlot slot) override {
    CaptureRecord record;
    if (CaptureRecord::View(slot, record)) (void)LearnNames(record, *cache_);
    return SlotAction::Next;
  }
  // A failed wait ends the thread without a message.

 private:
  Wiring w_;
  std::shared_ptr<NameCache> cache_;
};

void CHelperThread::Wire(Wiring wiring) {
  notifier_ = wiring.notifier;
  cache_ = std::make_shared<NameCache>(*notifier_);
  SetConsumer(std::make_shared<Core>(std::move(wiring), cache_));
}

}  // namespace tw
