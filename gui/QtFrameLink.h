#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/FrameLink.h"
#include "gui/UiThreadCall.h"

namespace tw {

// FrameLink for the Qt window: sends block the worker until the UI thread has run the handler,
// posts queue it. Close() at shut-down releases every worker blocked in a send (see
// UiThreadCall), so stopping the workers can never dead-lock against them.
class QtFrameLink final : public FrameLink {
 public:
  QtFrameLink() = default;

  // Set by the frame (and, for the detail updates, by the detail viewer while it is open); read
  // and written on the UI thread only.
  FrameHandlers& Handlers() { return handlers_; }

  void SendListPacket() override;
  void PostSkippedPackets(std::uint32_t count) override;
  void PostSessionLines() override;
  void SendRecordingEnded() override;
  void PostShowWizard() override;
  void PostDetailUpdate(std::unique_ptr<DetailUpdate> update) override;
  void PostDetailSkipped(std::uint32_t count) override;

  // Call on the UI thread before waiting for the workers to stop.
  void Close() override { calls_.Close(); }
  [[nodiscard]] int WaitingSenders() const { return calls_.WaitingSenders(); }

 private:
  FrameHandlers handlers_;
  UiThreadCall calls_;
};

}  // namespace tw
