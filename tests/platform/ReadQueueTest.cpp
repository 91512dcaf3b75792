/*
 * Exercises ReadQueue, which holds reader-supplied ReadRequest buffers in the order they are
 * queued. Queue adds a request, Take hands the oldest one to a filler, Complete records a byte
 * count and sets the request's event, and Result reports that count until the request is queued
 * again. The tests also cover CancelAll, Interrupt and GiveBack. They also cover the pacing gate
 * installed through SetConsumersIdle (an idle hook, an optional room test and an optional signal),
 * which ReadyToComplete and WaitReadyToComplete consult before a filler may complete. A completed
 * request the reader has not yet queued again holds back every further completion, and the tests
 * lean on that throughout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/Event.h"
#include "platform/ReadQueue.h"

namespace tw {
namespace {

// Bundles a 64-byte buffer, its completion event and a request that points at both. Member order
// matters: request is initialised from buffer and event, so they must be constructed before it.
struct Slot {
  std::vector<std::byte> buffer = std::vector<std::byte>(64);
  Event event;
  ReadRequest request{buffer.data(), 64, &event};
};

TEST(ReadQueueTest, ReadsAreFilledInQueueOrderAndHeldUntilQueuedAgain) {
  ReadQueue q;
  Slot a, b;
  ASSERT_EQ(q.Queue(a.request), QueueResult::Pending);
  ASSERT_EQ(q.Queue(b.request), QueueResult::Pending);
  // A zero timeout makes Take return at once with the oldest queued request, or nullptr when none
  // is queued.
  ReadRequest* first = q.Take(std::chrono::microseconds(0));
  ASSERT_EQ(first, &a.request);
  std::uint32_t bytes = 99;
  EXPECT_FALSE(q.Result(a.request, bytes));  // not completed yet
  q.Complete(*first, 40);
  EXPECT_TRUE(a.event.IsSet());
  EXPECT_FALSE(b.event.IsSet());
  ASSERT_TRUE(q.Result(a.request, bytes));
  EXPECT_EQ(bytes, 40u);
  EXPECT_EQ(q.Outstanding(), 1u);  // the reader still holds its records
  EXPECT_EQ(q.Take(std::chrono::microseconds(0)), &b.request);
  EXPECT_EQ(q.Take(std::chrono::microseconds(0)), nullptr);
  // Queuing the completed read again releases the record the reader held, so Outstanding drops
  // from 1 to 0.
  ASSERT_EQ(q.Queue(a.request), QueueResult::Pending);
  EXPECT_EQ(q.Outstanding(), 0u);
  EXPECT_FALSE(q.Result(a.request, bytes));  // queued again: no result until it completes

  // A request with no completion event is refused outright instead of being queued.
  Slot bad;
  bad.request.completion = nullptr;
  EXPECT_EQ(q.Queue(bad.request), QueueResult::Failed);
}

TEST(ReadQueueTest, CancelFailsQueuedReadsAtOnceAndTheFilledOneWhenItsFillerLooks) {
  ReadQueue q;
  Slot filling, waiting;
  ASSERT_EQ(q.Queue(filling.request), QueueResult::Pending);
  ASSERT_EQ(q.Queue(waiting.request), QueueResult::Pending);
  ReadRequest* taken = q.Take(std::chrono::microseconds(0));
  ASSERT_EQ(taken, &filling.request);
  // CancelAll fails the still-queued request at once: its event is set and it has no result. The
  // taken request is left to its filler, which learns of the cancel through Cancelled and
  // WaitReadyToComplete and ends it with GiveBack.
  q.CancelAll();
  EXPECT_TRUE(waiting.event.IsSet());
  std::uint32_t bytes = 0;
  EXPECT_FALSE(q.Result(waiting.request, bytes));
  // The filler still writes into its buffer, so its event must wait for it.
  EXPECT_FALSE(filling.event.IsSet());
  EXPECT_TRUE(q.Cancelled(filling.request));
  EXPECT_FALSE(q.WaitReadyToComplete(&filling.request));
  // GiveBack sets the event without giving a result and does not put the request back in the
  // queue.
  q.GiveBack(filling.request);
  EXPECT_TRUE(filling.event.IsSet());
  EXPECT_FALSE(q.Result(filling.request, bytes));
  EXPECT_EQ(q.Take(std::chrono::microseconds(0)), nullptr);  // not put back
}

TEST(ReadQueueTest, CompletionWaitsForTheFetchAndForIdleConsumers) {
  ReadQueue q;
  Slot a, b;
  std::atomic<bool> idle{false};
  // Once an idle hook is installed, completing also waits until the hook reports the consumers
  // idle.
  q.SetConsumersIdle([&] { return idle.load(); });
  ASSERT_EQ(q.Queue(a.request), QueueResult::Pending);
  ASSERT_EQ(q.Queue(b.request), QueueResult::Pending);
  q.Complete(*q.Take(std::chrono::microseconds(0)), 10);
  ReadRequest* next = q.Take(std::chrono::microseconds(0));
  EXPECT_FALSE(q.ReadyToComplete());  // a is not queued again

  std::atomic<bool> ready{false};
  // The filler blocks in WaitReadyToComplete, because a is completed but not queued again. It
  // needs both a re-queue and idle consumers before it may complete b.
  std::thread filler([&] {
    ready = q.WaitReadyToComplete(next);
    if (ready) q.Complete(*next, 20);
  });
  // The sleeps give the filler time to complete if it wrongly could, so the following checks only
  // pass while the wait is still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::uint32_t bytes = 0;
  ASSERT_TRUE(q.Result(a.request, bytes));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(b.event.IsSet());  // fetched but not queued again
  ASSERT_EQ(q.Queue(a.request), QueueResult::Pending);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(b.event.IsSet());  // queued again, but the consumers are still busy
  idle = true;
  ASSERT_TRUE(b.event.Wait(5000));
  filler.join();
  EXPECT_TRUE(ready);

  // Interrupting ends the wait without completing.
  ReadRequest* third = q.Take(std::chrono::microseconds(0));
  ASSERT_EQ(third, &a.request);
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    q.Interrupt();
  });
  EXPECT_FALSE(q.WaitReadyToComplete(third));  // b is not queued again
  interrupter.join();
  // Nothing is left in the queue after a was taken, so Take returns nullptr.
  EXPECT_EQ(q.Take(std::chrono::seconds(1)), nullptr);
}

TEST(ReadQueueTest, WithARoomTestABatchGoesToBusyConsumersOnceEveryRingHoldsIt) {
  struct Case {
    const char* what;
    Handover handover;
    bool withRoomTest;
    bool idle;
    std::uint32_t freeSlots;
    bool ready;
  };
  // Each row holds a label, the hand-over, whether a room test is installed, the idle hook's
  // answer, how many records the room test admits, and the expected answer. A batch of 100 with
  // 100 free slots is ready while the consumers are busy, but with 99 free slots it is not.
  const Case cases[] = {
      {"fits while busy", Handover::Batch(100), true, false, 100, true},
      {"one slot short", Handover::Batch(100), true, false, 99, false},
      {"end of file waits for idle", Handover::Drained(), true, false, 499, false},
      {"end of file, idle", Handover::Drained(), true, true, 0, true},
      {"no room test: idle decides", Handover::Batch(1), false, false, 499, false},
      {"no room test, idle", Handover::Batch(1), false, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadQueue q;
    // The idle hook captures the case's answer by value, so it stays fixed for the whole case.
    ConsumerPacing pacing([idle = c.idle] { return idle; });
    std::uint32_t asked = 0;
    if (c.withRoomTest) {
      // The room test records the record count it was asked about, so the test can check that
      // ReadyToComplete passes the batch size through.
      pacing.room = [&](std::uint32_t records) {
        asked = records;
        return records <= c.freeSlots;
      };
    }
    q.SetConsumersIdle(pacing);
    EXPECT_EQ(q.PacedByRoom(), c.withRoomTest);
    EXPECT_EQ(q.ReadyToComplete(c.handover), c.ready);
    // The end-of-file cases show that a drained hand-over is decided by idleness, so the asked
    // count is only checked for batches.
    if (c.withRoomTest && !c.handover.drained) {
      EXPECT_EQ(asked, c.handover.records);
    }

    // A read the reader has not queued again holds every hand-over back.
    Slot a;
    // The same gate, with a completed read that has not been queued again, must refuse every case,
    // including the ones that were ready above.
    ASSERT_EQ(q.Queue(a.request), QueueResult::Pending);
    q.Complete(*q.Take(std::chrono::microseconds(0)), 10);
    EXPECT_FALSE(q.ReadyToComplete(c.handover));
  }
}

TEST(ReadQueueTest, CancelEndsAWaitForBusyConsumersAndTheHookIsNotCalledAgain) {
  ReadQueue q;
  std::atomic<int> calls{0};
  q.SetConsumersIdle([&] {
    ++calls;
    return false;
  });
  std::atomic<bool> result{true};
  std::thread waiter([&] { result = q.WaitReadyToComplete(nullptr); });
  while (calls.load() == 0) std::this_thread::yield();
  q.CancelAll();
  waiter.join();
  EXPECT_FALSE(result);
  // The hook count must not move across a short sleep after the waiter returns, showing that the
  // queue stopped consulting the hook once cancelled.
  const int after = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(calls.load(), after);
}

TEST(ReadQueueTest, WithASignalTheWaitForConsumersEndsWhenOneRingsOrTheQueueStops) {
  enum class End { ConsumerRings, Interrupt, Cancel };
  for (const End end : {End::ConsumerRings, End::Interrupt, End::Cancel}) {
    SCOPED_TRACE(static_cast<int>(end));
    ReadQueue q;
    // The signal is shared so that the test, acting as a consumer, can ring the waiting queue.
    auto signal = std::make_shared<ConsumerSignal>();
    std::atomic<bool> idle{false};
    std::atomic<int> looks{0};
    q.SetConsumersIdle(ConsumerPacing(
        [&] {
          ++looks;
          return idle.load();
        },
        signal));
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = q.WaitReadyToComplete(nullptr) ? 1 : 0; });
    while (looks.load() == 0) std::this_thread::yield();
    switch (end) {
      case End::ConsumerRings:
        idle = true;  // as a consumer does: accept data again, then ring
        signal->Notify();
        break;
      case End::Interrupt:
        q.Interrupt();
        break;
      case End::Cancel:
        q.CancelAll();
        break;
    }
    waiter.join();
    // Only the ringing consumer, which is idle by then, lets the wait succeed; Interrupt and
    // CancelAll end it with false.
    EXPECT_EQ(result.load(), end == End::ConsumerRings ? 1 : 0);
  }
}

}  // namespace
}  // namespace tw
