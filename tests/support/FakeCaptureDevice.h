#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/CaptureDevice.h"

namespace tw::test {

// A scripted capture device. Each QueueRead takes the next scripted step (Pending when the
// script is empty); pending reads wait, oldest first, until the test completes them or
// CancelAll finishes them as cancelled. Every call is thread-safe.
class FakeCaptureDevice final : public CaptureDevice {
 public:
  struct Step {
    enum class Kind { Pending, CompleteAtOnce, FailToQueue };
    Kind kind = Kind::Pending;
    std::vector<std::byte> bytes;  // for CompleteAtOnce

    static Step Pend() { return {Kind::Pending, {}}; }
    static Step AtOnce(std::vector<std::byte> bytes = {}) {
      return {Kind::CompleteAtOnce, std::move(bytes)};
    }
    static Step FailQueue() { return {Kind::FailToQueue, {}}; }
  };

  // Appends `count` copies of a step to the script.
  void Script(const Step& step, std::size_t count = 1);

  // Completes the oldest pending read: copies the bytes (never past its buffer) and makes
  // GetReadResult report `reported` bytes (default: the bytes copied). False if none pends.
  bool Complete(const std::vector<std::byte>& bytes, std::optional<std::uint32_t> reported = {});
  // Completes the oldest pending read so that fetching its result fails.
  bool CompleteWithError();
  // From now on CancelAll marks reads cancelled but leaves them unfinished until
  // ReleaseCancelled() (or for ever): a device slow to cancel, or one that never does.
  void HoldCancelledReads(bool hold);
  std::size_t ReleaseCancelled();

  // Wait up to timeoutMs for a condition; true when it holds.
  bool WaitForQueueCalls(std::size_t n, std::uint32_t timeoutMs = 10000);
  bool WaitForPending(std::size_t n, std::uint32_t timeoutMs = 10000);
  bool WaitForCancel(std::uint32_t timeoutMs = 10000);
  bool WaitForResultFetches(std::size_t n, std::uint32_t timeoutMs = 10000);

  std::size_t QueueCalls();
  std::size_t PendingReads();
  std::size_t CancelCalls();
  std::size_t ReadsInFlight();  // pending or cancelled but not finished

  // Called (outside the device's lock) with "cancel" and "read finished" as they happen.
  void OnEvent(std::function<void(const std::string&)> log);

  bool Open() override;
  void Close() override;
  bool SetBlockingTable(std::span<const std::byte> image) override;
  bool StopBlocking() override;
  bool StartCapture() override;
  bool StopCapture() override;
  QueueResult QueueRead(ReadRequest& request) override;
  bool GetReadResult(ReadRequest& request, std::uint32_t& bytes) override;
  void CancelAll() override;
  bool PacedToRingRoom() const override { return paced.load(); }
  bool HasHeadroom() override {
    headroomAsked.fetch_add(1);
    return headroom.load();
  }

  // What PacedToRingRoom answers; set before the acquisition thread runs.
  std::atomic<bool> paced{false};
  // What HasHeadroom answers (any time), and how often it was asked.
  std::atomic<bool> headroom{false};
  std::atomic<int> headroomAsked{0};

 private:
  struct Read {
    ReadRequest* request;
    enum class State { Pending, Cancelled, Done } state = State::Pending;
    bool ok = false;
    std::uint32_t bytes = 0;
  };
  bool Wait(std::uint32_t timeoutMs, const std::function<bool()>& condition);
  Read* Oldest(Read::State state);
  void Log(const std::string& what);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Step> script_;
  std::deque<Read> reads_;  // in queueing order; finished ones stay until fetched or re-queued
  bool holdCancelled_ = false;
  std::size_t queueCalls_ = 0;
  std::size_t cancelCalls_ = 0;
  std::size_t fetches_ = 0;
  std::function<void(const std::string&)> log_;
};

// A thread-safe list of what happened, in order, for tests that check sequences.
class Timeline {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(what));
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace tw::test
