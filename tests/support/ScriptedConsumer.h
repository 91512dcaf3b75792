#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/RingConsumer.h"
#include "support/FakeCaptureDevice.h"

namespace tw::test {

// A ring consumer for tests of the hand-off: it keeps the payloadLen of every slot it
// processes, notes its stop in a timeline, and can be held inside a batch so that its feed
// flag stays 0 while the test acts.
class ScriptedConsumer final : public RingConsumer {
 public:
  ScriptedConsumer(ConsumerChannel channel, std::string name, Timeline* timeline = nullptr)
      : RingConsumer(std::move(channel)), name_(std::move(name)), timeline_(timeline) {}
  ~ScriptedConsumer() override { Join(); }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // The next batch stops in its first slot until Release().
  void HoldNextBatch() {
    std::lock_guard lock(mutex_);
    holdNext_ = true;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Called in ProcessSlot for each slot; its answer is what the slot returns.
  void OnSlot(std::function<SlotAction(ScriptedConsumer&, RingSlot)> action) {
    std::lock_guard lock(mutex_);
    onSlot_ = std::move(action);
  }
  // Called once a batch has drained, before the consumer resets its data event: where a
  // producer that does not wait for the feed flag can slip a batch in after the last look.
  void AfterDrain(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    afterDrain_ = std::move(action);
  }

  bool WaitUntilHeld(std::uint32_t timeoutMs = 10000) {
    return WaitFor(timeoutMs, [&] { return held_; });
  }
  bool WaitForProcessed(std::size_t n, std::uint32_t timeoutMs = 10000) {
    return WaitFor(timeoutMs, [&] { return lens_.size() >= n; });
  }
  bool WaitForBatches(std::size_t n, std::uint32_t timeoutMs = 10000) {
    return WaitFor(timeoutMs, [&] { return batches_ >= n; });
  }
  bool WaitForEnd(std::uint32_t timeoutMs = 10000) {
    return WaitFor(timeoutMs, [&] { return ended_; });
  }

  std::vector<std::uint32_t> PayloadLens() {
    std::lock_guard lock(mutex_);
    return lens_;
  }
  std::size_t Batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  // The feed flag as each slot saw it; always 0 if the protocol is kept.
  std::vector<std::uint32_t> FeedSeenInBatch() {
    std::lock_guard lock(mutex_);
    return feedSeen_;
  }
  bool StoppedBeforeAcquisitionExited() {
    std::lock_guard lock(mutex_);
    return stoppedBeforeAcquisitionExited_;
  }

  // For OnSlot actions.
  using RingConsumer::ConsumerIndex;
  using RingConsumer::SkipToProducer;
  using RingConsumer::SlotAction;

  // When set, OnStop records whether this event was still unset at that moment.
  Event* acquisitionExited = nullptr;

 protected:
  SlotAction ProcessSlot(RingSlot slot) override {
    std::function<SlotAction(ScriptedConsumer&, RingSlot)> action;
    {
      std::unique_lock lock(mutex_);
      feedSeen_.push_back(Channel().feed->load());
      lens_.push_back(StatedPayloadLen(slot.data()));
      if (holdNext_) {
        holdNext_ = false;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
      }
      action = onSlot_;
    }
    changed_.notify_all();
    return action ? action(*this, slot) : SlotAction::Next;
  }
  BatchResult ProcessBatch() override {
    const BatchResult result = RingConsumer::ProcessBatch();
    std::function<void()> afterDrain;
    {
      std::lock_guard lock(mutex_);
      ++batches_;
      afterDrain = afterDrain_;
    }
    changed_.notify_all();
    if (afterDrain) afterDrain();
    return result;
  }
  void OnStop() override { Note("stop"); }
  void OnWaitFailed() override { Note("wait failed"); }
  void OnBatchFailed() override { Note("batch failed"); }
  void OnExtra() override {
    Note("extra");
    Channel().extra->Reset();
  }

 private:
  void Note(const std::string& what) {
    if (timeline_ != nullptr) timeline_->Add(name_ + " " + what);
    std::lock_guard lock(mutex_);
    if (what == "stop" && acquisitionExited != nullptr)
      stoppedBeforeAcquisitionExited_ = !acquisitionExited->IsSet();
    notes_.push_back(what);
    if (what != "extra") ended_ = true;
    changed_.notify_all();
  }
  bool WaitFor(std::uint32_t timeoutMs, const std::function<bool()>& condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), condition);
  }

  std::string name_;
  Timeline* timeline_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holdNext_ = false;
  bool held_ = false;
  bool ended_ = false;
  bool stoppedBeforeAcquisitionExited_ = false;
  std::size_t batches_ = 0;
  std::vector<std::uint32_t> lens_;
  std::vector<std::uint32_t> feedSeen_;
  std::vector<std::string> notes_;
  std::function<SlotAction(ScriptedConsumer&, RingSlot)> onSlot_;
  std::function<void()> afterDrain_;
};

}  // namespace tw::test
