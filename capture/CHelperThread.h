#pragma once

#include <memory>

#include "capture/ConsumerThread.h"
#include "core/CaptureChannels.h"
#include "core/FrameLink.h"
#include "core/Notifier.h"
#include "display/NameCache.h"

namespace tw {

// The consumer of the helper ring: learns host names from the DNS answers that reach this
// machine. Owns the passive name cache, which goes with the object (once its thread has
// returned; an abandoned thread keeps it until it does).
class CHelperThread final : public ConsumerThread {
 public:
  struct Wiring {
    std::shared_ptr<CaptureChannels> channels;
    std::shared_ptr<FrameLink> frame;
    std::shared_ptr<Notifier> notifier;  // the cache's allocation failures
  };
  // Builds the consumer and its empty cache; before Resume().
  void Wire(Wiring wiring);

  // The cache for the information texts' look-ups; expires with this object. While the rings
  // are in step a look-up first waits (a second at most) until this thread has read every
  // record before the display thread's, so that it knows the names of the answers among them.
  [[nodiscard]] std::weak_ptr<const NameCache> Names() const { return cache_; }

 private:
  class Core;
  std::shared_ptr<Notifier> notifier_;  // the cache reports through it: declared first
  std::shared_ptr<NameCache> cache_;
};

}  // namespace tw
