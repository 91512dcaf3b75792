/*
 * Tests the session-mode list, in which records are grouped into sessions on a SessionTable chain
 * and the rows follow the chain from head to tail. Deliver does what the display thread does:
 * under the session lock, a record matching a session is stored into it, and otherwise
 * AddSessionLine makes a session and a row. A row's texts are written once. Only OnTimer with the
 * refresh id brings changed counts up to date, while the ageing id greys idle sessions and deletes
 * expired ones. Further tests cover the MaxListedSessions limit with eviction of the session
 * silent longest, pausing, mode switches, allocation failures and lines taken in batches.
 */
#include "display/SessionList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "display/LineTexts.h"

#include "ListFixture.h"

namespace tw::test {
namespace {

class SessionListTest : public MainListFixture {
 protected:
  // A new conversation from local port `port`, as the display thread hands it over: first
  // through the table, and to the list only when no session takes it.
  void Deliver(const std::vector<std::byte>& record) {
    {
      // The lock covers only FindSession and StoreRecord, so a found session cannot go away before
      // the record is stored; AddSessionLine runs after the lock is released.
      std::lock_guard lock(table.SessionLock());
      const CaptureRecord view = ViewOf(record);
      if (SessionRecord* s = table.FindSession(view)) {
        table.StoreRecord(*s, record);
        return;
      }
    }
    std::vector<std::byte> slot(kSlotSize);
    std::copy_n(record.begin(), std::min(record.size(), kSlotSize), slot.begin());
    sessions.AddSessionLine(slot);
  }
  static std::vector<std::byte> From(std::uint16_t port, std::uint32_t time = 1000000000,
                                     std::size_t length = 60) {
    return RecordBuilder()
        .From("10.0.0.2", port)
        .To("10.0.0.9", 443)
        .Outgoing()
        .Tcp()
        .Time(time)
        .FrameLength(length)
        .Build();
  }
  static std::vector<std::byte> To(std::uint16_t port, std::uint32_t time = 1000000000,
                                   std::size_t length = 60) {
    return RecordBuilder()
        .From("10.0.0.9", 443)
        .To("10.0.0.2", port)
        .Tcp()
        .Time(time)
        .FrameLength(length)
        .Build();
  }
  void Setting(const char* name, std::uint32_t value) {
    ASSERT_TRUE(settings.WriteProfileInt("SessionMode", name, value));
  }
  // Local ports of the listed lines, top to bottom, and of the chain, head to tail.
  std::vector<int> RowPorts() {
    std::vector<int> ports;
    for (int r = 0; r < list.RowCount(); ++r) {
      const auto parsed = ParseAddressText(list.Text(r, 4));
      ports.push_back(parsed ? parsed->port : -1);
    }
    return ports;
  }
  std::vector<int> ChainPorts() {
    std::lock_guard lock(table.SessionLock());
    std::vector<int> ports;
    for (SessionRecord* s = table.Head(); s != nullptr; s = s->next)
      ports.push_back(NetToHost16(s->localPort));
    return ports;
  }
  // Steps `index` links from the head and gives null past the end; callers take the session lock
  // around uses that write.
  SessionRecord* Session(int index) {
    SessionRecord* s = table.Head();
    while (s != nullptr && index-- > 0) s = s->next;
    return s;
  }
};

// Column 0 is empty and 3723 s gives "01:02:03". The outgoing record counts 60 sent and 0
// received, and the information text is empty for this record.
TEST_F(SessionListTest, NewSessionLineShowsTheSession) {
  clock.seconds = 1000000000;
  Deliver(RecordBuilder()
              .From("10.0.0.2", 1025)
              .To("10.0.0.9", 80)
              .Outgoing()
              .Tcp()
              .Time(3723)
              .FrameLength(60)
              .Build());
  ASSERT_EQ(list.RowCount(), 1);
  const std::vector<std::string> expected = {
      "", "01:02:03", "60", "0", "010.000.000.002:1025", "010.000.000.009:  80", "TCP", ""};
  EXPECT_EQ(list.RowTexts(0), expected);
  EXPECT_EQ(list.StateImage(0), static_cast<int>(kIconSuspect));  // port 80 is watched
}

// Unlike the packet list, the session list shows port fields of 0 even for ICMP.
TEST_F(SessionListTest, IcmpLineShowsPortFieldsToo) {
  Deliver(RecordBuilder().From("10.0.0.2").To("10.0.0.9").Outgoing().Icmp().Build());
  EXPECT_EQ(list.Text(0, 4), "010.000.000.002:   0");
  EXPECT_EQ(list.Text(0, 5), "010.000.000.009:   0");
  EXPECT_EQ(list.Text(0, 6), "ICMP");
  EXPECT_EQ(list.StateImage(0), static_cast<int>(kIconOrdinary));
}

// IPv6 ends in their compressed form, in brackets before the port; protocols named as for IPv4.
TEST_F(SessionListTest, Ipv6LinesShowTheirEndsAndProtocols) {
  struct Case {
    RecordBuilder record;
    const char* local;
    const char* remote;
    const char* protocol;
  };
  // The local end follows the direction: for the incoming UDP record, the destination fe80::2 is
  // local. IPv6 protocol 58 is named ICMP and 50 falls to "IP". Rows come in delivery order, top
  // to bottom.
  const Case cases[] = {
      {RecordBuilder().From6("2001:db8:0:0:1:0:0:2", 1025).To6("2001:db8::9", 80).Outgoing().Tcp(),
       "[2001:db8::1:0:0:2]:1025", "[2001:db8::9]:80", "TCP"},
      {RecordBuilder().From6("2001:db8::53", 53).To6("fe80::2", 40000).Udp(), "[fe80::2]:40000",
       "[2001:db8::53]:53", "UDP"},
      {RecordBuilder().From6("::ffff:10.0.0.2").To6("::1").Outgoing().IpProtocol(58),
       "[::ffff:10.0.0.2]:0", "[::1]:0", "ICMP"},
      {RecordBuilder().From6("2001:db8::2").To6("2001:db8::9").Outgoing().IpProtocol(50),
       "[2001:db8::2]:0", "[2001:db8::9]:0", "IP"},
  };
  for (const Case& c : cases) Deliver(RecordBuilder(c.record).Build());
  ASSERT_EQ(list.RowCount(), 4);
  for (int row = 0; row < 4; ++row) {
    const Case& c = cases[row];
    EXPECT_EQ(list.Text(row, 4), c.local) << row;
    EXPECT_EQ(list.Text(row, 5), c.remote) << row;
    EXPECT_EQ(list.Text(row, 6), c.protocol) << row;
  }
}

TEST_F(SessionListTest, QuantityShowsBlockedOnlyForALastBlockedPacketOfItsWay) {
  struct Case {
    std::uint32_t bytes;
    std::uint32_t lastBlocked;
    const char* text;
  };
  // "(Blocked)" is added only when the count is not zero and the last packet that way was blocked,
  // so 0 with the flag set still reads "0". The largest 32-bit count is shown in full.
  const Case cases[] = {
      {0, 0, "0"},
      {0, 1, "0"},
      {1514, 1, "1514(Blocked)"},
      {1514, 0, "1514"},
      {4294967295u, 1, "4294967295(Blocked)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SessionList::QuantityText(c.bytes, c.lastBlocked), c.text) << c.bytes;
}

// A 1514-byte answer and a blocked 100-byte outgoing record both go into session 2000, yet row 0
// still shows 60 until the tick. The tick rewrites only the count columns of sessions marked
// changed: sent becomes 60 + 100 = "160(Blocked)" and received becomes "1514". The time text set
// by hand survives, and so does row 1, whose flag was cleared. The tick clears the flag it acted
// on.
TEST_F(SessionListTest, RefreshRewritesOnlyTheChangedSessions) {
  Deliver(From(2000));
  Deliver(From(2001));
  ASSERT_EQ(list.RowCount(), 2);
  // Lines are written once; only the refresh tick brings them up to date.
  Deliver(To(2000, 1000000001, 1514));
  Deliver(RecordBuilder()
              .From("10.0.0.2", 2000)
              .To("10.0.0.9", 443)
              .Outgoing()
              .Tcp()
              .Blocked()
              .FrameLength(100)
              .Build());
  EXPECT_EQ(list.Text(0, 2), "60");
  {
    std::lock_guard lock(table.SessionLock());
    // Clearing the flag under the lock stands for a session the last tick already wrote, so its
    // row must stay as it is.
    Session(1)->changed = 0;  // as if refreshed already
  }
  list.SetText(1, 2, "untouched");
  list.SetText(0, 1, "time stays");
  ASSERT_TRUE(sessions.OnTimer(kRefreshTimerId));
  EXPECT_EQ(list.Text(0, 2), "160(Blocked)");
  EXPECT_EQ(list.Text(0, 3), "1514");
  EXPECT_EQ(list.Text(0, 1), "time stays");
  EXPECT_EQ(list.Text(1, 2), "untouched");
  std::lock_guard lock(table.SessionLock());
  EXPECT_EQ(Session(0)->changed, 0u);
}

TEST_F(SessionListTest, TheLeastRecentlyActiveSessionMakesRoomAtTheLimit) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> limit;  // nothing: the default of 200
  };
  // Sessions are made one second apart up to the limit (200 by default, or 3). The answer to 3000
  // makes it the most recently active, so at the limit the new session 4000 evicts 3001, the one
  // silent longest. 3000 keeps the top row, because rows keep chain order and new sessions join at
  // the bottom.
  for (const Case c : {Case{"Default", std::nullopt}, Case{"Three", 3u}}) {
    SCOPED_TRACE(c.name);
    ClearList(context, packets, table);
    if (c.limit) Setting("MaxListedSessions", *c.limit);
    const int limit = c.limit ? static_cast<int>(*c.limit) : 200;
    for (int i = 0; i < limit; ++i)
      Deliver(
          From(static_cast<std::uint16_t>(3000 + i), 1000000000u + static_cast<std::uint32_t>(i)));
    ASSERT_EQ(list.RowCount(), limit);
    // The first session is active again; the second is now the one silent longest.
    Deliver(To(3000, 1000001000));
    clock.seconds = 1000002000;
    Deliver(From(4000, 1000002000));
    ASSERT_EQ(list.RowCount(), limit);
    const std::vector<int> rows = RowPorts();
    EXPECT_EQ(rows, ChainPorts());
    EXPECT_EQ(rows.front(), 3000);
    EXPECT_EQ(rows.back(), 4000);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), 3001), 0);
    EXPECT_EQ(list.OutOfRangeCalls(), 0u);
  }
}

// IPv6 sessions take their turn at the limit as IPv4 ones do: the one silent longest goes,
// whichever family it is, and the rows follow the chain.
TEST_F(SessionListTest, Ipv6AndIpv4SessionsMakeRoomForEachOther) {
  // Sessions are told apart by both ends, so local port 5000 towards different remotes makes
  // separate sessions. With a limit of 3: a(1), .11(2) and c(3) are made and a is heard again at
  // 10. d at 20 then evicts .11 (silent since 2), giving a, c, d. .11 at 21 comes back as a new
  // session and evicts c (since 3), giving a, d, .11. Session a has had two same-sized outgoing
  // records and d one, hence the doubled bytesSent.
  Setting("MaxListedSessions", 3);
  const auto v6 = [](const char* remote, std::uint32_t t) {
    return RecordBuilder()
        .From6("2001:db8::2", 5000)
        .To6(remote, 443)
        .Outgoing()
        .Tcp()
        .Time(t)
        .Build();
  };
  const auto v4 = [](const char* remote, std::uint32_t t) {
    return RecordBuilder().From("10.0.0.2", 5000).To(remote, 443).Outgoing().Tcp().Time(t).Build();
  };
  const auto remotes = [this] {
    std::vector<std::string> texts;
    for (int r = 0; r < list.RowCount(); ++r) texts.push_back(list.Text(r, 5));
    return texts;
  };
  clock.seconds = 1000000030;
  Deliver(v6("2001:db8::a", 1000000001));
  Deliver(v4("10.0.0.11", 1000000002));
  Deliver(v6("2001:db8::c", 1000000003));
  Deliver(v6("2001:db8::a", 1000000010));  // the first is heard from again
  Deliver(v6("2001:db8::d", 1000000020));
  EXPECT_EQ(remotes(), (std::vector<std::string>{"[2001:db8::a]:443", "[2001:db8::c]:443",
                                                 "[2001:db8::d]:443"}));
  Deliver(v4("10.0.0.11", 1000000021));
  EXPECT_EQ(remotes(), (std::vector<std::string>{"[2001:db8::a]:443", "[2001:db8::d]:443",
                                                 "010.000.000.011: 443"}));
  EXPECT_EQ(Session(0)->bytesSent, 2 * Session(1)->bytesSent);
  EXPECT_EQ(list.OutOfRangeCalls(), 0u);
}

// The display thread makes sessions (and evicts) while the list takes the lines later in
// batches; wherever it takes them, the lines are those of a list that got each line at once.
TEST_F(SessionListTest, LinesTakenInBatchesAreTheLinesTakenOneByOne) {
  // Two lists get the same records. The fixture's list takes them one by one through Deliver,
  // while `batched` has its table filled directly by MakeSession and takes rows only when
  // SyncLines runs, every takeEvery records. After each sync, each ageing tick and the final
  // refresh, row texts and images must match row by row.
  struct Case {
    const char* name;
    std::uint32_t limit;
    int takeEvery;  // records between two batches
    bool ageing;    // an ageing tick now and then deletes expired sessions
  };
  const Case cases[] = {
      {"below the limit", 500, 7, false},        {"evicting, small batches", 8, 3, false},
      {"evicting, large batches", 8, 50, false}, {"evicting every line of a batch", 3, 40, false},
      {"evicting and ageing", 10, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryListControl batchedList;
    std::mutex batchedLock;
    // The batched list shares mode, pause flags and settings with the fixture but has its own
    // control, lock and table, so only the timing of taking lines differs.
    MainListContext batchedContext{batchedList, batchedLock, displayMode, listingStopped,
                                   busy,        scrolling,   settings};
    SessionTable batchedTable(settings, nullptr);
    SessionList batched(batchedContext, batchedTable, clock, notifier);
    SetMode(DisplayMode::Session);
    Setting("MaxListedSessions", c.limit);
    Setting("AutoDeleteSessions", c.ageing ? 1 : 0);
    Setting("SessionsRemainMinutes", 1);

    const auto same = [&] {
      ASSERT_EQ(batchedList.RowCount(), list.RowCount());
      for (int r = 0; r < list.RowCount(); ++r) {
        EXPECT_EQ(batchedList.RowTexts(r), list.RowTexts(r)) << "row " << r;
        EXPECT_EQ(batchedList.StateImage(r), list.StateImage(r)) << "row " << r;
      }
    };
    // A fixed linear congruential generator makes every run see the same records; only the upper
    // bits are used, as the low bits of such a generator repeat quickly.
    std::uint32_t seed = 12345;
    const auto next = [&seed](std::uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    std::uint32_t now = 1000000000;
    for (int i = 0; i < 600; ++i) {
      // Mostly new conversations, the rest answers to recent ones, so the oldest session is
      // not always the first.
      now += next(20);
      clock.seconds = now;
      // One record in three goes to one of 40 recent ports (3000 to 3039), and the rest to port
      // 3000 + i, usually a new conversation.
      const auto port = static_cast<std::uint16_t>(next(3) == 0 ? 3000 + next(40) : 3000 + i);
      const auto record =
          next(2) == 0 ? From(port, now, 60 + next(900)) : To(port, now, 60 + next(900));
      Deliver(record);
      {
        std::lock_guard lock(batchedTable.SessionLock());
        const CaptureRecord view = ViewOf(record);
        if (SessionRecord* s = batchedTable.FindSession(view))
          batchedTable.StoreRecord(*s, record);
        else
          (void)batchedTable.MakeSession(view, record, static_cast<int>(c.limit), now);
      }
      if (i % c.takeEvery == 0) {
        batched.SyncLines();
        same();
      }
      // Every 37th record, both lists age their sessions under the same clock and settings before
      // being compared.
      if (c.ageing && i % 37 == 0) {
        EXPECT_TRUE(sessions.OnTimer(kAgeingTimerId));
        EXPECT_TRUE(batched.OnTimer(kAgeingTimerId));
        same();
      }
    }
    EXPECT_TRUE(sessions.OnTimer(kRefreshTimerId));
    EXPECT_TRUE(batched.OnTimer(kRefreshTimerId));
    same();
    EXPECT_EQ(batchedList.OutOfRangeCalls(), 0u);
  }
}

// Lowering the limit from 6 sessions to 3 trims nothing: each new session evicts just the session
// silent longest, so 4000 and 4001 replace 3000 and 3001 and the count stays 6.
TEST_F(SessionListTest, LoweredLimitKeepsTheLengthAndEvictsPerNewSession) {
  for (std::uint16_t i = 0; i < 6; ++i)
    Deliver(From(static_cast<std::uint16_t>(3000 + i), 1000 + i));
  Setting("MaxListedSessions", 3);
  clock.seconds = 2000;
  Deliver(From(4000, 2000));
  Deliver(From(4001, 2000));
  EXPECT_EQ(RowPorts(), (std::vector<int>{3002, 3003, 3004, 3005, 4000, 4001}));
  EXPECT_EQ(ChainPorts(), RowPorts());
}

// A limit of 0 with nothing listed makes neither a session nor a row.
TEST_F(SessionListTest, LimitOfZeroMakesNoSessionOnAnEmptyList) {
  Setting("MaxListedSessions", 0);
  Deliver(From(3000));
  EXPECT_EQ(list.RowCount(), 0);
  std::lock_guard lock(table.SessionLock());
  EXPECT_TRUE(table.Empty());
}

// listingStopped and busy drop the record without making a session. scrolling does not stop a new
// session, but while it is set the refresh tick returns true and changes nothing, so received
// reads 0 and then 500 after the scroll.
TEST_F(SessionListTest, NoSessionIsMadeWhileListingIsPausedButScrollingDoesNotStopIt) {
  listingStopped.store(1);
  Deliver(From(3000));
  listingStopped.store(0);
  busy.store(1);
  Deliver(From(3001));
  busy.store(0);
  EXPECT_EQ(list.RowCount(), 0);
  EXPECT_TRUE(ChainPorts().empty());
  scrolling.store(1);
  Deliver(From(3002));
  EXPECT_EQ(RowPorts(), (std::vector<int>{3002}));
  // The timers, though, wait for the scroll to end.
  Deliver(To(3002, 1000000001, 500));
  EXPECT_TRUE(sessions.OnTimer(kRefreshTimerId));
  EXPECT_EQ(list.Text(0, 3), "0");
  scrolling.store(0);
  EXPECT_TRUE(sessions.OnTimer(kRefreshTimerId));
  EXPECT_EQ(list.Text(0, 3), "500");
}

// Outside session mode, AddSessionLine makes neither a session nor a row.
TEST_F(SessionListTest, OtherModesMakeNoSessions) {
  for (DisplayMode mode : {DisplayMode::Packet, DisplayMode::ErrorMessage}) {
    SetMode(mode);
    Deliver(From(3000));
    EXPECT_EQ(list.RowCount(), 0);
    EXPECT_TRUE(ChainPorts().empty());
  }
}

TEST_F(SessionListTest, AllocationFailuresAreReportedAndLeaveNoLine) {
  // `failing` never gets a record, and `once` gets one for its first request only. A failure on an
  // empty table reports the "first traffic buffers" text, and a failure with a session already
  // there reports the other text.
  SessionTable failing(settings, nullptr, [] { return std::unique_ptr<SessionRecord>(); });
  SessionTable once(settings, nullptr, [n = 0]() mutable {
    return n++ == 0 ? std::make_unique<SessionRecord>() : std::unique_ptr<SessionRecord>();
  });
  // Each box is shown with both locks free: its event loop delivers more lines.
  std::vector<bool> locksFree;
  notifier.OnShow([&](const Message&) {
    locksFree.push_back(test::FreeForAnotherThread(context.listLock) &&
                        test::FreeForAnotherThread(failing.SessionLock()) &&
                        test::FreeForAnotherThread(once.SessionLock()));
  });
  SessionList failingList(context, failing, clock, notifier);
  std::vector<std::byte> slot(kSlotSize);
  const auto record = From(3000);
  std::copy(record.begin(), record.end(), slot.begin());
  failingList.AddSessionLine(slot);
  EXPECT_EQ(list.RowCount(), 0);

  // With one session there, the next failure has the other text.
  SessionList onceList(context, once, clock, notifier);
  onceList.AddSessionLine(slot);
  const auto other = From(3001);
  std::copy(other.begin(), other.end(), slot.begin());
  onceList.AddSessionLine(slot);
  EXPECT_EQ(list.RowCount(), 1);
  EXPECT_EQ(once.Count(), 1);

  const auto messages = notifier.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "Unable to allocate the first traffic buffers!");
  EXPECT_EQ(messages[1].text, "Unable to allocate traffic buffer!");
  EXPECT_EQ(locksFree, std::vector<bool>(2, true));
  // The handler captures locals by reference and the notifier outlives them, so it is removed
  // before they go.
  notifier.OnShow({});
  for (const auto& m : messages) {
    EXPECT_EQ(m.caption, "Error");
    EXPECT_EQ(m.icon, MessageIcon::Error);
  }
  list.DeleteAllRows();
}

// silent is how many seconds before `now` the middle session last had traffic; imageOfTheSilentOne
// is checked only when three rows remain.
struct AgeingCase {
  const char* name;
  std::uint32_t autoDelete;
  std::uint32_t minutes;
  std::uint32_t silent;
  int rowsAfter;
  int imageOfTheSilentOne;  // when it is still listed
};

class AgeingTick : public SessionListTest, public ::testing::WithParamInterface<AgeingCase> {};

// With 5 minutes, deletion needs more than 300 s of silence: 300 keeps the row and 301 deletes it
// when AutoDeleteSessions is 1. Greying starts past 60 s whatever the minutes setting, so 60 keeps
// the first case's image and 61 gets the idle one. With deletion off, even 600 s only greys; with
// 1 minute, 61 s deletes.
TEST_P(AgeingTick, GreysIdleSessionsAndDeletesExpiredOnes) {
  const AgeingCase& c = GetParam();
  Setting("AutoDeleteSessions", c.autoDelete);
  Setting("SessionsRemainMinutes", c.minutes);
  const std::uint32_t now = 1000000000;
  Deliver(From(3000, now));
  Deliver(From(3001, now - c.silent));  // the silent one, in the middle
  Deliver(From(3002, now));
  clock.seconds = now;
  ASSERT_TRUE(sessions.OnTimer(kAgeingTimerId));
  EXPECT_EQ(list.RowCount(), c.rowsAfter);
  EXPECT_EQ(RowPorts(), ChainPorts());
  if (c.rowsAfter == 3) {
    EXPECT_EQ(list.StateImage(1), c.imageOfTheSilentOne);
  } else {
    EXPECT_EQ(RowPorts(), (std::vector<int>{3000, 3002}));
  }
  EXPECT_EQ(list.StateImage(0), static_cast<int>(kIconOrdinary));
  EXPECT_EQ(list.StateImage(c.rowsAfter - 1), static_cast<int>(kIconOrdinary));
  EXPECT_EQ(list.OutOfRangeCalls(), 0u);
}

// A tick reads the deletion settings once for all its sessions, and each tick afresh.
TEST_F(SessionListTest, EachAgeingTickTakesTheSettingsAsTheyAreThen) {
  Setting("AutoDeleteSessions", 0);
  Setting("SessionsRemainMinutes", 5);
  const std::uint32_t now = 1000000000;
  Deliver(From(3000, now - 400));
  Deliver(From(3001, now - 400));
  Deliver(From(3002, now));
  clock.seconds = now;
  ASSERT_TRUE(sessions.OnTimer(kAgeingTimerId));
  EXPECT_EQ(RowPorts(), (std::vector<int>{3000, 3001, 3002}));
  Setting("AutoDeleteSessions", 1);
  // Two 400-second-old sessions passed the 300 s mark at the first tick but stayed while deletion
  // was off. The next tick reads the new setting and deletes both.
  ASSERT_TRUE(sessions.OnTimer(kAgeingTimerId));
  EXPECT_EQ(RowPorts(), (std::vector<int>{3002}));
  EXPECT_EQ(RowPorts(), ChainPorts());
}

INSTANTIATE_TEST_SUITE_P(Cases, AgeingTick,
                         ::testing::Values(AgeingCase{"Active", 1, 5, 60, 3, 1},
                                           AgeingCase{"Idle", 1, 5, 61, 3, 7},
                                           AgeingCase{"At300", 1, 5, 300, 3, 7},
                                           AgeingCase{"At301", 1, 5, 301, 2, 0},
                                           AgeingCase{"OffTenMinutes", 0, 5, 600, 3, 7},
                                           AgeingCase{"OneMinute", 1, 1, 61, 2, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

// At 1030 a session 30 s silent keeps the ordinary image. At 1100 both sessions are past 60 s, but
// the watched one stays and is not even greyed. The first tick after it is unwatched deletes it.
TEST_F(SessionListTest, AWatchedExpiredSessionStaysUntilTheViewerCloses) {
  Setting("AutoDeleteSessions", 1);
  Setting("SessionsRemainMinutes", 1);
  Deliver(From(3000, 1000));
  Deliver(From(3001, 1000));
  clock.seconds = 1030;
  ASSERT_TRUE(sessions.OnTimer(kAgeingTimerId));
  EXPECT_EQ(list.StateImage(0), static_cast<int>(kIconOrdinary));
  {
    std::lock_guard lock(table.SessionLock());
    Session(0)->watched = 1;
  }
  clock.seconds = 1100;
  ASSERT_TRUE(sessions.OnTimer(kAgeingTimerId));
  EXPECT_EQ(RowPorts(), (std::vector<int>{3000}));
  EXPECT_EQ(list.StateImage(0), static_cast<int>(kIconOrdinary));  // its earlier image
  {
    std::lock_guard lock(table.SessionLock());
    Session(0)->watched = 0;
  }
  ASSERT_TRUE(sessions.OnTimer(kAgeingTimerId));
  EXPECT_EQ(list.RowCount(), 0);
  EXPECT_TRUE(ChainPorts().empty());
}

// Each pause flag turns the ageing tick into a no-op that still returns true. An id it does not
// own (1003) returns false so the caller can pass it on, and only the tick after every flag has
// cleared deletes the expired session.
TEST_F(SessionListTest, TimersDoNothingWhilePausedAndPassOtherIdsOn) {
  Setting("AutoDeleteSessions", 1);
  Deliver(From(3000, 1000));
  clock.seconds = 100000;
  for (Flag* f : {&listingStopped, &busy, &scrolling}) {
    f->store(1);
    EXPECT_TRUE(sessions.OnTimer(kAgeingTimerId));
    f->store(0);
    EXPECT_EQ(list.RowCount(), 1);
  }
  EXPECT_FALSE(sessions.OnTimer(1003));
  EXPECT_EQ(list.RowCount(), 1);
  ASSERT_TRUE(sessions.OnTimer(kAgeingTimerId));
  EXPECT_EQ(list.RowCount(), 0);
}

// Queued ticks after the switch return true but neither delete nor rewrite the packet row inserted
// by hand. The leftover sessions go only when session mode is entered again, which empties the
// chain and the rows.
TEST_F(SessionListTest, AQueuedTickAfterASwitchToPacketModeLeavesThePacketLinesAlone) {
  Deliver(From(3000, 1000));
  SetMode(DisplayMode::Packet);
  // The switch leaves the sessions in memory until the next switch into session mode.
  EXPECT_EQ(ChainPorts(), (std::vector<int>{3000}));
  list.InsertRow(0, {"1     ", "00:00:00"}, 0);
  clock.seconds = 100000;
  Setting("AutoDeleteSessions", 1);
  EXPECT_TRUE(sessions.OnTimer(kAgeingTimerId));
  EXPECT_TRUE(sessions.OnTimer(kRefreshTimerId));
  EXPECT_EQ(list.RowCount(), 1);
  EXPECT_EQ(list.Text(0, 1), "00:00:00");
  SetMode(DisplayMode::Session);
  EXPECT_TRUE(ChainPorts().empty());
  EXPECT_EQ(list.RowCount(), 0);
}

// ClearList empties both the rows and the chain, so the same port afterwards makes a fresh session
// and row.
TEST_F(SessionListTest, ClearListDeletesEverySession) {
  Deliver(From(3000));
  Deliver(From(3001));
  ClearList(context, packets, table);
  EXPECT_EQ(list.RowCount(), 0);
  EXPECT_TRUE(ChainPorts().empty());
  Deliver(From(3000));
  EXPECT_EQ(RowPorts(), (std::vector<int>{3000}));
}

}  // namespace
}  // namespace tw::test
