/*
 * Checks three promises of WorkerThread: a body given to Create stays suspended until Resume; a
 * second Create fails while a thread exists; and destroying the object neither runs a body that
 * was never resumed nor waits for one still running. Every value a body touches sits behind a
 * shared_ptr, so it stays valid after the WorkerThread object is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/Event.h"
#include "core/WorkerThread.h"

namespace tw {
namespace {

TEST(WorkerThreadTest, RunsOnlyOnceResumed) {
  auto ran = std::make_shared<Event>();
  WorkerThread thread;
  ASSERT_TRUE(thread.Create([ran] { ran->Set(); }));
  EXPECT_FALSE(ran->Wait(20)) << "a created thread waits for its resume";
  EXPECT_FALSE(thread.Create([] {})) << "one thread at a time";
  thread.Resume();
  EXPECT_TRUE(ran->Wait(10000));
  EXPECT_TRUE(thread.Join(10000));
}

TEST(WorkerThreadTest, AThreadNeverResumedIsDiscardedWithoutRunning) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    WorkerThread thread;
    ASSERT_TRUE(thread.Create([ran] { ran->store(true); }));
  }
  EXPECT_FALSE(ran->load());
}

TEST(WorkerThreadTest, AThreadStillRunningIsAbandonedNotAwaited) {
  auto release = std::make_shared<Event>();
  // Set only after the WorkerThread's scope has ended, so a body that reads true proves the
  // destructor returned while the body was still blocked.
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  auto sawDestroyed = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<Event>();
  // Frees the body if the destructor wrongly waits for it, so the test fails instead of hanging.
  std::thread watchdog([release] {
    (void)release->Wait(5000);
    release->Set();
  });
  {
    WorkerThread thread;
    ASSERT_TRUE(thread.Create([=] {
      (void)release->Wait(kInfinite);
      sawDestroyed->store(destroyed->load());
      finished->Set();
    }));
    thread.Resume();
    // The body is blocked on release, so this Join must time out after 10 ms instead of returning
    // true.
    EXPECT_FALSE(thread.Join(10));
  }
  destroyed->store(true);
  release->Set();
  ASSERT_TRUE(finished->Wait(10000));
  EXPECT_TRUE(sawDestroyed->load()) << "the destructor waited for a running thread";
  watchdog.join();
}

}  // namespace
}  // namespace tw
