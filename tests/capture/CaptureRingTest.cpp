#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/CaptureChannels.h"
#include "core/CaptureRing.h"
#include "display/DnsAnswerParser.h"
#include "support/Eventually.h"
#include "support/RecordBuilder.h"
#include "support/ScriptedConsumer.h"

namespace tw {
namespace {

using test::Eventually;
using test::Pack;
using test::RawRecord;
using test::ScriptedConsumer;

// Records whose payloadLen tells which one each is: from, from + 1, ...
std::vector<std::byte> NumberedBatch(std::uint32_t from, std::uint32_t count) {
  std::vector<std::vector<std::byte>> records;
  for (std::uint32_t i = 0; i < count; ++i) records.push_back(RawRecord(from + i));
  return Pack(records);
}

std::uint32_t LenAt(const CaptureRing& ring, std::uint32_t slot) {
  return StatedPayloadLen(ring.Slot(slot).data());
}

TEST(CaptureRingTest, BatchOf600RecordsWrapsAndOverwritesTheOldest) {
  auto ring = std::make_unique<CaptureRing>();
  ASSERT_TRUE(ring->Allocated());
  EXPECT_EQ(ring->ProducerIndex(), 0u);
  ring->AppendBatch(NumberedBatch(0, 600));
  EXPECT_EQ(ring->ProducerIndex(), 100u);
  EXPECT_EQ(LenAt(*ring, 0), 500u);
  EXPECT_EQ(LenAt(*ring, 99), 599u);
  EXPECT_EQ(LenAt(*ring, 100), 100u);
  EXPECT_EQ(LenAt(*ring, 499), 499u);
  EXPECT_EQ(ring->Dropped(), 0u);
}

TEST(CaptureRingTest, RecordsAreCopiedWholeToTheSlotStart) {
  auto ring = std::make_unique<CaptureRing>();
  const auto record = test::RecordBuilder().From("10.1.2.3", 53).To("10.0.0.9", 4000).Udp().Build();
  ring->AppendBatch(Pack({RawRecord(0), record}));
  ASSERT_EQ(ring->ProducerIndex(), 2u);
  EXPECT_EQ(std::memcmp(ring->Slot(1).data(), record.data(), record.size()), 0);
  EXPECT_EQ(LenAt(*ring, 0), 0u);
}

TEST(CaptureRingTest, MalformedRecordsAreCountedAndNeverOverrunASlot) {
  auto ring = std::make_unique<CaptureRing>();
  // Fill up to the last slot of the block, where an unbounded copy would leave the allocation.
  ring->AppendBatch(NumberedBatch(0, 499));
  ASSERT_EQ(ring->ProducerIndex(), 499u);

  // A direct append of more than a slot keeps only the slot's worth.
  std::vector<std::byte> oversized(3000, std::byte{0x5A});
  ring->Append(oversized);
  EXPECT_EQ(ring->ProducerIndex(), 0u);
  EXPECT_EQ(ring->Slot(499)[kSlotSize - 1], std::byte{0x5A});

  // Longer than a slot: skipped and counted; running past the batch: the batch ends there.
  auto cut = Pack({RawRecord(7), RawRecord(1517), RawRecord(8), RawRecord(100)});
  cut.resize(cut.size() - 10);
  ring->AppendBatch(cut);
  EXPECT_EQ(ring->ProducerIndex(), 2u);
  EXPECT_EQ(LenAt(*ring, 0), 7u);
  EXPECT_EQ(LenAt(*ring, 1), 8u);
  EXPECT_EQ(ring->Dropped(), 2u);
}

TEST(CaptureRingTest, ARecordTheConsumerReadsOnlyByItsHeaderLeavesItsPayloadBehind) {
  auto ring = std::make_unique<CaptureRing>();
  const auto answer = test::RecordBuilder()
                          .From("10.0.0.1", 53)
                          .To("10.0.0.9", 4000)
                          .Udp()
                          .Data(std::string(300, 'a'))
                          .Build();
  const auto web = test::RecordBuilder()
                       .From("10.2.0.1", 80)
                       .To("10.0.0.9", 4001)
                       .Tcp()
                       .FrameLength(1514)
                       .Build();
  const auto asked = test::RecordBuilder()
                         .From("10.0.0.9", 4000)
                         .To("10.0.0.1", 53)
                         .Udp()
                         .Outgoing()
                         .Data(std::string(40, 'q'))
                         .Build();
  ring->AppendBatch(Pack({web, web, web}));  // slots 3-5 hold a stale full frame
  ring->AppendBatch(Pack({answer, web, asked}),
                    [](const CaptureRecordHeader& h) { return MayCarryDnsAnswer(h); });
  ASSERT_EQ(ring->ProducerIndex(), 6u);
  EXPECT_EQ(std::memcmp(ring->Slot(3).data(), answer.data(), answer.size()), 0)
      << "an incoming answer from port 53 is copied whole";
  for (const auto& [slot, record] : {std::pair{4u, &web}, std::pair{5u, &asked}})
    EXPECT_EQ(std::memcmp(ring->Slot(slot).data(), record->data(), kRecordHeaderSize), 0)
        << "slot " << slot << " keeps the header, with the payload length it states";
  EXPECT_EQ(ring->Dropped(), 0u);
}

TEST(CaptureRingTest, DistanceIsTakenModuloTheRing) {
  EXPECT_EQ(RingDistance(0, 0), 0u);
  EXPECT_EQ(RingDistance(0, 100), 100u);
  EXPECT_EQ(RingDistance(450, 50), 100u);
  EXPECT_EQ(RingDistance(499, 0), 1u);
  EXPECT_EQ(NextRingIndex(499), 0u);
}

TEST(CaptureChannelsTest, StartValuesAndResetBeforeStart) {
  auto c = std::make_shared<CaptureChannels>();
  EXPECT_EQ(c->displayFeed.load(), 1u);
  EXPECT_EQ(c->helperFeed.load(), 1u);
  EXPECT_EQ(c->archiveFeed.load(), 0u);
  EXPECT_EQ(c->acquisitionRunning.load(), 0u);
  c->displayRing.Append(RawRecord(1));
  c->helperStop.Set();
  c->archiveFlushed.Set();
  c->displayFeed.exchange(0);
  c->archiveRunning.exchange(1);
  c->ResetForStart();
  EXPECT_FALSE(c->helperStop.IsSet());
  EXPECT_FALSE(c->archiveFlushed.IsSet());
  EXPECT_EQ(c->displayFeed.load(), 1u);
  EXPECT_EQ(c->archiveRunning.load(), 0u);
  EXPECT_EQ(c->displayRing.ProducerIndex(), 1u) << "producer indices are never reset";
}

// The consumer protocol, driven by hand in place of the acquisition thread.
class RingConsumerTest : public ::testing::Test {
 protected:
  void Start(Consumer which) {
    channel = ChannelOf(channels, which);
    consumer = std::make_unique<ScriptedConsumer>(channel, "consumer");
    consumer->Start();
    ASSERT_TRUE(Eventually([&] { return channel.running->load() == 1; }));
  }
  void TearDown() override {
    if (consumer) {
      channel.stop->Set();
      consumer->Join();
    }
  }
  void Signal() { channel.data->Set(); }
  bool BatchFinished() { return !channel.data->IsSet() && channel.feed->load() == 1; }

  std::shared_ptr<CaptureChannels> channels = std::make_shared<CaptureChannels>();
  ConsumerChannel channel;
  std::unique_ptr<ScriptedConsumer> consumer;
};

TEST_F(RingConsumerTest, DrainsToTheProducerWithFeedClearedThenResetsDataAndFeeds) {
  Start(Consumer::Display);
  channels->displayRing.AppendBatch(NumberedBatch(10, 3));
  Signal();
  ASSERT_TRUE(consumer->WaitForBatches(1));
  ASSERT_TRUE(Eventually([&] { return BatchFinished(); }));
  EXPECT_EQ(consumer->PayloadLens(), (std::vector<std::uint32_t>{10, 11, 12}));
  EXPECT_EQ(consumer->FeedSeenInBatch(), (std::vector<std::uint32_t>{0, 0, 0}));

  // The next batch starts where the last one ended.
  channels->displayRing.AppendBatch(NumberedBatch(20, 2));
  Signal();
  ASSERT_TRUE(consumer->WaitForBatches(2));
  EXPECT_EQ(consumer->PayloadLens(), (std::vector<std::uint32_t>{10, 11, 12, 20, 21}));
}

TEST_F(RingConsumerTest, AnIdleConsumerSeesOnlyTheDistanceAfterAnOverrun) {
  Start(Consumer::Helper);
  channels->helperRing.AppendBatch(NumberedBatch(0, 600));
  Signal();
  ASSERT_TRUE(consumer->WaitForBatches(1));
  const auto lens = consumer->PayloadLens();
  ASSERT_EQ(lens.size(), 100u);
  EXPECT_EQ(lens.front(), 500u);
  EXPECT_EQ(lens.back(), 599u);
}

TEST_F(RingConsumerTest, TheProducerIndexIsReadAfreshBeforeEverySlot) {
  Start(Consumer::Display);
  // Records that arrive while the batch runs belong to it. Hooks run on the consumer thread,
  // which the fixture joins only after the body's locals are gone, and are copied for each
  // call: their state is shared and owned by the hook.
  const auto appended = std::make_shared<std::atomic<bool>>(false);
  consumer->OnSlot([this, appended](ScriptedConsumer&, RingSlot) {
    if (!appended->exchange(true)) channels->displayRing.AppendBatch(NumberedBatch(50, 2));
    return ScriptedConsumer::SlotAction::Next;
  });
  channels->displayRing.Append(RawRecord(49));
  Signal();
  ASSERT_TRUE(consumer->WaitForBatches(1));
  EXPECT_EQ(consumer->PayloadLens(), (std::vector<std::uint32_t>{49, 50, 51}));
}

TEST_F(RingConsumerTest, EndingABatchEarlySkipsToTheProducer) {
  Start(Consumer::Display);
  const auto skipped = std::make_shared<std::atomic<std::uint32_t>>(0);
  consumer->OnSlot([skipped](ScriptedConsumer& c, RingSlot slot) {
    if (StatedPayloadLen(slot.data()) != 2) return ScriptedConsumer::SlotAction::Next;
    skipped->store(c.SkipToProducer());
    return ScriptedConsumer::SlotAction::EndBatch;
  });
  channels->displayRing.AppendBatch(NumberedBatch(0, 10));
  Signal();
  ASSERT_TRUE(consumer->WaitForBatches(1));
  EXPECT_EQ(skipped->load(), 8u) << "the current slot and the seven after it";
  EXPECT_EQ(consumer->PayloadLens(), (std::vector<std::uint32_t>{0, 1, 2}));
  ASSERT_TRUE(Eventually([&] { return BatchFinished(); }));

  channels->displayRing.AppendBatch(NumberedBatch(100, 2));
  Signal();
  ASSERT_TRUE(consumer->WaitForBatches(2));
  EXPECT_EQ(consumer->PayloadLens(), (std::vector<std::uint32_t>{0, 1, 2, 100, 101}));
}

TEST_F(RingConsumerTest, AFailedBatchEndsTheLoopWithoutExited) {
  Start(Consumer::Archive);
  consumer->OnSlot(
      [](ScriptedConsumer&, RingSlot) { return ScriptedConsumer::SlotAction::FailBatch; });
  channels->archiveRing.AppendBatch(NumberedBatch(0, 3));
  Signal();
  ASSERT_TRUE(consumer->WaitForEnd());
  consumer->Join();
  EXPECT_EQ(channels->archiveRunning.load(), 0u);
  EXPECT_FALSE(channels->archiveExited.IsSet());
  EXPECT_FALSE(channels->archiveData.IsSet());
  EXPECT_EQ(channels->archiveFeed.load(), 1u);
  EXPECT_EQ(consumer->PayloadLens().size(), 1u);
}

TEST_F(RingConsumerTest, TheExtraEventRunsWithFeedCleared) {
  Start(Consumer::Archive);
  channels->archiveFeed.exchange(1);
  channels->archiveFlush.Set();
  ASSERT_TRUE(Eventually([&] { return !channels->archiveFlush.IsSet(); }));
  ASSERT_TRUE(Eventually([&] { return channels->archiveFeed.load() == 1; }));
  EXPECT_EQ(channels->archiveRunning.load(), 1u);
  EXPECT_EQ(consumer->Batches(), 0u);
}

TEST_F(RingConsumerTest, StopWinsOverDataAndSetsExited) {
  Start(Consumer::Helper);
  channels->helperRing.AppendBatch(NumberedBatch(0, 3));
  // Both at once: the stop comes first in the wait, so the batch is never read.
  channels->helperStop.Set();
  Signal();
  ASSERT_TRUE(channels->helperExited.Wait(10000));
  consumer->Join();
  EXPECT_EQ(channels->helperRunning.load(), 0u);
  EXPECT_EQ(consumer->Batches(), 0u);
}

TEST_F(RingConsumerTest, ABatchHandedOverAfterTheLastLookIsTakenWithoutAnotherSignal) {
  Start(Consumer::Archive);
  // A producer that does not wait for the feed flag appends and signals between the drain's
  // last look at the producer index and the reset of the data event, which eats the signal.
  const auto handedOver = std::make_shared<std::atomic<bool>>(false);
  consumer->AfterDrain([this, handedOver] {
    if (handedOver->exchange(true)) return;
    channels->archiveRing.Append(RawRecord(61));
    channels->archiveData.Set();
  });
  channels->archiveRing.Append(RawRecord(60));
  Signal();
  ASSERT_TRUE(consumer->WaitForProcessed(2)) << "the late record was left in the ring";
  EXPECT_EQ(consumer->PayloadLens(), (std::vector<std::uint32_t>{60, 61}));
  ASSERT_TRUE(Eventually([&] { return BatchFinished(); }));
  EXPECT_TRUE(consumer->CaughtUp());
}

TEST_F(RingConsumerTest, AFlushAskedForWhileBatchesKeepComingWaitsOneBatchOnly) {
  Start(Consumer::Archive);
  // A source that always has the next batch in by the time the last one is drained keeps the
  // data event set, which comes before the flush in the wait.
  // The hook runs until the fixture joins the consumer, after the body has returned.
  const auto feeding = std::make_shared<std::atomic<bool>>(true);
  const auto next = std::make_shared<std::atomic<std::uint32_t>>(1);
  consumer->AfterDrain([this, feeding, next] {
    if (!feeding->load()) return;
    channels->archiveRing.Append(RawRecord(next->fetch_add(1) % 1000));
    channels->archiveData.Set();
  });
  channels->archiveRing.Append(RawRecord(0));
  Signal();
  ASSERT_TRUE(consumer->WaitForBatches(3));
  channels->archiveFlush.Set();
  const bool flushed = Eventually([&] { return !channels->archiveFlush.IsSet(); });
  feeding->store(false);
  EXPECT_TRUE(flushed) << "the flush waited behind the batches";
}

TEST_F(RingConsumerTest, AFailedWaitClearsRunningWithoutExited) {
  Start(Consumer::Display);
  channels->displayData.Close();
  ASSERT_TRUE(consumer->WaitForEnd());
  consumer->Join();
  EXPECT_EQ(channels->displayRunning.load(), 0u);
  EXPECT_FALSE(channels->displayExited.IsSet());
}

}  // namespace
}  // namespace tw
