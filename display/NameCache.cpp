/*
 * Keeps address-to-name pairs learned from DNS answers in two doubly linked lists, one for IPv4
 * and one for IPv6, each growing to kNameCacheEntries nodes and then reused in a ring. A Remember
 * call takes the lock, gets a node from NextEntry, writes the address and name into it, and calls
 * Filled to advance the fill position and the overwrite pointer. An allocation failure is reported
 * through the notifier only after the lock is released. Lookups walk a list from its head under
 * the same mutex and copy the first match into the caller's buffer.
 */
#include "display/NameCache.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tw {

NameCache::NameCache(Notifier& notifier) : notifier_(notifier) {}

// Deletes every node from head to tail. It leaves fillPosition and full as they were, and is
// called only from the destructor.
void NameCache::Free(List& list) {
  while (list.head != nullptr) {
    NameCacheEntry* next = list.head->next;
    delete list.head;
    list.head = next;
  }
  list.tail = list.overwrite = nullptr;
  list.count = 0;
}

NameCache::~NameCache() {
  std::lock_guard lock(nameCacheLock_);
  Free(v4_);
  Free(v6_);
}

NameCacheEntry* NameCache::NewEntry() {
  return new (std::nothrow) NameCacheEntry;
}

// There are three cases. An empty list gets its first node, and a list not yet full gets a node
// appended at the tail. A full list hands back the overwrite node without allocating. If
// allocation fails, the list is left unchanged and failure holds the message to show.
NameCacheEntry* NameCache::NextEntry(List& list, const char*& failure) {
  NameCacheEntry* entry = nullptr;
  if (list.head == nullptr) {
    entry = NewEntry();
    if (entry == nullptr) {
      failure = "Unable to allocate the first DNS buffers!";
    } else {
      list.head = list.tail = entry;
      list.count = 1;
    }
  } else if (!list.full) {
    entry = NewEntry();
    if (entry == nullptr) {
      failure = "Unable to allocate the DNS buffers!";
    } else {
      entry->previous = list.tail;
      list.tail->next = entry;
      list.tail = entry;
      ++list.count;
    }
  } else {
    entry = list.overwrite;
  }
  return entry;
}

// Runs after each stored name. The 500th name brings fillPosition to 500, so the list turns full,
// the position drops to 0 and overwrite points at head. The 501st name then reuses head and moves
// overwrite to head->next. When the position nears 500 again, overwrite sits at the tail, and the
// wrap back to head keeps it from stepping past the end.
void NameCache::Filled(List& list) {
  ++list.fillPosition;
  if (list.fillPosition == kNameCacheEntries) {
    list.full = true;
    list.fillPosition = 0;
    list.overwrite = list.head;
  } else if (list.full) {
    list.overwrite = list.overwrite->next;
  }
}

namespace {

void SetName(NameCacheEntry& entry, std::string_view name) {
  // Zeroing the whole buffer first means a 300-character name is cut to its first 255 characters
  // and still ends in a zero.
  std::memset(entry.name, 0, sizeof entry.name);
  std::memcpy(entry.name, name.data(), std::min(name.size(), sizeof entry.name - 1));
}

}  // namespace

void NameCache::RememberName(std::uint32_t address, std::string_view name) {
  const char* failure = nullptr;
  {
    std::lock_guard lock(nameCacheLock_);
    if (NameCacheEntry* entry = NextEntry(v4_, failure)) {
      entry->address = address;
      SetName(*entry, name);
      Filled(v4_);
    }
  }
  // Shown after the lock is released: the box waits for the user-interface thread, which may
  // itself be waiting for this lock in a lookup.
  if (failure != nullptr) notifier_.Error(failure);
}

void NameCache::RememberName6(const Ipv6Address& address, std::string_view name) {
  const char* failure = nullptr;
  {
    std::lock_guard lock(nameCacheLock_);
    if (NameCacheEntry* entry = NextEntry(v6_, failure)) {
      entry->address6 = address;
      SetName(*entry, name);
      Filled(v6_);
    }
  }
  if (failure != nullptr) notifier_.Error(failure);
}

void NameCache::CopyName(const NameCacheEntry& e, char* buffer, std::size_t size) {
  if (size == 0) return;
  std::memset(buffer, 0, size);
  std::memcpy(buffer, e.name, std::min(std::strlen(e.name), size - 1));
}

bool NameCache::LookUpName(std::uint32_t address, char* buffer, std::size_t size) const {
  std::lock_guard lock(nameCacheLock_);
  // Entries are never merged, so one address can appear several times. The match nearest the head
  // wins, whichever name that entry holds.
  for (const NameCacheEntry* e = v4_.head; e != nullptr; e = e->next) {
    if (e->address != address) continue;
    CopyName(*e, buffer, size);
    return true;
  }
  return false;
}

bool NameCache::LookUpName6(const Ipv6Address& address, char* buffer, std::size_t size) const {
  std::lock_guard lock(nameCacheLock_);
  for (const NameCacheEntry* e = v6_.head; e != nullptr; e = e->next) {
    if (e->address6 != address) continue;
    CopyName(*e, buffer, size);
    return true;
  }
  return false;
}

std::size_t NameCache::EntryCount() const {
  std::lock_guard lock(nameCacheLock_);
  return v4_.count;
}

std::uint16_t NameCache::FillPosition() const {
  std::lock_guard lock(nameCacheLock_);
  return v4_.fillPosition;
}

bool NameCache::Full() const {
  std::lock_guard lock(nameCacheLock_);
  return v4_.full;
}

std::size_t NameCache::Ipv6EntryCount() const {
  std::lock_guard lock(nameCacheLock_);
  return v6_.count;
}

bool NameCache::Ipv6Full() const {
  std::lock_guard lock(nameCacheLock_);
  return v6_.full;
}

}  // namespace tw
