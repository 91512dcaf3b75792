/*
 * Helpers for main-list tests: a clock moved by hand, a helper that views captured record bytes,
 * and a fixture that builds the packet and session lists. The fixture's list control, mutex,
 * flags, settings and notifier all live in memory.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/Clock.h"
#include "core/Event.h"
#include "core/SettingsStore.h"
#include "display/MainList.h"
#include "display/MemoryListControl.h"
#include "display/PacketList.h"
#include "display/SessionList.h"
#include "display/SessionTable.h"
#include "support/RecordBuilder.h"
#include "support/RecordingNotifier.h"

namespace tw::test {

// NowSeconds returns the public seconds field, so a test moves time by assigning to it.
// NowFileTime always returns 0.
class ManualClock final : public Clock {
 public:
  std::uint64_t NowSeconds() override { return seconds; }
  std::uint64_t NowFileTime() override { return 0; }
  std::uint64_t seconds = 1000000000;
};

// View is checked with EXPECT, not ASSERT, so a record that fails to view is still returned as a
// default CaptureRecord.
inline CaptureRecord ViewOf(const std::vector<std::byte>& bytes) {
  CaptureRecord record;
  EXPECT_TRUE(CaptureRecord::View(bytes, record));
  return record;
}

// The main list with everything its two modes need, in memory. Time texts are in UTC.
class MainListFixture : public ::testing::Test {
 protected:
  MainListFixture() {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // The mode change and the clearing of list, packet list and session table happen under one hold
  // of listLock.
  void SetMode(DisplayMode mode) {
    std::lock_guard lock(listLock);
    displayMode.exchange(static_cast<std::uint32_t>(mode));
    ClearListLocked(context, packets, table);
  }

  MemoryListControl list;
  std::mutex listLock;
  std::atomic<std::uint32_t> displayMode{static_cast<std::uint32_t>(DisplayMode::Session)};
  Flag listingStopped{0};
  Flag busy{0};
  Flag scrolling{0};
  MemorySettingsStore settings;
  ManualClock clock;
  RecordingNotifier notifier;
  // Members are built in declaration order. context is built after every member it refers to, and
  // table, packets and sessions after context, so this order must stay.
  MainListContext context{list, listLock, displayMode, listingStopped, busy, scrolling, settings};
  SessionTable table{settings, nullptr};
  PacketList packets{context};
  SessionList sessions{context, table, clock, notifier};
};

}  // namespace tw::test
