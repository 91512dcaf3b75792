#pragma once

#include <memory>

#include "capture/CaptureFile.h"
#include "capture/ConsumerThread.h"
#include "core/CaptureChannels.h"
#include "core/FrameLink.h"
#include "core/Notifier.h"

namespace tw {

class RuleSet;

// The consumer of the archive ring while a recording runs: appends every record the recording
// rules select to the recording's capture file, through a write buffer. Writes what the buffer
// holds when asked to flush and when stopped; when a write fails or the folder runs out of room
// it drops the buffer, tells the frame (which closes the file) and ends.
//
// A recording reads from where the ring's producer stands when the thread starts, so it never
// holds records an earlier recording already covered.
class CArchiveThread final : public ConsumerThread {
 public:
  struct Wiring {
    std::shared_ptr<CaptureChannels> channels;
    std::shared_ptr<FrameLink> frame;
    std::shared_ptr<Notifier> notifier;
    std::shared_ptr<const RuleSet> recordingRules;
  };

  // Allocates the write buffer for the recording's file. On failure shows "Insufficient memory
  // available when allocating archiving thread buffer!" and gives null.
  [[nodiscard]] static std::unique_ptr<CArchiveThread> Create(
      std::shared_ptr<Recording> recording, Notifier& notifier,
      FreeSpaceProbe freeSpace = SystemFreeSpace());

  // Builds the consumer; before Resume().
  void Wire(Wiring wiring);

 private:
  class Core;
  CArchiveThread(std::shared_ptr<Recording> recording, std::unique_ptr<ArchiveWriter> writer);

  std::shared_ptr<Recording> recording_;
  std::unique_ptr<ArchiveWriter> writer_;  // handed to the consumer by Wire
};

}  // namespace tw
