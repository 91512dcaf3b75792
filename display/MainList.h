#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/Event.h"
#include "core/SettingsStore.h"
#include "display/DisplayMode.h"
#include "display/ListControl.h"

namespace tw {

class PacketList;
class SessionTable;

// What the packet list and the session list share with the frame that owns them. Lock order
// for anyone who holds more than one: listLock, then the session table's lock, then the name
// cache's lock.
struct MainListContext {
  ListControl& list;
  std::mutex& listLock;
  // A DisplayMode value; written only under listLock by the mode switch.
  const std::atomic<std::uint32_t>& displayMode;
  // Written on the user-interface thread only; any of them pauses list updates.
  const Flag& listingStopped;
  const Flag& busy;
  const Flag& scrolling;
  SettingsStore& settings;

  [[nodiscard]] DisplayMode Mode() const {
    return static_cast<DisplayMode>(displayMode.load(std::memory_order_acquire));
  }
};

// Empties the main list and resets the state of the current mode: in packet mode the line
// numbers and the history, otherwise every session of the table. The caller holds listLock
// (the mode switch); ClearList takes it (the Clear List command).
void ClearListLocked(const MainListContext& context, PacketList& packets, SessionTable& sessions);
void ClearList(const MainListContext& context, PacketList& packets, SessionTable& sessions);

}  // namespace tw
