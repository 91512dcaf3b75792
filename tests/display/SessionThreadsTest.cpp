#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ListFixture.h"

namespace tw::test {
namespace {

// The display thread updates sessions under the session lock alone while the user-interface
// thread adds lines, runs the timers and clears the list under the list lock and then the
// session lock. Rows and sessions must stay in step and nothing may race.
TEST_F(MainListFixture, DisplayThreadAndTimersShareTheTable) {
  ASSERT_TRUE(settings.WriteProfileInt("SessionMode", "MaxListedSessions", 20));
  ASSERT_TRUE(settings.WriteProfileInt("SessionMode", "AutoDeleteSessions", 1));
  ASSERT_TRUE(settings.WriteProfileInt("SessionMode", "SessionsRemainMinutes", 0));
  std::atomic<bool> done{false};
  std::mutex uiThread;  // the two sides below take turns on the "user-interface thread"

  std::thread display([&] {
    for (std::uint32_t i = 0; i < 3000; ++i) {
      const auto bytes = RecordBuilder()
                             .From("10.0.0.2", static_cast<std::uint16_t>(2000 + i % 50))
                             .To("10.0.0.9", 443)
                             .Outgoing()
                             .Tcp()
                             .Time(1000 + i / 10)
                             .Build();
      bool found = false;
      {
        std::lock_guard lock(table.SessionLock());
        const CaptureRecord view = ViewOf(bytes);
        if (SessionRecord* s = table.FindSession(view)) {
          table.StoreRecord(*s, bytes);
          found = true;
        }
      }
      if (!found) {
        std::vector<std::byte> slot(kSlotSize);
        std::copy(bytes.begin(), bytes.end(), slot.begin());
        std::lock_guard ui(uiThread);
        sessions.AddSessionLine(slot);
      }
    }
    done = true;
  });

  int ticks = 0;
  while (!done) {
    std::lock_guard ui(uiThread);
    clock.seconds = 1000 + static_cast<std::uint64_t>(ticks % 400);
    EXPECT_TRUE(sessions.OnTimer(ticks % 2 == 0 ? kRefreshTimerId : kAgeingTimerId));
    if (++ticks % 97 == 0) ClearList(context, packets, table);
  }
  display.join();

  std::lock_guard listGuard(listLock);
  std::lock_guard sessionLock(table.SessionLock());
  EXPECT_EQ(list.RowCount(), table.Count());
  EXPECT_LE(list.RowCount(), 20);
  EXPECT_EQ(list.OutOfRangeCalls(), 0u);
}

}  // namespace
}  // namespace tw::test
