#include "capture/CHelperThread.h"

#include <chrono>
#include <thread>
#include <utility>

#include "display/DnsAnswerParser.h"

namespace tw {

namespace {

using namespace std::chrono_literals;

// The passive name cache as the display thread asks it: a look-up first lets the helper read
// every record before the display's, so the answer that named a host comes before the
// connection to it, however the two records were batched.
class HelperNameCache final : public NameCache {
 public:
  HelperNameCache(Notifier& notifier, std::shared_ptr<CaptureChannels> channels)
      : NameCache(notifier), channels_(std::move(channels)) {}

  bool LookUpName(std::uint32_t address, char* buffer, std::size_t size) const override {
    WaitForHelper();
    return NameCache::LookUpName(address, buffer, size);
  }
  bool LookUpName6(const Ipv6Address& address, char* buffer, std::size_t size) const override {
    WaitForHelper();
    return NameCache::LookUpName6(address, buffer, size);
  }

 private:
  void WaitForHelper() const {
    const CaptureChannels& c = *channels_;
    if (c.ringsInStep.load() == 0) return;
    const std::uint64_t at = c.displayAt.load(std::memory_order_acquire);
    if (c.helperRead.load(std::memory_order_acquire) >= at) return;
    // The helper reads headers only, except of DNS answers: it is rarely far behind. One that
    // stopped or stalls costs a look-up its name, never the display thread for good.
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    for (int tries = 0; c.helperRead.load(std::memory_order_acquire) < at; ++tries) {
      if (c.helperRunning.load() == 0 || std::chrono::steady_clock::now() > deadline) return;
      if (tries < 64)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(50us);
    }
  }

  std::shared_ptr<CaptureChannels> channels_;
};

}  // namespace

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
    w_.channels->helperRead.store(++read_, std::memory_order_release);
    return SlotAction::Next;
  }
  // A failed wait ends the thread without a message.

 private:
  Wiring w_;
  std::shared_ptr<NameCache> cache_;
  std::uint64_t read_ = 0;
};

void CHelperThread::Wire(Wiring wiring) {
  notifier_ = wiring.notifier;
  cache_ = std::make_shared<HelperNameCache>(*notifier_, wiring.channels);
  SetConsumer(std::make_shared<Core>(std::move(wiring), cache_));
}

}  // namespace tw
