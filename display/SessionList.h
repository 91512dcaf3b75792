#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/Notifier.h"
#include "display/MainList.h"
#include "display/SessionTable.h"

namespace tw {

// The frame's timers in session mode.
inline constexpr int kRefreshTimerId = 1001;
inline constexpr int kRefreshTimerMs = 3000;
inline constexpr int kAgeingTimerId = 1002;
inline constexpr int kAgeingTimerMs = 10000;
// How long the window lets new lines gather before the list takes them as one batch.
inline constexpr int kLinesDelayMs = 30;

// The main list in session mode: one line per session, in the order of the table's chain, so
// row i always shows the i-th session.
class SessionList {
 public:
  SessionList(const MainListContext& context, SessionTable& table, Clock& clock,
              Notifier& notifier);

  // Makes the session of a record no session took and lists it at once (the display thread
  // makes its sessions itself; see SessionTable::MakeSession).
  void AddSessionLine(std::span<const std::byte> record);

  // Gives the list the lines of the sessions made and gone since the last time: the rows of
  // sessions that went are removed, the new sessions' lines appended, each as one batch.
  // Outside session mode the list is left alone.
  void SyncLines();
  // The same, with listLock and the session lock held.
  void SyncLinesLocked();

  // The frame's timer handler; false for a timer that is not one of the two, which then goes
  // to default processing.
  bool OnTimer(int timerId);

  // Texts of columns 1 to 7 of a session's line.
  [[nodiscard]] static std::vector<std::string> LineTexts(const SessionRecord& session);
  // The same for a line made while the session waited for it: the values it was made with.
  [[nodiscard]] static std::vector<std::string> FirstLineTexts(const SessionRecord& session);
  // "1514" or "1514(Blocked)".
  [[nodiscard]] static std::string QuantityText(std::uint64_t bytes, std::uint32_t lastBlocked);

 private:
  void Refresh();
  void Age(std::uint32_t now);
  void DeleteSession(SessionRecord* session, int row);

  MainListContext context_;
  SessionTable& table_;
  Clock& clock_;
  Notifier& notifier_;
};

}  // namespace tw
