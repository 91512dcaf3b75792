#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tw {

// What the display thread hands the detail viewer with each update: the watched session's byte
// counts and information text, and a copy of the record that changed it. The viewer owns it.
struct DetailUpdate {
  std::uint64_t bytesOut = 0;
  std::uint64_t bytesIn = 0;
  char info[100] = {};
  unsigned char record[1552] = {};
};

// What the user-interface thread does with each message of the workers; an empty handler
// drops the message. One table for every link.
struct FrameHandlers {
  std::function<void()> listPacket;
  std::function<void(std::uint32_t)> skippedPackets;
  std::function<void()> sessionLines;
  std::function<void()> recordingEnded;
  std::function<void()> showWizard;
  std::function<void(std::unique_ptr<DetailUpdate>)> detailUpdate;
  std::function<void(std::uint32_t)> detailSkipped;
};

// How worker threads reach the user-interface thread. "Send" calls return once the frame has
// handled the message (or, at shut-down, once the link has been closed, so that a worker
// blocked in a send can never dead-lock the frame's waits); "post" calls return at once.
class FrameLink {
 public:
  virtual ~FrameLink() = default;

  // List the record in packetScratch (the window's message 0x464, wParam 0).
  virtual void SendListPacket() = 0;
  // That many records were passed over (0x464, wParam 1).
  virtual void PostSkippedPackets(std::uint32_t count) = 0;
  // New sessions (and the going of listed ones) wait for their lines (0x465). Posted once
  // until the list has taken them.
  virtual void PostSessionLines() = 0;
  // The recording ended by itself (0x467).
  virtual void SendRecordingEnded() = 0;
  // Show the start-up wizard (0x468).
  virtual void PostShowWizard() = 0;
  // To the detail viewer (0x469): an update, or that many updates passed over.
  virtual void PostDetailUpdate(std::unique_ptr<DetailUpdate> update) = 0;
  virtual void PostDetailSkipped(std::uint32_t count) = 0;

  // Called on the user-interface thread at shut-down, before it waits for the workers: every
  // send blocked now or made later returns without being handled, so a worker can never wait
  // for a frame that waits for it. A link whose sends can block must override this.
  virtual void Close() {}
};

}  // namespace tw
