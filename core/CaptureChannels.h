#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/CaptureRing.h"
#include "core/ConsumerPacing.h"
#include "core/Event.h"

namespace tw {

// What the frame owns and wires into the worker threads: the events and flags of the hand-off
// between the acquisition thread and its consumers, and the three rings. Held by shared
// pointer so that a worker thread abandoned at shut-down never touches freed memory.
struct CaptureChannels {
  Event acquisitionExited;
  Event acquisitionStop;
  Event archiveExited;
  Event archiveStop;
  Event archiveData;
  Event archiveFlush;
  Event archiveFlushed;
  Event displayExited;
  Event displayStop;
  Event displayData;
  Event helperExited;
  Event helperStop;
  Event helperData;
  // Set by a consumer as it frees room in its ring (every so many records it reads, at the end
  // of each batch) and when it stops: what the acquisition thread waits for when a consumer's
  // ring cannot take a live batch yet.
  Event consumerProgress;

  Flag acquisitionRunning{0};
  Flag archiveRunning{0};
  Flag archiveFeed{0};
  Flag displayRunning{0};
  Flag displayFeed{1};
  Flag helperRunning{0};
  Flag helperFeed{1};

  CaptureRing displayRing;
  CaptureRing archiveRing;
  CaptureRing helperRing;

  // Set by the acquisition thread when its source is paced to the rings' room: every ring then
  // gets every batch, so the display and helper rings hold the same records in the same order.
  Flag ringsInStep{0};
  // In step, how far the display and the helper have come since their threads started: the
  // records before the one the display thread works on, and the records the helper has read.
  // A name look-up of the display waits until the helper has read as far (the names of every
  // DNS answer before the record are then known), instead of the source stopping at each answer.
  alignas(64) std::atomic<std::uint64_t> displayAt{0};
  alignas(64) std::atomic<std::uint64_t> helperRead{0};

  // Records copied to the display ring.
  std::atomic<std::uint64_t> displayHandedOver{0};
  // Records of live batches a consumer was not given because it was still busy with an earlier
  // one (a paced source never passes any over). Never reset, like the producer indices.
  std::atomic<std::uint64_t> displayPassedOver{0};
  std::atomic<std::uint64_t> helperPassedOver{0};
  std::atomic<std::uint64_t> archivePassedOver{0};

  // Rung by a consumer each time it accepts data again or stops, for a source that paces
  // itself to the consumers. Shared: the source may hold it longer than the channels live.
  std::shared_ptr<ConsumerSignal> consumersChanged = std::make_shared<ConsumerSignal>();

  // Before the threads start: every event unsignalled, the display and helper accept data.
  // Producer indices are never reset.
  void ResetForStart() {
    for (Event* e : {&acquisitionExited, &acquisitionStop, &archiveExited, &archiveStop,
                     &archiveData, &archiveFlush, &archiveFlushed, &displayExited, &displayStop,
                     &displayData, &helperExited, &helperStop, &helperData, &consumerProgress})
      e->Reset();
    acquisitionRunning.exchange(0);
    archiveRunning.exchange(0);
    archiveFeed.exchange(0);
    displayRunning.exchange(0);
    displayFeed.exchange(1);
    helperRunning.exchange(0);
    helperFeed.exchange(1);
    ringsInStep.exchange(0);
    displayAt.store(0);
    helperRead.store(0);
  }
};

// One consumer's share of the channels: its ring, events and flags. `extra` is a third event
// the consumer also waits for (the archive's flush request), or null.
struct ConsumerChannel {
  std::shared_ptr<CaptureChannels> owner;  // keeps the references below alive
  CaptureRing* ring = nullptr;
  Event* stop = nullptr;
  Event* exited = nullptr;
  Event* data = nullptr;
  Flag* running = nullptr;
  Flag* feed = nullptr;
  Event* extra = nullptr;
  const char* threadName = "tw-consumer";  // as `top -H` and a debugger show the thread
};

enum class Consumer { Display, Helper, Archive };

[[nodiscard]] inline ConsumerChannel ChannelOf(const std::shared_ptr<CaptureChannels>& c,
                                               Consumer which) {
  switch (which) {
    case Consumer::Display:
      return {c,
              &c->displayRing,
              &c->displayStop,
              &c->displayExited,
              &c->displayData,
              &c->displayRunning,
              &c->displayFeed,
              nullptr,
              "tw-display"};
    case Consumer::Helper:
      return {c,
              &c->helperRing,
              &c->helperStop,
              &c->helperExited,
              &c->helperData,
              &c->helperRunning,
              &c->helperFeed,
              nullptr,
              "tw-helper"};
    case Consumer::Archive:
      break;
  }
  return {c,
          &c->archiveRing,
          &c->archiveStop,
          &c->archiveExited,
          &c->archiveData,
          &c->archiveRunning,
          &c->archiveFeed,
          &c->archiveFlush,
          "tw-archive"};
}

}  // namespace tw
