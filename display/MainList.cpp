/*
 * Empties the main list and the current mode's state; ClearList only wraps ClearListLocked in
 * listLock.
 */
#include "display/MainList.h"

#include "display/PacketList.h"
#include "display/SessionTable.h"

namespace tw {

void ClearListLocked(const MainListContext& context, PacketList& packets, SessionTable& sessions) {
  if (context.list.RowCount() > 0) context.list.DeleteAllRows();
  if (context.Mode() == DisplayMode::Packet) {
    packets.ResetLocked();
    return;
  }
  // The session lock is taken after listLock, as the lock order requires; packet mode needs no
  // session lock.
  std::lock_guard sessionLock(sessions.SessionLock());
  sessions.DeleteAll();
}

void ClearList(const MainListContext& context, PacketList& packets, SessionTable& sessions) {
  std::lock_guard listLock(context.listLock);
  ClearListLocked(context, packets, sessions);
}

}  // namespace tw
