#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/Notifier.h"

namespace tw {

// Where the DNS answer parser puts what it learns.
class NameSink {
 public:
  virtual ~NameSink() = default;
  // address: the four bytes as they stand in the answer (network order).
  virtual void RememberName(std::uint32_t address, std::string_view name) = 0;
};

// What the information texts ask of the cache.
class NameLookup {
 public:
  virtual ~NameLookup() = default;
  // Fills buffer with zeros and copies at most size - 1 characters of the first name known
  // for address; leaves the buffer untouched and returns false when none is known.
  [[nodiscard]] virtual bool LookUpName(std::uint32_t address, char* buffer,
                                        std::size_t size) const = 0;
};

inline constexpr std::size_t kNameCacheEntries = 500;
inline constexpr std::size_t kCachedNameSize = 256;

struct NameCacheEntry {
  NameCacheEntry* previous = nullptr;
  NameCacheEntry* next = nullptr;
  char name[kCachedNameSize] = {};  // zero-filled, at most 255 characters
  std::uint32_t address = 0;        // network order
};

// Address-to-name pairs learned passively from DNS answers. Entries are neither merged nor
// sorted: once 500 are made, each new name overwrites the next entry in list order, so the
// cache never allocates again after the 500th name.
class NameCache : public NameSink, public NameLookup {
 public:
  explicit NameCache(Notifier& notifier);
  ~NameCache() override;
  NameCache(const NameCache&) = delete;
  NameCache& operator=(const NameCache&) = delete;

  // Helper thread only: it alone changes the list's shape and the fill position.
  void RememberName(std::uint32_t address, std::string_view name) override;
  [[nodiscard]] bool LookUpName(std::uint32_t address, char* buffer,
                                std::size_t size) const override;

  [[nodiscard]] std::size_t EntryCount() const;
  [[nodiscard]] std::uint16_t FillPosition() const;
  [[nodiscard]] bool Full() const;

 protected:
  // A seam so tests can make the allocation fail.
  [[nodiscard]] virtual NameCacheEntry* NewEntry();

 private:
  Notifier& notifier_;
  mutable std::mutex nameCacheLock_;
  NameCacheEntry* head_ = nullptr;
  NameCacheEntry* tail_ = nullptr;
  // Once full: the entry at fillPosition_, kept so an overwrite needs no walk from the head.
  NameCacheEntry* overwrite_ = nullptr;
  std::size_t count_ = 0;
  std::uint16_t fillPosition_ = 0;
  bool full_ = false;
};

}  // namespace tw
