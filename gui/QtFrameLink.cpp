#include "gui/QtFrameLink.h"

#include <utility>

namespace tw {

// The handlers are looked up when the call runs on the UI thread, never on the worker.

void QtFrameLink::SendListPacket() {
  (void)calls_.Send([this] {
    if (handlers_.listPacket) handlers_.listPacket();
  });
}

void QtFrameLink::PostSkippedPackets(std::uint32_t count) {
  calls_.Post([this, count] {
    if (handlers_.skippedPackets) handlers_.skippedPackets(count);
  });
}

void QtFrameLink::PostSessionLines() {
  calls_.Post([this] {
    if (handlers_.sessionLines) handlers_.sessionLines();
  });
}

void QtFrameLink::SendRecordingEnded() {
  (void)calls_.Send([this] {
    if (handlers_.recordingEnded) handlers_.recordingEnded();
  });
}

void QtFrameLink::PostShowWizard() {
  calls_.Post([this] {
    if (handlers_.showWizard) handlers_.showWizard();
  });
}

void QtFrameLink::PostDetailUpdate(std::unique_ptr<DetailUpdate> update) {
  // std::function needs a copyable call; the update travels in a shared holder.
  auto holder = std::make_shared<std::unique_ptr<DetailUpdate>>(std::move(update));
  calls_.Post([this, holder] {
    if (handlers_.detailUpdate) handlers_.detailUpdate(std::move(*holder));
  });
}

void QtFrameLink::PostDetailSkipped(std::uint32_t count) {
  calls_.Post([this, count] {
    if (handlers_.detailSkipped) handlers_.detailSkipped(count);
  });
}

}  // namespace tw
