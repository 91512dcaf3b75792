#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "capture/ConsumerThread.h"
#include "core/CaptureChannels.h"
#include "core/CaptureRecord.h"
#include "core/Clock.h"
#include "core/FrameLink.h"
#include "core/Notifier.h"
#include "core/SettingsStore.h"
#include "display/DisplayMode.h"

namespace tw {

class RuleSet;
class SessionTable;

// What the frame shares with the display thread besides the channels: the process-wide display
// mode, whether the detail viewer is open, the two flags that pause making sessions (written on
// the user-interface thread) and the scratch slot the sent packet messages announce. The
// display thread is the only writer of the slot; it is read by the handler of the message
// while the thread waits for it.
struct DisplayShared {
  std::atomic<std::uint32_t> displayMode{static_cast<std::uint32_t>(DisplayMode::Session)};
  Flag detailViewerOpen{0};
  Flag listingStopped{0};
  Flag busy{0};
  // Sessions the display thread made, evicted ones included; never reset.
  std::atomic<std::uint64_t> sessionsMade{0};
  alignas(8) std::array<std::byte, kSlotSize> packetScratch{};
};

// 100 ms in file-time units.
inline constexpr std::uint32_t kBurstWindow = 1000000;
// Records handed over in a burst after its first one.
inline constexpr std::uint32_t kBurstLength = 5;

// Whether file time t comes within 100 ms after `last`: the same upper 32 bits and a difference
// of the lower 32 bits, taken unsigned, below 1000000.
[[nodiscard]] constexpr bool IsClose(std::uint64_t t, std::uint64_t last) {
  return (t >> 32) == (last >> 32) &&
         static_cast<std::uint32_t>(static_cast<std::uint32_t>(t) -
                                    static_cast<std::uint32_t>(last)) < kBurstWindow;
}

// The consumer of the display ring. Passes each record through the displaying rules and hands
// it to the packet list (packet mode) or to the session table (session mode, with the detail
// viewer's updates), passing over records that come in bursts faster than the list can take.
// A record no session takes makes its session here, so the next record finds it; the list is
// told once that lines wait, and takes them in a batch.
class CDisplayThread final : public ConsumerThread {
 public:
  struct Wiring {
    std::shared_ptr<CaptureChannels> channels;
    std::shared_ptr<FrameLink> frame;
    std::shared_ptr<Notifier> notifier;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<SettingsStore> settings;  // the most sessions listed
    std::shared_ptr<DisplayShared> shared;
    // Each keeps alive what it refers to, so an abandoned thread never reaches freed memory.
    std::shared_ptr<SessionTable> sessions;
    std::shared_ptr<const RuleSet> displaying;
    // A replay's clock, moved on by every record read (displayed or not); null when live.
    std::shared_ptr<CaptureClock> captureClock = nullptr;
  };

  // Builds the consumer; before Resume().
  void Wire(Wiring wiring);

 private:
  class Core;
};

}  // namespace tw
