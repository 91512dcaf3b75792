#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/FrameLink.h"

namespace tw {

// A FrameLink for a program without windows: messages queue up until the thread that plays
// the user interface pumps them, so the engine meets the same hand-offs as under the window.
// A send returns once that thread has run its handler; a post returns at once.
//
// Close() (on the pumping thread, at shut-down) drops what is queued and releases every
// sender, now and later, without running its handler: a worker blocked in a send can then
// never hold up the shut-down waits for it. Senders wait on state of their own (shared with
// the link by reference count), so nothing they touch is freed under them.
class DirectFrameLink final : public FrameLink {
 public:
  DirectFrameLink();

  // Set before any worker runs; read on the pumping thread, and by a sender running its
  // handler itself (below).
  FrameHandlers& Handlers() { return handlers_; }

  // From now on the display thread's packet lines are run by
  // the sender itself when the pumping thread waits in Pump with nothing queued: that thread
  // then touches nothing, and the handler is run exactly as it would have been, in order and
  // alone, but without waking it and waiting to be woken again (on a busy machine the two
  // hand-overs take far longer than the handler). Set before any worker runs.
  void RunListSendsOnSender() { queue_->listSendsOnSender = true; }

  // Runs queued messages, waiting up to timeoutMs for the first or for Wake; returns how many
  // ran.
  int Pump(std::uint32_t timeoutMs);
  // Any thread: ends the pumping thread's wait in Pump now (or its next wait, when it is not
  // waiting), so it looks at what else it watches at once instead of at the time-out.
  void Wake();
  // Runs every queued message without waiting.
  int PumpAll() { return Pump(0); }

  void SendListPacket() override;
  void PostSkippedPackets(std::uint32_t count) override;
  void PostSessionLines() override;
  void SendRecordingEnded() override;
  void PostShowWizard() override;
  void PostDetailUpdate(std::unique_ptr<DetailUpdate> update) override;
  void PostDetailSkipped(std::uint32_t count) override;
  void Close() override;

  // Workers now blocked in a send.
  [[nodiscard]] int WaitingSenders() const;
  // Whether the pumping thread waits in Pump now.
  [[nodiscard]] bool PumpWaits() const;

 private:
  struct Message {
    std::function<void(FrameHandlers&)> run;
    bool sent = false;
    bool done = false;
  };
  struct Queue {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Message>> messages;
    bool closed = false;
    int waiting = 0;
    bool listSendsOnSender = false;
    bool parked = false;         // the pumping thread waits in Pump
    bool woken = false;          // Wake was called since the last wait in Pump ended
    bool senderRunning = false;  // a sender runs its handler itself
  };

  enum class Runner { PumpingThread, SenderWhenParked };
  void Send(std::function<void(FrameHandlers&)> run, Runner runner = Runner::PumpingThread);
  void Post(std::function<void(FrameHandlers&)> run);

  std::shared_ptr<Queue> queue_;
  FrameHandlers handlers_;
};

}  // namespace tw
