/*
 * Tests the display consumer thread, the helper thread and the file-time closeness rule behind the
 * burst limit. Each display test builds a CDisplayThread from a stepping clock, a logging frame
 * link, in-memory settings, a session table and a displaying rule set. It creates, wires and
 * resumes the thread, then pushes records into the display ring and waits until the batch is
 * consumed before comparing what the link saw. Helper tests drive a CHelperThread through its own
 * ring and check what its name cache learns from DNS answers and when a look-up may answer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/CDisplayThread.h"
#include "capture/CHelperThread.h"
#include "core/CaptureChannels.h"
#include "core/SettingsStore.h"
#include "display/SessionTable.h"
#include "rules/RuleSet.h"
#include "support/DnsMessage.h"
#include "support/Eventually.h"
#include "support/RecordBuilder.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::Eventually;
using test::RecordBuilder;

// File time that moves on by `step` at every reading, so a batch drains "within milliseconds";
// Jump() makes a quiet spell.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::uint64_t start, std::uint64_t step) : now_(start), step_(step) {}
  // Divides by 10,000,000 ticks a second, matching the 10000-per-millisecond step; reading the
  // seconds never moves the clock on.
  std::uint64_t NowSeconds() override { return now_.load() / 10000000u; }
  // fetch_add returns the value before the step, so the first reading is `start` and every later
  // one is `step` larger.
  std::uint64_t NowFileTime() override { return now_.fetch_add(step_); }
  // Moves time without a reading; the next NowFileTime returns the jumped value.
  void Jump(std::uint64_t by) { now_.fetch_add(by); }

 private:
  std::atomic<std::uint64_t> now_;
  std::uint64_t step_;
};

// What the display thread hands the frame, in order.
class LogLink final : public FrameLink {
 public:
  explicit LogLink(std::shared_ptr<DisplayShared> shared) : shared_(std::move(shared)) {}

  // Reads the slot the display thread filled at the moment of the call, so the log keeps only the
  // source port; tests give each record its own port to tell which were listed.
  void SendListPacket() override { Add("list " + std::to_string(PortIn(shared_->packetScratch))); }
  void PostSkippedPackets(std::uint32_t count) override { Add("skipped " + std::to_string(count)); }
  void PostSessionLines() override { Add("lines"); }
  void SendRecordingEnded() override { Add("recording ended"); }
  void PostShowWizard() override {}
  // The log entry and the stored update are added under one lock, so "detail" entries and the
  // updates stay in the same order.
  void PostDetailUpdate(std::unique_ptr<DetailUpdate> update) override {
    std::lock_guard lock(mutex_);
    log_.push_back("detail");
    updates_.push_back(std::move(update));
  }
  void PostDetailSkipped(std::uint32_t count) override {
    Add("detail skipped " + std::to_string(count));
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Moves the collected updates out, so each update goes to exactly one caller.
  std::vector<std::unique_ptr<DetailUpdate>> TakeUpdates() {
    std::lock_guard lock(mutex_);
    return std::move(updates_);
  }
  // The source port of the record at the start of a slot, in host order.
  static int PortIn(std::span<const std::byte> slot) {
    CaptureRecordHeader h;
    // Copying the header out avoids reading a possibly unaligned struct in place; the slot must
    // hold at least a whole header.
    std::memcpy(&h, slot.data(), sizeof h);
    return NetToHost16(h.srcPort);
  }

 private:
  void Add(std::string what) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(what));
  }
  std::shared_ptr<DisplayShared> shared_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::unique_ptr<DetailUpdate>> updates_;
};

class DisplayThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tw-display-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // notifier_ is set by its member initializer before SetUp runs, so the rule set can take a
    // reference to it here.
    rules_ = std::make_shared<RuleSet>(RuleKind::Displaying, folder_, *notifier_);
  }
  void TearDown() override {
    // Stops the thread before removing the folder its rule set reads from.
    Stop();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  void UseRules(const std::string& text) {
    // Written in binary so the CRLF line ends reach the rule parser unchanged; the test fails at
    // once if the rules do not load.
    std::ofstream(folder_ / "Display.rul", std::ios::binary) << text;
    ASSERT_TRUE(rules_->LoadRuleFile());
  }

  void Start() {
    thread_ = std::make_unique<CDisplayThread>();
    ASSERT_TRUE(thread_->CreateThread());
    // Wiring happens between creation and Resume, so the thread starts with all its collaborators
    // in place.
    thread_->Wire({channels_, link_, notifier_, clock_,
                   std::shared_ptr<SettingsStore>(std::shared_ptr<SettingsStore>(), &settings_),
                   shared_, table_, rules_});
    thread_->Resume();
  }
  void Stop() {
    if (!thread_) return;
    // Signals a stop only while the thread still runs: a thread that has already left never sets
    // displayExited, and waiting for it would only time out.
    if (channels_->displayRunning.load() != 0) {
      channels_->displayStop.Set();
      EXPECT_TRUE(channels_->displayExited.Wait(10000));
    }
    EXPECT_TRUE(thread_->Join(10000));
    thread_.reset();
  }

  // Copies the records into the display ring, signals a batch and waits until it is done.
  void Feed(const std::vector<std::vector<std::byte>>& records) {
    for (const auto& r : records) channels_->displayRing.Append(r);
    channels_->displayData.Set();
    // A batch counts as done once the thread has cleared the data event and displayFeed reads 1.
    ASSERT_TRUE(Eventually(
        [&] { return !channels_->displayData.IsSet() && channels_->displayFeed.load() == 1; }));
  }

  static std::vector<std::byte> Udp(std::uint16_t port) {
    return RecordBuilder().From("10.0.0.9", port).To("10.0.0.1", 9).Udp().Data("x").Build();
  }
  static std::vector<std::byte> Tcp(std::uint16_t port) {
    return RecordBuilder().From("10.0.0.9", port).To("10.0.0.1", 80).Tcp().Build();
  }

  fs::path folder_;
  std::shared_ptr<test::RecordingNotifier> notifier_ = std::make_shared<test::RecordingNotifier>();
  std::shared_ptr<CaptureChannels> channels_ = std::make_shared<CaptureChannels>();
  std::shared_ptr<DisplayShared> shared_ = std::make_shared<DisplayShared>();
  std::shared_ptr<LogLink> link_ = std::make_shared<LogLink>(shared_);
  // Lower 32 bits far from a wrap; 1 ms a reading.
  std::shared_ptr<SteppingClock> clock_ =
      std::make_shared<SteppingClock>(0x01DB000010000000ull, 10000);
  MemorySettingsStore settings_;
  // settings_ is declared before table_, so it is constructed before the table that takes it;
  // link_ likewise follows shared_.
  std::shared_ptr<SessionTable> table_ = std::make_shared<SessionTable>(settings_, nullptr);
  std::shared_ptr<RuleSet> rules_;
  std::unique_ptr<CDisplayThread> thread_;
};

// A gap of 999999 ticks is close and 1000000 is not, so the limit is 100 ms. The pair 500000 ticks
// apart across a change of the upper 32 bits is not close either, so closeness does not rest on
// the 64-bit difference alone.
TEST(BurstLimitTest, ClosenessOfFileTimes) {
  struct Case {
    std::uint64_t t, last;
    bool close;
  };
  const Case cases[] = {
      {0x0000000100000000ull + 999999, 0x0000000100000000ull, true},
      {0x0000000100000000ull + 1000000, 0x0000000100000000ull, false},
      {0x0000000100000000ull, 0x0000000100000000ull, true},
      // 50 ms apart across a change of the upper 32 bits.
      {0x0000000200000000ull + 200000, 0x00000001FFFFFFFFull - 299999, false},
      // The first record: the last shown time is 0.
      {0x01DB000010000000ull, 0, false},
      // An earlier time gives a huge unsigned difference.
      {0x0000000100000010ull, 0x0000000100000020ull, false},
  };
  // Prints the failing time in hex to tell the cases apart.
  for (const Case& c : cases) EXPECT_EQ(IsClose(c.t, c.last), c.close) << std::hex << c.t;
}

// Fifty records arrive 1 ms apart, so the first six are listed and the other 44 are passed over.
// The count is reported only once a record comes after a quiet spell.
TEST_F(DisplayThreadTest, PacketBurstListsSixThenReportsTheSkipped) {
  shared_->displayMode.store(static_cast<std::uint32_t>(DisplayMode::Packet));
  Start();
  std::vector<std::vector<std::byte>> burst;
  for (std::uint16_t p = 1; p <= 50; ++p) burst.push_back(Udp(p));
  Feed(burst);
  EXPECT_EQ(link_->Log(),
            (std::vector<std::string>{"list 1", "list 2", "list 3", "list 4", "list 5", "list 6"}));
  // The consumer is caught up even though 44 records were never listed.
  EXPECT_TRUE(thread_->Consumer()->CaughtUp());

  // 2000000 ticks is twice the closeness limit, so record 51 starts a fresh burst after reporting
  // the 44.
  clock_->Jump(2000000);  // 200 ms later
  Feed({Udp(51)});
  const std::vector<std::string> log = link_->Log();
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[6], "skipped 44");
  EXPECT_EQ(log[7], "list 51");
}

TEST_F(DisplayThreadTest, SkipCountsSlotsThatWouldNotPassTheRules) {
  UseRules("INCLUDED\r\nProtocol==TCP and Direction==Both\r\n");
  // Confirms before the run that the rules reject a UDP header, so the UDP records below test skip
  // counting and not matching.
  ASSERT_FALSE(rules_->MatchRecord(RecordBuilder().Udp().Header()));
  shared_->displayMode.store(static_cast<std::uint32_t>(DisplayMode::Packet));
  Start();
  std::vector<std::vector<std::byte>> batch;
  batch.push_back(Udp(100));  // not shown, not counted: no burst has begun
  for (std::uint16_t p = 1; p <= 7; ++p) batch.push_back(Tcp(p));
  for (std::uint16_t p = 200; p < 203; ++p) batch.push_back(Udp(p));
  batch.push_back(Tcp(8));
  batch.push_back(Tcp(9));
  Feed(batch);
  // The seventh TCP record ends the batch: it, three UDP and two TCP records are passed over.
  clock_->Jump(2000000);
  // UDP 300 fails the rules and is neither shown nor counted; TCP 10 comes after the quiet spell,
  // so "skipped 6" is posted first and then TCP 10 is listed.
  Feed({Udp(300), Tcp(10)});
  EXPECT_EQ(link_->Log(), (std::vector<std::string>{"list 1", "list 2", "list 3", "list 4",
                                                    "list 5", "list 6", "skipped 6", "list 10"}));
}

TEST_F(DisplayThreadTest, ErrorMessageModeLeavesTheRingUnread) {
  shared_->displayMode.store(static_cast<std::uint32_t>(DisplayMode::ErrorMessage));
  Start();
  Feed({Udp(1), Udp(2)});
  // Unread, yet caught up: a replay paced to its consumers must not wait for this view.
  EXPECT_TRUE(Eventually([&] { return thread_->Consumer()->CaughtUp(); }));
  EXPECT_TRUE(link_->Log().empty());

  shared_->displayMode.store(static_cast<std::uint32_t>(DisplayMode::Packet));
  Feed({Udp(3)});
  // Records 1 and 2 are listed now, so the error-message mode left the ring position where it was.
  EXPECT_EQ(link_->Log(), (std::vector<std::string>{"list 1", "list 2", "list 3"}));
}

TEST_F(DisplayThreadTest, SessionModeMakesSessionsItselfAndTellsTheListOnce) {
  // No display mode is stored, so this runs in the default session mode.
  Start();
  const auto out = RecordBuilder()
                       .From("10.0.0.1", 40000)
                       .To("10.0.0.2", 80)
                       .Tcp()
                       .Outgoing()
                       .FrameLength(100)
                       .Build();
  const auto in =
      RecordBuilder().From("10.0.0.2", 80).To("10.0.0.1", 40000).Tcp().FrameLength(300).Build();
  const auto other = RecordBuilder()
                         .From("10.0.0.1", 40001)
                         .To("10.0.0.2", 80)
                         .Tcp()
                         .Outgoing()
                         .FrameLength(60)
                         .Build();
  // The record after the first already finds the session; the list hears once that lines
  // wait, however many sessions come before it takes them.
  Feed({out, in, out, other, in});
  // Five records and two new sessions, yet the link is told once that lines wait.
  EXPECT_EQ(link_->Log(), (std::vector<std::string>{"lines"}));
  {
    std::lock_guard lock(table_->SessionLock());
    ASSERT_EQ(table_->Count(), 2);
    // Nothing is listed yet, because the link only logs the notice and never takes the lines.
    EXPECT_EQ(table_->ListedCount(), 0);
    // Traced: out is sent twice at 100 (200), in is received twice at 300 (600); other opens the
    // second session at 60.
    EXPECT_EQ(table_->Head()->bytesSent, 200u);
    EXPECT_EQ(table_->Head()->bytesReceived, 600u);
    EXPECT_EQ(table_->Head()->firstLine.bytesSent, 100u);  // what its line shows first
    EXPECT_EQ(table_->Tail()->bytesSent, 60u);
    // Marking every session listed and acknowledging the notice lets the next new session send
    // "lines" again.
    table_->MarkAllListed();
    table_->ListingTold();
  }
  // Udp(7) opens a third session, which brings the second "lines".
  Feed({Udp(7)});
  EXPECT_EQ(link_->Log(), (std::vector<std::string>{"lines", "lines"}));
}

// The displaying rules judge an IPv6 record by its transport protocol and ports, and each
// IPv6 conversation it lets through is a session of its own that keeps the record whole.
TEST_F(DisplayThreadTest, Ipv6ConversationsAreJudgedAndListedEachOnItsOwn) {
  UseRules("INCLUDED\r\nProtocol==TCP\r\n");
  Start();
  auto v6 = [](std::uint16_t port) {
    return RecordBuilder().From6("2001:db8::2", port).To6("2001:db8::1", 40000).FrameLength(90);
  };
  // Four records: TCP from port 80, TCP from 443, UDP from 53, and TCP from 80 again.
  Feed({v6(80).Tcp().Build(), v6(443).Tcp().Build(), v6(53).Udp().Build(), v6(80).Tcp().Build()});
  std::lock_guard lock(table_->SessionLock());
  ASSERT_EQ(table_->Count(), 2) << "port 80 and port 443; the UDP record is not displayed";
  const SessionRecord& web = *table_->Head();
  EXPECT_TRUE(web.ipv6);
  EXPECT_EQ(web.etherType, kEtherIPv6);
  EXPECT_EQ(web.ipProtocol, kIpTcp);
  EXPECT_EQ(NetToHost16(web.localPort), 40000);
  EXPECT_EQ(NetToHost16(web.remotePort), 80);
  // Both port-80 records come from the remote end, so 2 × 90 = 180 bytes are received and none
  // sent.
  EXPECT_EQ(web.bytesReceived, 180u);
  EXPECT_EQ(NetToHost16(table_->Tail()->remotePort), 443);
  CaptureRecord stored;
  // The slot at writeIndex holds a whole TCP record with its original ports.
  ASSERT_TRUE(CaptureRecord::View(web.trafficSlots[web.writeIndex], stored));
  EXPECT_EQ(stored.header.ipProtocol, kIpTcp);
  EXPECT_EQ(NetToHost16(stored.header.srcPort), 80);
}

TEST_F(DisplayThreadTest, SessionsWaitWhileTheListIsStoppedOrBusyAndTheOldestGoesAtTheLimit) {
  // With at most two listed sessions, a third new session pushes out the oldest.
  settings_.WriteProfileInt(kMaxListedSessions.section, kMaxListedSessions.name, 2);
  Start();
  shared_->listingStopped.store(1);
  // Records fed while the list is stopped, and then while it is busy, make no session.
  Feed({Udp(1)});
  shared_->listingStopped.store(0);
  shared_->busy.store(1);
  Feed({Udp(2)});
  shared_->busy.store(0);
  {
    std::lock_guard lock(table_->SessionLock());
    EXPECT_EQ(table_->Count(), 0);
  }
  EXPECT_TRUE(link_->Log().empty());

  // Ports 3, 4 and 5 make three sessions; port 3 is evicted at the limit, leaving 4 at the head
  // and 5 at the tail.
  Feed({Udp(3), Udp(4), Udp(5)});
  // Three made, the evicted one among them; none while stopped or busy.
  EXPECT_EQ(shared_->sessionsMade.load(), 3u);
  std::lock_guard lock(table_->SessionLock());
  ASSERT_EQ(table_->Count(), 2);
  EXPECT_EQ(NetToHost16(table_->Head()->remotePort), 4);
  EXPECT_EQ(NetToHost16(table_->Tail()->remotePort), 5);
}

TEST_F(DisplayThreadTest, WatchedSessionGetsOneCopyPerUpdateOnlyWhileTheViewerIsOpen) {
  const auto out = [](std::size_t length) {
    return RecordBuilder()
        .From("10.0.0.1", 40000)
        .To("10.0.0.2", 80)
        .Tcp()
        .Outgoing()
        .FrameLength(length)
        .Build();
  };
  {
    CaptureRecord first;
    const auto bytes = out(60);
    ASSERT_TRUE(CaptureRecord::View(bytes, first));
    std::lock_guard lock(table_->SessionLock());
    // The session is created from a 60-byte record before the thread starts and is marked watched,
    // so the thread finds it by the same ends.
    SessionRecord* s = table_->Append(table_->CreateSession(first));
    s->watched = 1;
    std::strcpy(s->infoText, "Access www.example.com");
  }
  Start();
  Feed({out(100)});  // viewer closed: nothing posted
  EXPECT_TRUE(link_->Log().empty());

  shared_->detailViewerOpen.store(1);
  Feed({out(200), out(300)});
  const std::vector<std::unique_ptr<DetailUpdate>> updates = link_->TakeUpdates();
  ASSERT_EQ(updates.size(), 2u);
  // Each update is its own object, not one buffer posted twice.
  EXPECT_NE(updates[0].get(), updates[1].get());
  // Traced: 60 + 100 + 200 = 360, then + 300 = 660; the record fed while the viewer was closed
  // still counted towards the session.
  EXPECT_EQ(updates[0]->bytesOut, 360u);
  EXPECT_EQ(updates[1]->bytesOut, 660u);
  EXPECT_STREQ(updates[1]->info, "Access www.example.com");
  CaptureRecord copied;
  ASSERT_TRUE(CaptureRecord::View(
      std::span(reinterpret_cast<const std::byte*>(updates[0]->record), sizeof updates[0]->record),
      copied));
  // The first update carries the record of that update, not the latest one.
  EXPECT_EQ(copied.header.payloadLen, 200u);
}

TEST_F(DisplayThreadTest, DetailUpdatesInABurstArePassedOverAndCounted) {
  const auto out = RecordBuilder().From("10.0.0.1", 1).To("10.0.0.2", 2).Tcp().Outgoing().Build();
  {
    CaptureRecord first;
    ASSERT_TRUE(CaptureRecord::View(out, first));
    std::lock_guard lock(table_->SessionLock());
    table_->Append(table_->CreateSession(first))->watched = 1;
  }
  shared_->detailViewerOpen.store(1);
  Start();
  // Ten records of one watched session in one burst: six detail updates are posted and four are
  // passed over.
  Feed(std::vector<std::vector<std::byte>>(10, out));
  clock_->Jump(2000000);
  Feed({out});
  const std::vector<std::string> log = link_->Log();
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(std::count(log.begin(), log.begin() + 6, "detail"), 6);
  EXPECT_EQ(log[6], "detail skipped 4");
  EXPECT_EQ(log[7], "detail");
  std::lock_guard lock(table_->SessionLock());
  // The skipped updates still counted: all eleven records went to the one session.
  EXPECT_EQ(table_->Count(), 1);  // every record still reached the session
}

TEST_F(DisplayThreadTest, FailedWaitIsReportedWithoutExited) {
  Start();
  ASSERT_TRUE(Eventually([&] { return channels_->displayRunning.load() == 1; }));
  // Closing the data event makes the thread's wait fail, so it leaves on its own.
  channels_->displayData.Close();
  ASSERT_TRUE(Eventually([&] { return channels_->displayRunning.load() == 0; }));
  // A failed wait ends the thread without displayExited, which is why Stop skips the stop signal
  // once displayRunning is 0.
  EXPECT_FALSE(channels_->displayExited.IsSet());
  const auto messages = notifier_->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "Display Error at errorcode = WAIT_FAILED");
  EXPECT_EQ(messages[0].caption, "Error");
}

TEST(HelperThreadTest, LearnsNamesFromAnswersAndTheCacheGoesWithTheObject) {
  auto channels = std::make_shared<CaptureChannels>();
  auto notifier = std::make_shared<test::RecordingNotifier>();
  auto helper = std::make_unique<CHelperThread>();
  ASSERT_TRUE(helper->CreateThread());
  helper->Wire({channels, nullptr, notifier});
  helper->Resume();

  const test::Bytes answer =
      test::DnsMessage().Question("www.example.com").A(test::Pointer(12), 93, 184, 216, 34).Build();
  const test::Bytes query = test::DnsMessage().Query().Question("other.example").Build();
  // Only this record, an incoming answer from port 53, may add a name.
  channels->helperRing.Append(
      RecordBuilder().From("192.168.1.1", 53).To("192.168.1.10", 50001).Udp().Data(answer).Build());
  // A query from port 53 and an outgoing answer teach nothing.
  channels->helperRing.Append(
      RecordBuilder().From("192.168.1.1", 53).To("192.168.1.10", 50002).Udp().Data(query).Build());
  channels->helperRing.Append(RecordBuilder()
                                  .From("192.168.1.1", 53)
                                  .To("192.168.1.10", 50003)
                                  .Udp()
                                  .Outgoing()
                                  .Data(answer)
                                  .Build());
  channels->helperData.Set();
  // The test waits for the helper to catch up before reading its cache.
  ASSERT_TRUE(Eventually([&] { return helper->Consumer()->CaughtUp(); }));

  // A weak pointer lets the test check the cache's lifetime without keeping it alive.
  const std::weak_ptr<const NameCache> names = helper->Names();
  {
    const std::shared_ptr<const NameCache> cache = names.lock();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->EntryCount(), 1u);
    char name[256];
    ASSERT_TRUE(cache->LookUpName(test::Addr("93.184.216.34"), name, sizeof name));
    EXPECT_STREQ(name, "www.example.com");
  }

  channels->helperStop.Set();
  ASSERT_TRUE(channels->helperExited.Wait(10000));
  ASSERT_TRUE(helper->Join(10000));
  helper.reset();
  // Once the locked copy has gone out of scope and the helper object is destroyed, no owner of the
  // cache is left.
  EXPECT_TRUE(names.expired());
  EXPECT_TRUE(notifier->Messages().empty());
}

// A replay hands the display and the helper the same records, with DNS answers anywhere in a
// batch: a look-up of the display finds the names of every answer before its record, however
// far behind the helper was. Not in step (live capture drops batches for a busy consumer) the
// counts say nothing, and a look-up answers at once.
TEST(HelperThreadTest, InStepALookUpWaitsUntilTheHelperHasReadTheRecordsBeforeTheDisplays) {
  for (const bool inStep : {true, false}) {
    SCOPED_TRACE(inStep ? "in step" : "not in step");
    auto channels = std::make_shared<CaptureChannels>();
    auto notifier = std::make_shared<test::RecordingNotifier>();
    auto helper = std::make_unique<CHelperThread>();
    ASSERT_TRUE(helper->CreateThread());
    helper->Wire({channels, nullptr, notifier});
    helper->Resume();
    // The helper must be running before records are appended, so it waits on an empty ring.
    ASSERT_TRUE(Eventually([&] { return channels->helperRunning.load() == 1; }));

    const test::Bytes answer = test::DnsMessage()
                                   .Question("www.example.com")
                                   .A(test::Pointer(12), 93, 184, 216, 34)
                                   .Build();
    // The display works on the third record; the helper has both before it, unread.
    channels->helperRing.Append(
        RecordBuilder().From("192.168.1.10", 40000).To("10.0.0.1", 80).Tcp().Build());
    channels->helperRing.Append(RecordBuilder()
                                    .From("192.168.1.1", 53)
                                    .To("192.168.1.10", 50001)
                                    .Udp()
                                    .Data(answer)
                                    .Build());
    channels->ringsInStep.store(inStep ? 1 : 0);
    // With displayAt 2, the display stands at the third record; the helper has not yet read the
    // two records before it.
    channels->displayAt.store(2);

    // The cache is locked before the look-up thread starts and stays alive for the whole look-up.
    const std::shared_ptr<const NameCache> cache = helper->Names().lock();
    ASSERT_TRUE(cache);
    std::atomic<int> found{-1};
    std::thread display([&] {
      char name[256] = {};
      const bool known = cache->LookUpName(test::Addr("93.184.216.34"), name, sizeof name);
      found.store(known && std::strcmp(name, "www.example.com") == 0 ? 1 : 0);
    });
    if (inStep) {
      // In step, the look-up must still be waiting 100 ms later, because the helper has had no
      // data signal.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(found.load(), -1) << "answered before the helper read the answer";
      // Signalling the data lets the helper read the answer, which releases the waiting look-up
      // with the name.
      channels->helperData.Set();
      ASSERT_TRUE(Eventually([&] { return found.load() != -1; }));
      EXPECT_EQ(found.load(), 1);
    } else {
      ASSERT_TRUE(Eventually([&] { return found.load() != -1; }));
      // Not in step, the look-up answers at once and finds nothing, since the helper never read
      // the answer.
      EXPECT_EQ(found.load(), 0);
    }
    display.join();

    // Each round stops and joins its helper before the next round builds fresh channels.
    channels->helperStop.Set();
    ASSERT_TRUE(channels->helperExited.Wait(10000));
    ASSERT_TRUE(helper->Join(10000));
  }
}

}  // namespace
}  // namespace tw
