#include "display/NameCache.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tw {

NameCache::NameCache(Notifier& notifier) : notifier_(notifier) {}

NameCache::~NameCache() {
  std::lock_guard lock(nameCacheLock_);
  while (head_ != nullptr) {
    NameCacheEntry* next = head_->next;
    delete head_;
    head_ = next;
  }
  tail_ = overwrite_ = nullptr;
  count_ = 0;
}

NameCacheEntry* NameCache::NewEntry() {
  return new (std::nothrow) NameCacheEntry;
}

void NameCache::RememberName(std::uint32_t address, std::string_view name) {
  const char* failure = nullptr;
  {
    std::lock_guard lock(nameCacheLock_);
    NameCacheEntry* entry = nullptr;
    if (head_ == nullptr) {
      entry = NewEntry();
      if (entry == nullptr) {
        failure = "Unable to allocate the first DNS buffers!";
      } else {
        head_ = tail_ = entry;
        count_ = 1;
      }
    } else if (!full_) {
      entry = NewEntry();
      if (entry == nullptr) {
        failure = "Unable to allocate the DNS buffers!";
      } else {
        entry->previous = tail_;
        tail_->next = entry;
        tail_ = entry;
        ++count_;
      }
    } else {
      entry = overwrite_;
    }

    if (entry != nullptr) {
      entry->address = address;
      std::memset(entry->name, 0, sizeof entry->name);
      std::memcpy(entry->name, name.data(), std::min(name.size(), sizeof entry->name - 1));
      ++fillPosition_;
      if (fillPosition_ == kNameCacheEntries) {
        full_ = true;
        fillPosition_ = 0;
        overwrite_ = head_;
      } else if (full_) {
        overwrite_ = overwrite_->next;
      }
    }
  }
  // Shown after the lock is released: the box waits for the user-interface thread, which may
  // itself be waiting for this lock in a lookup.
  if (failure != nullptr) notifier_.Error(failure);
}

bool NameCache::LookUpName(std::uint32_t address, char* buffer, std::size_t size) const {
  std::lock_guard lock(nameCacheLock_);
  for (const NameCacheEntry* e = head_; e != nullptr; e = e->next) {
    if (e->address != address) continue;
    if (size > 0) {
      std::memset(buffer, 0, size);
      std::memcpy(buffer, e->name, std::min(std::strlen(e->name), size - 1));
    }
    return true;
  }
  return false;
}

std::size_t NameCache::EntryCount() const {
  std::lock_guard lock(nameCacheLock_);
  return count_;
}

std::uint16_t NameCache::FillPosition() const {
  std::lock_guard lock(nameCacheLock_);
  return fillPosition_;
}

bool NameCache::Full() const {
  std::lock_guard lock(nameCacheLock_);
  return full_;
}

}  // namespace tw
