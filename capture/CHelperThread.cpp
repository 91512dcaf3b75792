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
    // The answer parser reads an IPv4 header; IPv6 answers wait until it reads theirs.
    if (CaptureRecord::View(slot, record) && record.header.etherType != kEtherIPv6)
      (void)LearnNames(record, *cache_);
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
