/*
 * Checks the manual-reset Event and WaitAny: a set event stays set until Reset, WaitAny reports
 * the lowest-index set event, a set from another thread wakes every waiter, and Close fails every
 * wait, including waits already in progress.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/Event.h"

namespace tw {
namespace {

TEST(EventTest, ManualResetStaysSetUntilReset) {
  Event e;
  EXPECT_FALSE(e.Wait(0));
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0));
  e.Reset();
  EXPECT_FALSE(e.IsSet());
}

TEST(EventTest, WaitAnyReturnsTheFirstSetInListOrder) {
  Event a, b, c;
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), kWaitTimeout);
  c.Set();
  b.Set();
  // b at index 1 wins over c at index 2, although c was set first.
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), 1);
  EXPECT_EQ(WaitAny({&a, &c}, kInfinite), 1);
  // An empty list or a null entry fails the wait instead of timing out.
  EXPECT_EQ(WaitAny({}, 0), kWaitFailed);
  EXPECT_EQ(WaitAny({&a, nullptr}, 0), kWaitFailed);
}

TEST(EventTest, WaitAnyWakesWhenAnotherThreadSets) {
  Event stop, data;
  std::thread setter([&] { data.Set(); });
  EXPECT_EQ(WaitAny({&stop, &data}, kInfinite), 1);
  setter.join();
}

TEST(EventTest, ManyWaitersAndSettersDoNotLoseAWakeUp) {
  // Two hundred rounds give a lost wake-up between the two waiters many chances to show.
  for (int round = 0; round < 200; ++round) {
    Event a, b;
    std::thread w1([&] { EXPECT_EQ(WaitAny({&a, &b}, kInfinite), 1); });
    std::thread w2([&] { EXPECT_TRUE(b.Wait(kInfinite)); });
    b.Set();
    w1.join();
    w2.join();
  }
}

TEST(EventTest, AClosedEventFailsEveryWaitAlsoOneInProgress) {
  Event stop, data;
  data.Set();
  stop.Close();
  // A closed event fails the whole WaitAny even though data is set.
  EXPECT_EQ(WaitAny({&stop, &data}, 0), kWaitFailed);
  EXPECT_FALSE(stop.Wait(0));

  Event a, b;
  std::thread waiter([&] { EXPECT_EQ(WaitAny({&a, &b}, kInfinite), kWaitFailed); });
  std::thread single([&] { EXPECT_FALSE(b.Wait(kInfinite)); });
  b.Close();
  waiter.join();
  single.join();
}

}  // namespace
}  // namespace tw
