/*
 * Drives CAquisitionThread against a scripted fake capture device and scripted consumer threads.
 * The tests check how each completed read is split into the display, helper and archive rings,
 * when a batch is passed over and counted, how immediate completions, stops and failures are
 * handled, and which messages are shown. The AcquisitionTest fixture owns shared channels, device,
 * notifier, frame link and settings. Each test starts its consumers first, then the acquisition
 * thread (Create, CreateThread, Wire, Resume), then completes reads on the device and waits on
 * consumer progress. TearDown stops the acquisition thread before the consumers, and releases any
 * consumer left held so every join can finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "capture/CAquisitionThread.h"
#include "support/Eventually.h"
#include "support/FakeCaptureDevice.h"
#include "support/RecordBuilder.h"
#include "support/RecordingNotifier.h"
#include "support/ScriptedConsumer.h"

namespace tw {
namespace {

using test::Eventually;
using test::FakeCaptureDevice;
using test::Pack;
using test::RawRecord;
using test::ScriptedConsumer;
using Step = FakeCaptureDevice::Step;

// Packs `count` records into one read, numbered from `from` upward. Tests recognise each record by
// the payload length a consumer reports, so RawRecord(n) reads back as n.
std::vector<std::byte> NumberedBatch(std::uint32_t from, std::uint32_t count) {
  std::vector<std::vector<std::byte>> records;
  for (std::uint32_t i = 0; i < count; ++i) records.push_back(RawRecord(from + i));
  return Pack(records);
}

// Expected payload lengths that match NumberedBatch: Range(500, 100) is 500 through 599.
std::vector<std::uint32_t> Range(std::uint32_t from, std::uint32_t count) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = 0; i < count; ++i) v.push_back(from + i);
  return v;
}

// Frame link that drops every post and only counts wizard posts. The counter is atomic because the
// acquisition thread posts while the test thread reads it.
class CountingFrameLink final : public FrameLink {
 public:
  void SendListPacket() override {}
  void PostSkippedPackets(std::uint32_t) override {}
  void PostSessionLines() override {}
  void SendRecordingEnded() override {}
  void PostShowWizard() override { ++wizardPosts; }
  void PostDetailUpdate(std::unique_ptr<DetailUpdate>) override {}
  void PostDetailSkipped(std::uint32_t) override {}
  std::atomic<int> wizardPosts{0};
};

class AcquisitionTest : public ::testing::Test {
 public:
  // Consumers run before the acquisition thread, as the frame resumes them all together.
  void StartConsumers(std::initializer_list<Consumer> which) {
    // Consumers start one at a time, and each must report running (flag 1) before the next starts,
    // so the acquisition thread later finds all of them running.
    for (Consumer c : which) {
      const char* name = c == Consumer::Display  ? "display"
                         : c == Consumer::Helper ? "helper"
                                                 : "archive";
      auto consumer = std::make_unique<ScriptedConsumer>(ChannelOf(channels, c), name, &timeline);
      // Lets the consumer record whether its stop came before the acquisition thread exited;
      // StoppedBeforeAcquisitionExited reads this back.
      consumer->acquisitionExited = &channels->acquisitionExited;
      consumer->Start();
      Flag& running = *ChannelOf(channels, c).running;
      // An ASSERT here only returns from this helper, so callers wrap it in
      // ASSERT_NO_FATAL_FAILURE where a later step depends on it.
      ASSERT_TRUE(Eventually([&] { return running.load() == 1; }));
      // Slots are indexed by the Consumer value, which gives three entries; Of() reads them the
      // same way.
      consumers[static_cast<int>(c)] = std::move(consumer);
    }
  }
  ScriptedConsumer& Of(Consumer c) { return *consumers[static_cast<int>(c)]; }

  // Order matters: Wire hands over the device, channels, frame, notifier, settings and the room
  // and reading tests before Resume lets the thread run. The room and reading members must
  // therefore be assigned before this call.
  void StartAcquisition() {
    acquisition = CAquisitionThread::Create(*notifier);
    ASSERT_NE(acquisition, nullptr);
    ASSERT_TRUE(acquisition->CreateThread());
    acquisition->Wire({device, channels, frame, notifier, settings, room, reading});
    acquisition->Resume();
  }
  // Six pending reads together with acquisitionRunning at 1 mark the thread's steady state, in
  // which every read slot is waiting on the device.
  void StartRunning() {
    StartAcquisition();
    ASSERT_TRUE(device->WaitForPending(6));
    ASSERT_TRUE(Eventually([&] { return channels->acquisitionRunning.load() == 1; }));
  }
  // True when the thread finished within the 10000 ms timeout given to Join.
  bool Ended() { return acquisition->Join(10000); }

  // All three consumers run, a recording among them; the display is busy with record 0.
  void HoldTheDisplayInItsFirstBatch() {
    // Setting the archive feed before the consumers start makes the recording one of the receivers
    // of the first batch.
    channels->archiveFeed.exchange(1);
    StartConsumers({Consumer::Display, Consumer::Helper, Consumer::Archive});
    StartRunning();
    // Held before the first read completes, so the display stays inside the batch with record 0
    // and its feed flag stays 0, which marks it busy.
    Of(Consumer::Display).HoldNextBatch();
    ASSERT_TRUE(device->Complete(NumberedBatch(0, 1)));
    ASSERT_TRUE(Of(Consumer::Display).WaitUntilHeld());
    ASSERT_EQ(channels->displayFeed.load(), 0u);
  }

  // The acquisition thread is stopped first. Cancelled reads are un-held and released so its wait
  // for all six reads can end, then it is joined. Only after that are the consumers stopped,
  // released and joined.
  void TearDown() override {
    if (acquisition) {
      channels->acquisitionStop.Set();
      // Clearing the hold first keeps any read cancelled after this point from being held again.
      device->HoldCancelledReads(false);
      device->ReleaseCancelled();
      EXPECT_TRUE(acquisition->Join(20000));
    }
    for (Event* e : {&channels->displayStop, &channels->helperStop, &channels->archiveStop})
      e->Set();
    // A consumer a failed test left held in its batch would never see its stop.
    for (auto& c : consumers)
      if (c) c->Release();
    for (auto& c : consumers)
      if (c) c->Join();
  }

  // These are shared pointers because Wire takes shared ownership; an abandoned thread keeps its
  // channels alive until it returns.
  std::shared_ptr<CaptureChannels> channels = std::make_shared<CaptureChannels>();
  std::shared_ptr<FakeCaptureDevice> device = std::make_shared<FakeCaptureDevice>();
  std::shared_ptr<test::RecordingNotifier> notifier = std::make_shared<test::RecordingNotifier>();
  std::shared_ptr<CountingFrameLink> frame = std::make_shared<CountingFrameLink>();
  std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
  test::Timeline timeline;
  std::unique_ptr<ScriptedConsumer> consumers[3];
  std::unique_ptr<CAquisitionThread> acquisition;
  // Both tests are empty unless a test assigns them before StartAcquisition.
  CAquisitionThread::RoomTest room;
  CAquisitionThread::ReadingTest reading;
};

// No stored value, or any non-zero one (1 or 7), gives one wizard post; a stored 0 gives none.
TEST_F(AcquisitionTest, ShowWizardSettingDecidesThePost) {
  struct Case {
    bool stored;
    std::uint32_t value;
    int posts;
  } const cases[] = {{false, 0, 1}, {true, 1, 1}, {true, 0, 0}, {true, 7, 1}};
  for (const auto& c : cases) {
    // Each case gets its own store, link, device, channels and thread, with no consumers, so
    // counts never carry over between cases.
    auto store = std::make_shared<MemorySettingsStore>();
    if (c.stored) (void)store->WriteProfileInt("Genenal", "ShowWizard", c.value);
    auto link = std::make_shared<CountingFrameLink>();
    auto dev = std::make_shared<FakeCaptureDevice>();
    auto chans = std::make_shared<CaptureChannels>();
    auto thread = CAquisitionThread::Create(*notifier);
    ASSERT_TRUE(thread->CreateThread());
    thread->Wire({dev, chans, link, notifier, store, {}, {}});
    thread->Resume();
    // Once six reads are pending the start-up decision has been taken, so the post count is final.
    ASSERT_TRUE(dev->WaitForPending(6));
    EXPECT_EQ(link->wizardPosts.load(), c.posts) << c.stored << " " << c.value;
    chans->acquisitionStop.Set();
    ASSERT_TRUE(thread->Join(10000));
  }
}

TEST_F(AcquisitionTest, ImmediateCompletionsWhileQueueing) {
  struct Case {
    const char* what;
    std::vector<Step> script;
    bool keepsRunning;
    std::size_t queueCalls;
  };
  // 101 reads that each complete at once with three records, followed by reads that pend: 101
  // immediate calls plus six pending ones give 107 queue calls.
  std::vector<Step> with101(101, Step::AtOnce(NumberedBatch(0, 3)));
  // 102 immediate completions in a row. The 102nd is one too many, so the thread ends after 102
  // queue calls.
  std::vector<Step> with102(102, Step::AtOnce());
  // Counted over the whole phase, not per slot: 50 on slot 1 and 52 on slot 2.
  std::vector<Step> spread{Step::Pend()};
  // Pend, 50 immediate, Pend, 52 immediate gives 104 calls. The 102nd immediate completion falls
  // on the 104th call.
  spread.insert(spread.end(), 50, Step::AtOnce());
  spread.push_back(Step::Pend());
  spread.insert(spread.end(), 52, Step::AtOnce());
  const Case cases[] = {
      {"101 on slot 0 are re-issued", with101, true, 107},
      {"the 102nd ends the thread", with102, false, 102},
      {"the 102nd over several slots", spread, false, 104},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case cleans up the previous one through the fixture's own TearDown and then rebuilds
    // fresh channels, device and notifier. The test's final TearDown finds acquisition reset and
    // only stops the consumers.
    TearDown();
    channels = std::make_shared<CaptureChannels>();
    device = std::make_shared<FakeCaptureDevice>();
    notifier = std::make_shared<test::RecordingNotifier>();
    for (auto& consumer : consumers) consumer.reset();
    acquisition.reset();

    StartConsumers({Consumer::Display, Consumer::Helper});
    for (const Step& s : c.script) device->Script(s);
    StartAcquisition();
    if (c.keepsRunning) {
      ASSERT_TRUE(device->WaitForPending(6));
      ASSERT_TRUE(Eventually([&] { return channels->acquisitionRunning.load() == 1; }));
      EXPECT_EQ(device->QueueCalls(), c.queueCalls);
      // Records from reads that complete while the six reads are first being queued never reach a
      // ring.
      EXPECT_EQ(channels->displayRing.ProducerIndex(), 0u)
          << "data of immediate completions is thrown away";
    } else {
      ASSERT_TRUE(Ended());
      // On this ending the thread clears its running flag but leaves acquisitionExited unset, and
      // both consumers still end.
      EXPECT_EQ(channels->acquisitionRunning.load(), 0u);
      EXPECT_FALSE(channels->acquisitionExited.IsSet());
      EXPECT_EQ(device->QueueCalls(), c.queueCalls);
      EXPECT_EQ(device->ReadsInFlight(), 0u) << "no read may go on filling a buffer";
      EXPECT_TRUE(Of(Consumer::Display).WaitForEnd());
      EXPECT_TRUE(Of(Consumer::Helper).WaitForEnd());
    }
    // Neither outcome shows a message.
    EXPECT_TRUE(notifier->Messages().empty());
  }
}

TEST_F(AcquisitionTest, ABatchOf600RecordsAdvancesTheProducerBy100) {
  StartConsumers({Consumer::Display, Consumer::Helper});
  StartRunning();
  // Without a room test all 600 records are copied. The producer index wraps at 500 slots, so 600
  // leaves it at 100, and the consumer reading slots 0 to 99 finds records 500 to 599 there.
  ASSERT_TRUE(device->Complete(NumberedBatch(0, 600)));
  ASSERT_TRUE(Of(Consumer::Display).WaitForBatches(1));
  ASSERT_TRUE(Of(Consumer::Helper).WaitForBatches(1));
  EXPECT_EQ(channels->displayRing.ProducerIndex(), 100u);
  EXPECT_EQ(channels->helperRing.ProducerIndex(), 100u);
  EXPECT_EQ(channels->displayHandedOver.load(), 600u) << "counted in records, not ring slots";
  EXPECT_EQ(Of(Consumer::Display).PayloadLens(), Range(500, 100));
  EXPECT_EQ(Of(Consumer::Helper).PayloadLens(), Range(500, 100));
  EXPECT_EQ(channels->archiveRing.ProducerIndex(), 0u) << "no recording runs";
  // Six pending reads again shows that the completed slot was queued once more.
  ASSERT_TRUE(device->WaitForPending(6)) << "the read is issued again";
}

TEST_F(AcquisitionTest, AnEmptyReadIsReissuedAndStillSignals) {
  StartConsumers({Consumer::Display, Consumer::Helper});
  StartRunning();
  // An empty read still wakes both consumers with an empty batch. It is then issued again: 6 + 1 =
  // 7 queue calls.
  ASSERT_TRUE(device->Complete({}));
  ASSERT_TRUE(Of(Consumer::Display).WaitForBatches(1));
  ASSERT_TRUE(Of(Consumer::Helper).WaitForBatches(1));
  EXPECT_TRUE(Of(Consumer::Display).PayloadLens().empty());
  EXPECT_EQ(device->QueueCalls(), 7u);
}

TEST_F(AcquisitionTest, FeedFlagLossGoesOnlyToTheBusyConsumer) {
  ASSERT_NO_FATAL_FAILURE(HoldTheDisplayInItsFirstBatch());
  // Helper and archive are idle when their feed flags read 1 again, which lets them take the next
  // batch.
  const auto othersIdle = [&] {
    return channels->helperFeed.load() == 1 && channels->archiveFeed.load() == 1;
  };
  ASSERT_TRUE(Of(Consumer::Helper).WaitForProcessed(1));
  ASSERT_TRUE(Of(Consumer::Archive).WaitForProcessed(1));
  ASSERT_TRUE(Eventually(othersIdle));

  // Records 1 and 2 reach the helper and archive. The display's feed flag is 0, so without pacing
  // or a room test they are passed over for it.
  ASSERT_TRUE(device->Complete(NumberedBatch(1, 2)));
  ASSERT_TRUE(Of(Consumer::Helper).WaitForProcessed(3));
  ASSERT_TRUE(Of(Consumer::Archive).WaitForProcessed(3));
  EXPECT_EQ(channels->displayRing.ProducerIndex(), 1u) << "the busy consumer lost the batch";
  // The loss is counted, in records, for the busy consumer only.
  EXPECT_EQ(channels->displayHandedOver.load(), 1u);
  // Two records passed over are counted as 2, in records, and only against the display.
  EXPECT_EQ(channels->displayPassedOver.load(), 2u);
  EXPECT_EQ(channels->helperPassedOver.load(), 0u);
  EXPECT_EQ(channels->archivePassedOver.load(), 0u);

  // Once released, the display finishes record 0 and raises its feed flag. The next batch (record
  // 3) then reaches it, so it reads 0 and then 3.
  Of(Consumer::Display).Release();
  ASSERT_TRUE(Eventually([&] { return channels->displayFeed.load() == 1; }));
  ASSERT_TRUE(Eventually(othersIdle));
  ASSERT_TRUE(device->Complete(NumberedBatch(3, 1)));
  ASSERT_TRUE(Of(Consumer::Display).WaitForProcessed(2));
  EXPECT_EQ(Of(Consumer::Display).PayloadLens(), (std::vector<std::uint32_t>{0, 3}));
  ASSERT_TRUE(Of(Consumer::Helper).WaitForProcessed(4));
  ASSERT_TRUE(Of(Consumer::Archive).WaitForProcessed(4));
  EXPECT_EQ(Of(Consumer::Helper).PayloadLens(), Range(0, 4));
  EXPECT_EQ(Of(Consumer::Archive).PayloadLens(), Range(0, 4));
  EXPECT_EQ(channels->displayHandedOver.load(), 2u);
  EXPECT_EQ(channels->displayPassedOver.load(), 2u);
}

TEST_F(AcquisitionTest, ASourcePacedToRingRoomHandsItsBatchesToABusyConsumerToo) {
  // A paced device makes the thread copy into a busy consumer's ring instead of passing it over.
  device->paced = true;
  ASSERT_NO_FATAL_FAILURE(HoldTheDisplayInItsFirstBatch());

  ASSERT_TRUE(device->Complete(NumberedBatch(1, 2)));
  ASSERT_TRUE(Of(Consumer::Helper).WaitForProcessed(3));
  ASSERT_TRUE(Of(Consumer::Archive).WaitForProcessed(3));
  EXPECT_EQ(channels->displayRing.ProducerIndex(), 3u) << "copied while the display was busy";
  EXPECT_EQ(channels->displayHandedOver.load(), 3u);
  EXPECT_EQ(channels->displayPassedOver.load(), 0u);

  Of(Consumer::Display).Release();
  // Records 1 and 2 are already in the display's ring, so the release alone is enough for it to
  // read them.
  ASSERT_TRUE(Of(Consumer::Display).WaitForProcessed(3)) << "taken without a further batch";
  EXPECT_EQ(Of(Consumer::Display).PayloadLens(), Range(0, 3));
  EXPECT_TRUE(Eventually([&] { return Of(Consumer::Display).CaughtUp(); }));
}

// With a room test a live batch goes to a busy consumer whose ring can hold it, and is passed
// over, counted, by one whose ring cannot (busy or not).
TEST_F(AcquisitionTest, ALiveBatchGoesWhereTheRingHasRoomBusyOrNot) {
  // Only the helper's ring ever lacks room, so it passes over record 0 as well as records 1 and 2:
  // three in all.
  room = [](Consumer which, std::uint32_t) { return which != Consumer::Helper; };
  ASSERT_NO_FATAL_FAILURE(HoldTheDisplayInItsFirstBatch());
  ASSERT_TRUE(Of(Consumer::Archive).WaitForProcessed(1));

  ASSERT_TRUE(device->Complete(NumberedBatch(1, 2)));
  ASSERT_TRUE(Of(Consumer::Archive).WaitForProcessed(3));
  EXPECT_EQ(channels->displayRing.ProducerIndex(), 3u) << "copied while the display was busy";
  EXPECT_EQ(channels->displayHandedOver.load(), 3u);
  EXPECT_EQ(channels->displayPassedOver.load(), 0u);
  EXPECT_EQ(channels->helperRing.ProducerIndex(), 0u) << "no room: nothing copied";
  EXPECT_EQ(channels->helperPassedOver.load(), 3u);
  EXPECT_EQ(channels->archivePassedOver.load(), 0u);

  Of(Consumer::Display).Release();
  ASSERT_TRUE(Of(Consumer::Display).WaitForProcessed(3)) << "taken without a further batch";
  EXPECT_EQ(Of(Consumer::Display).PayloadLens(), Range(0, 3));
  EXPECT_TRUE(Of(Consumer::Helper).PayloadLens().empty());
}

// A live batch that a reading consumer's ring cannot hold waits for its room while the source
// can hold the traffic back, and is passed over (counted) once it cannot, for a consumer that
// does not read, or when a stop comes. The others, the recording among them, get it at once.
struct WaitCase {
  // Case name; PrintTo and the test-name generator both use it.
  const char* name;
  bool headroom;      // what the source answers at first
  bool displayReads;  // what the reading test says of the display
  enum class Then { ReleaseDisplay, SourcePastItsMark, Stop } then;
  bool waits;                       // the batch waits for the display, holding the source back
  std::uint64_t displayPassedOver;  // in the end
  std::size_t displayProcesses;     // records the display has read in the end
};

// Google Test uses this to print a parameter, so failures show the case name.
void PrintTo(const WaitCase& c, std::ostream* os) {
  *os << c.name;
}

class LiveHandoverWaitTest : public AcquisitionTest,
                             public ::testing::WithParamInterface<WaitCase> {
 protected:
  std::atomic<bool> displayReads{true};  // outlives the thread that asks (TearDown joins it)
};

// The room test says no when backlog plus batch reaches kRingSlots. The display still holds record
// 0 (backlog 1), so a batch of 499 gives 1 + 499 = 500, which is not below 500.
TEST_P(LiveHandoverWaitTest, ABatchWaitsForTheListOnlyWhileTheSourceCanHoldTheTraffic) {
  const WaitCase& c = GetParam();
  displayReads = c.displayReads;
  room = [this](Consumer which, std::uint32_t records) {
    return Of(which).Backlog() + records < kRingSlots;
  };
  // Read through an atomic because the acquisition thread calls this while the test sets it.
  reading = [&](Consumer which) { return which != Consumer::Display || displayReads.load(); };
  device->headroom = c.headroom;
  ASSERT_NO_FATAL_FAILURE(HoldTheDisplayInItsFirstBatch());
  // The seventh queue call reissues the first batch's slot, so the next batch can complete.
  ASSERT_TRUE(device->WaitForQueueCalls(7));
  // The name helper and the recording have read record 0, so their rings hold the next batch
  // whole (a late one would have no room for it either, and be passed over past the mark).
  ASSERT_TRUE(Eventually(
      [&] { return Of(Consumer::Helper).Backlog() == 0 && Of(Consumer::Archive).Backlog() == 0; }));

  // Record 0 unread and 499 more: one more than the display's ring holds.
  ASSERT_TRUE(device->Complete(NumberedBatch(1, kRingSlots - 1)));
  ASSERT_TRUE(Of(Consumer::Helper).WaitForProcessed(kRingSlots));
  ASSERT_TRUE(Of(Consumer::Archive).WaitForProcessed(kRingSlots)) << "the recording never waits";
  // In a waiting case the read stays unqueued (still 7 calls) and the device's headroom is asked
  // repeatedly. In the other cases the slot is reissued (8 calls) with 499 records passed over for
  // the display.
  if (c.waits) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong pass-over
    EXPECT_EQ(channels->displayPassedOver.load(), 0u);
    EXPECT_EQ(channels->displayRing.ProducerIndex(), 1u);
    EXPECT_EQ(device->QueueCalls(), 7u) << "the read is held back: the source buffers";
    EXPECT_GT(device->headroomAsked.load(), 1) << "the source is looked at again while waiting";
  } else {
    ASSERT_TRUE(Eventually([&] { return device->QueueCalls() == 8; }));
    EXPECT_EQ(channels->displayPassedOver.load(), kRingSlots - 1);
  }

  switch (c.then) {
    case WaitCase::Then::ReleaseDisplay:
      break;
    case WaitCase::Then::SourcePastItsMark:
      // Losing headroom ends the wait: the batch passes the display over and the read is reissued.
      device->headroom = false;
      ASSERT_TRUE(Eventually([&] { return device->QueueCalls() == 8; }))
          << "the display, still held, is passed over once the source is past its mark";
      break;
    case WaitCase::Then::Stop:
      // A stop ends the wait. The thread then cancels its reads, which shows the wait did not
      // block the stop.
      channels->acquisitionStop.Set();
      ASSERT_TRUE(device->WaitForCancel(2000)) << "the wait ends on a stop";
      break;
  }
  EXPECT_EQ(channels->displayPassedOver.load(), c.displayPassedOver);
  Of(Consumer::Display).Release();
  // When the batch waited and the display was released, it reads all 500 records; otherwise it
  // reads only record 0.
  ASSERT_TRUE(Of(Consumer::Display).WaitForProcessed(c.displayProcesses));
  // After a stop no read is reissued, so the catch-up and eighth queue call are only awaited in
  // the other cases.
  if (c.then != WaitCase::Then::Stop) {
    ASSERT_TRUE(Eventually([&] { return Of(Consumer::Display).CaughtUp(); }));
    ASSERT_TRUE(device->WaitForQueueCalls(8));
  }
  EXPECT_EQ(Of(Consumer::Display).PayloadLens(),
            Range(0, static_cast<std::uint32_t>(c.displayProcesses)));
  EXPECT_EQ(channels->displayPassedOver.load(), c.displayPassedOver);
  EXPECT_EQ(channels->displayHandedOver.load(), c.displayProcesses);
  // The recording gets records 0 to 499 in every case and never loses any.
  EXPECT_EQ(Of(Consumer::Archive).PayloadLens(), Range(0, kRingSlots));
  EXPECT_EQ(channels->archivePassedOver.load(), 0u);
  EXPECT_EQ(channels->helperPassedOver.load(), 0u);
}

using Then = WaitCase::Then;
// Each test name comes from the case's name field, so every name must be a distinct valid
// identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiveHandoverWaitTest,
    ::testing::Values(
        WaitCase{"WaitsUntilTheListHasRoom", true, true, Then::ReleaseDisplay, true, 0, kRingSlots},
        WaitCase{"SourcePastItsMarkPassesOverAtOnce", false, true, Then::ReleaseDisplay, false,
                 kRingSlots - 1, 1},
        WaitCase{"AListThatDoesNotReadIsPassedOver", true, false, Then::ReleaseDisplay, false,
                 kRingSlots - 1, 1},
        WaitCase{"PassesOverOnceTheSourceIsPastItsMark", true, true, Then::SourcePastItsMark, true,
                 kRingSlots - 1, 1},
        WaitCase{"AStopEndsTheWait", true, true, Then::Stop, true, kRingSlots - 1, 1}),
    [](const ::testing::TestParamInfo<WaitCase>& param) { return std::string(param.param.name); });

// However long it waited, no ring takes a batch of a whole ring's worth.
TEST_F(AcquisitionTest, ABatchNoRingCanHoldIsPassedOverAtOnce) {
  // A batch of 500 records gives 0 + 500, never below 500, so no waiting can make room. It is
  // passed over for both consumers, and the read is reissued within 2 s.
  room = [this](Consumer which, std::uint32_t records) {
    return Of(which).Backlog() + records < kRingSlots;
  };
  reading = [](Consumer) { return true; };
  device->headroom = true;
  StartConsumers({Consumer::Display, Consumer::Helper});
  StartRunning();
  ASSERT_TRUE(device->Complete(NumberedBatch(0, kRingSlots)));
  ASSERT_TRUE(device->WaitForQueueCalls(7, 2000)) << "the read went back at once";
  EXPECT_EQ(channels->displayPassedOver.load(), kRingSlots);
  EXPECT_EQ(channels->helperPassedOver.load(), kRingSlots);
}

// Only the display consumer runs, so the archive feed flag alone does not fill the archive ring.
TEST_F(AcquisitionTest, TheArchiveRingFillsOnlyWhileTheArchiveRunsAndFeeds) {
  StartConsumers({Consumer::Display});
  StartRunning();
  channels->archiveFeed.exchange(1);  // feed set but no archive thread running
  ASSERT_TRUE(device->Complete(NumberedBatch(0, 2)));
  ASSERT_TRUE(Of(Consumer::Display).WaitForProcessed(2));
  EXPECT_EQ(channels->archiveRing.ProducerIndex(), 0u);
  EXPECT_FALSE(channels->archiveData.IsSet());
  // Nothing is counted as lost to the archive, because none was running.
  EXPECT_EQ(channels->archivePassedOver.load(), 0u) << "no recording runs: nothing is lost to it";
}

TEST_F(AcquisitionTest, AReadCompletedAtOnceInTheLoopSignalsNobodyAndIsHandledLater) {
  StartConsumers({Consumer::Display});
  // The six initial reads pend. The seventh queue call, which reissues slot 0 after its
  // completion, completes at once with record 100.
  device->Script(Step::Pend(), 6);
  device->Script(Step::AtOnce(NumberedBatch(100, 1)));  // slot 0 issued again
  StartRunning();
  ASSERT_TRUE(device->Complete(NumberedBatch(0, 1)));  // slot 0
  ASSERT_TRUE(device->WaitForQueueCalls(7));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong signal
  // The immediate completion inside the loop signals no consumer, so even record 0 waits until a
  // later pending read completes.
  EXPECT_EQ(Of(Consumer::Display).Batches(), 0u);
  EXPECT_FALSE(channels->displayData.IsSet());

  // Slot 1's completion signals. The thread then handles slot 0's held data along with slot 1's,
  // so the display reads 0 and 1.
  ASSERT_TRUE(device->Complete(NumberedBatch(1, 1)));  // slot 1: signals, both are read
  ASSERT_TRUE(Of(Consumer::Display).WaitForProcessed(2));
  EXPECT_EQ(Of(Consumer::Display).PayloadLens(), (std::vector<std::uint32_t>{0, 1}));
  // Until the consumer has finished a batch, new batches are not copied to its ring.
  const auto idle = [&] { return channels->displayFeed.load() == 1; };
  ASSERT_TRUE(Eventually(idle));
  // One record per slot, numbered after the slot, each read only once the display is idle again.
  for (std::uint32_t slot = 2; slot < 5; ++slot) {
    ASSERT_TRUE(device->Complete(NumberedBatch(slot, 1)));
    ASSERT_TRUE(Of(Consumer::Display).WaitForProcessed(slot + 1));
    ASSERT_TRUE(Eventually(idle));
  }
  // Slot 5's read is issued again at once as well, so no signal comes between its batch and
  // slot 0's, which is fetched and distributed now that slot 0 is awaited again.
  device->Script(Step::AtOnce());
  // Record 100, the data slot 0's reissue got at once, reaches the display after record 5.
  ASSERT_TRUE(device->Complete(NumberedBatch(5, 1)));
  ASSERT_TRUE(Of(Consumer::Display).WaitForProcessed(7));
  EXPECT_EQ(Of(Consumer::Display).PayloadLens(),
            (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 100}));
}

TEST_F(AcquisitionTest, AByteCountBeyondTheBufferIsNeverRead) {
  StartConsumers({Consumer::Display});
  StartRunning();
  // 250 full-slot records fill the 388000 bytes exactly; the device claims more.
  const auto full = Pack(std::vector<std::vector<std::byte>>(250, RawRecord(1516)));
  // 250 records of RawRecord(1516) give 388000 / 250 = 1552 bytes each.
  ASSERT_EQ(full.size(), kReadLength);
  // The device reports 400000 bytes. Only the buffer's 250 records are distributed, and the
  // producer index moves by exactly 250.
  ASSERT_TRUE(device->Complete(full, 400000));
  ASSERT_TRUE(Of(Consumer::Display).WaitForProcessed(250));
  EXPECT_EQ(channels->displayRing.ProducerIndex(), 250u);
}

TEST_F(AcquisitionTest, AStopRequestCancelsWaitsForAllReadsThenStopsConsumersInOrder) {
  // Device events and consumer stops go into one timeline, so their relative order can be checked.
  device->OnEvent([&](const std::string& what) { timeline.Add(what); });
  channels->archiveFeed.exchange(1);
  // Consumers start as helper, display, archive, yet the expected stop order is archive, display,
  // helper.
  StartConsumers({Consumer::Helper, Consumer::Display, Consumer::Archive});
  StartRunning();
  device->HoldCancelledReads(true);
  channels->acquisitionStop.Set();
  ASSERT_TRUE(device->WaitForCancel());
  // With all six cancelled reads held, no consumer stop may come yet; the pause gives a wrong stop
  // time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong early stop
  // All six reads were awaited after the cancel.
  EXPECT_EQ(device->ReleaseCancelled(), 6u);
  ASSERT_TRUE(channels->acquisitionExited.Wait(20000));
  ASSERT_TRUE(Ended());

  EXPECT_EQ(timeline.Entries(),
            (std::vector<std::string>{"cancel", "read finished", "read finished", "read finished",
                                      "read finished", "read finished", "read finished",
                                      "archive stop", "display stop", "helper stop"}));
  for (Consumer c : {Consumer::Display, Consumer::Helper, Consumer::Archive})
    EXPECT_TRUE(Of(c).StoppedBeforeAcquisitionExited());
  EXPECT_EQ(channels->acquisitionRunning.load(), 0u);
  EXPECT_TRUE(channels->archiveExited.IsSet());
  EXPECT_TRUE(notifier->Messages().empty());
}

TEST_F(AcquisitionTest, AConsumerThatIsNotRunningIsNeitherSignalledNorAwaited) {
  StartConsumers({Consumer::Display});
  StartRunning();
  ASSERT_TRUE(device->Complete(NumberedBatch(0, 1)));
  ASSERT_TRUE(Of(Consumer::Display).WaitForProcessed(1));
  // The helper thread never started, yet its ring was filled. The copy depends on helperFeed only.
  EXPECT_EQ(channels->helperRing.ProducerIndex(), 1u) << "helperFeed alone decides the copy";

  channels->acquisitionStop.Set();
  ASSERT_TRUE(channels->acquisitionExited.Wait(20000));
  EXPECT_TRUE(channels->displayExited.IsSet());
  // Consumers that never ran get no stop event, and the thread does not wait for them.
  EXPECT_FALSE(channels->helperStop.IsSet());
  EXPECT_FALSE(channels->archiveStop.IsSet());
}

TEST_F(AcquisitionTest, EveryFailureShowsItsMessageAndStopsTheConsumers) {
  struct Case {
    const char* message;
    std::function<void(AcquisitionTest&)> before;  // script before the start
    std::function<void(AcquisitionTest&)> after;   // once the thread runs
    bool cancels;
  };
  // Five failing paths. A first queue call that fails leaves nothing to cancel. A queue failure
  // after three pending reads cancels them. Closing the stop event makes the wait fail. A read
  // that completes with an error fails at fetching its result. A reissue that fails after a
  // completion fails without a pending read.
  const Case cases[] = {
      {"Read Error occurs when queue up reads!",
       [](AcquisitionTest& t) { t.device->Script(Step::FailQueue()); }, nullptr, false},
      {"Read Error occurs when queue up reads!",
       [](AcquisitionTest& t) {
         t.device->Script(Step::Pend(), 3);
         t.device->Script(Step::FailQueue());
       },
       nullptr, true},
      {"Read Error at errorcode = WAIT_FAILED", nullptr,
       [](AcquisitionTest& t) { t.channels->acquisitionStop.Close(); }, true},
      {"Read Error at GetOverlappedResult!", nullptr,
       [](AcquisitionTest& t) { ASSERT_TRUE(t.device->CompleteWithError()); }, true},
      {"Read Error without pending!",
       [](AcquisitionTest& t) {
         t.device->Script(Step::Pend(), 6);
         t.device->Script(Step::FailQueue());
       },
       [](AcquisitionTest& t) { ASSERT_TRUE(t.device->Complete(NumberedBatch(0, 2))); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // No TearDown between cases: the previous thread has ended and its consumers have exited, so
    // the fixture state is only replaced.
    channels = std::make_shared<CaptureChannels>();
    device = std::make_shared<FakeCaptureDevice>();
    notifier = std::make_shared<test::RecordingNotifier>();
    for (auto& consumer : consumers) consumer.reset();
    StartConsumers({Consumer::Display, Consumer::Helper});
    if (c.before) c.before(*this);
    if (c.after) {
      StartRunning();
      c.after(*this);
    } else {
      StartAcquisition();
    }
    ASSERT_TRUE(Ended());
    const auto messages = notifier->Messages();
    // Exactly one message, owned by the frame, with caption "Error", and the consumers exited. The
    // acquisitionExited event is left unset, unlike a normal stop.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, c.message);
    EXPECT_EQ(messages[0].caption, "Error");
    EXPECT_TRUE(messages[0].ownedByFrame);
    EXPECT_EQ(channels->acquisitionRunning.load(), 0u);
    EXPECT_FALSE(channels->acquisitionExited.IsSet());
    EXPECT_TRUE(channels->displayExited.IsSet());
    EXPECT_TRUE(channels->helperExited.IsSet());
    EXPECT_EQ(device->CancelCalls(), c.cancels ? 1u : 0u);
    EXPECT_EQ(device->ReadsInFlight(), 0u);
    // Reset after its join, so a later TearDown does not stop an ended thread again.
    acquisition.reset();
  }
}

// Failures while the object is being built return nullptr and show a message with no owner,
// because no frame is wired yet.
TEST(AcquisitionConstructionTest, FailuresShowTheirMessageWithoutOwner) {
  struct Case {
    const char* message;
    CAquisitionThread::Resources resources;
  };
  int calls = 0;
  // The first case's buffer allocator fails on its fourth call. The second case leaves the buffer
  // allocator empty and gives an event factory that throws bad_alloc.
  const Case cases[] = {
      {"Insufficient memory available when allocating aquisition thread buffer!",
       {[&](std::size_t n) { return ++calls == 4 ? nullptr : std::make_unique<std::byte[]>(n); },
        nullptr}},
      {"Can not create event object in the acquisition thread!",
       {nullptr, []() -> std::unique_ptr<Event> { throw std::bad_alloc(); }}},
  };
  for (const auto& c : cases) {
    test::RecordingNotifier notifier;
    EXPECT_EQ(CAquisitionThread::Create(notifier, c.resources), nullptr);
    const auto messages = notifier.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, c.message);
    EXPECT_EQ(messages[0].caption, "Error");
    EXPECT_FALSE(messages[0].ownedByFrame);
  }
}

TEST(AcquisitionShutdownTest, AnAbandonedThreadKeepsWhatItUsesUntilItReturns) {
  auto channels = std::make_shared<CaptureChannels>();
  auto device = std::make_shared<FakeCaptureDevice>();
  auto notifier = std::make_shared<test::RecordingNotifier>();
  // Watches the channels without keeping them alive, so their release can be seen.
  std::weak_ptr<CaptureChannels> watch = channels;
  {
    auto thread = CAquisitionThread::Create(*notifier);
    ASSERT_TRUE(thread->CreateThread());
    thread->Wire({device,
                  channels,
                  std::make_shared<CountingFrameLink>(),
                  notifier,
                  std::make_shared<MemorySettingsStore>(),
                  {},
                  {}});
    thread->Resume();
    ASSERT_TRUE(device->WaitForPending(6));
    // A device that does not finish its cancelled reads keeps the thread waiting.
    device->HoldCancelledReads(true);
    channels->acquisitionStop.Set();
    ASSERT_TRUE(device->WaitForCancel());
    // The thread is still waiting for its cancelled reads when the object and the test's channels
    // pointer go away.
    EXPECT_FALSE(thread->Join(0));
    channels.reset();
  }  // the frame deletes the thread object and its channels
  // Releasing the six held reads lets the thread return. Only then do the last owners of the
  // channels go, and the weak pointer expires.
  EXPECT_EQ(device->ReleaseCancelled(), 6u);
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
}

// The object is destroyed having only created its thread, without Wire or Resume.
TEST(AcquisitionShutdownTest, AThreadDiscardedBeforeItsResumeNeverRuns) {
  auto device = std::make_shared<FakeCaptureDevice>();
  test::RecordingNotifier notifier;
  {
    auto thread = CAquisitionThread::Create(notifier);
    ASSERT_TRUE(thread->CreateThread());
  }
  EXPECT_EQ(device->QueueCalls(), 0u);
}

}  // namespace
}  // namespace tw
