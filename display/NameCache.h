#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/Notifier.h"

namespace tw {

using Ipv6Address = std::array<std::uint8_t, 16>;

// Where the DNS answer parser puts what it learns.
class NameSink {
 public:
  virtual ~NameSink() = default;
  // address: the four bytes as they stand in the answer (network order).
  virtual void RememberName(std::uint32_t address, std::string_view name) = 0;
  // An AAAA answer: the sixteen bytes as they stand in it.
  virtual void RememberName6(const Ipv6Address& address, std::string_view name) = 0;
};

// What the information texts ask of the cache.
class NameLookup {
 public:
  virtual ~NameLookup() = default;
  // Fills buffer with zeros and copies at most size - 1 characters of the first name known
  // for address; leaves the buffer untouched and returns false when none is known.
  [[nodiscard]] virtual bool LookUpName(std::uint32_t address, char* buffer,
                                        std::size_t size) const = 0;
  // The same for an IPv6 address.
  [[nodiscard]] virtual bool LookUpName6(const Ipv6Address& address, char* buffer,
                                         std::size_t size) const = 0;
};

inline constexpr std::size_t kNameCacheEntries = 500;
inline constexpr std::size_t kCachedNameSize = 256;

struct NameCacheEntry {
  NameCacheEntry* previous = nullptr;
  NameCacheEntry* next = nullptr;
  char name[kCachedNameSize] = {};  // zero-filled, at most 255 characters
  std::uint32_t address = 0;        // network order; IPv4 entries
  Ipv6Address address6{};           // IPv6 entries
};

// Address-to-name pairs learned passively from DNS answers. Entries are neither merged nor
// sorted: once 500 are made, each new name overwrites the next entry in list order, so the
// cache never allocates again after the 500th name.
//
// IPv4 (A) and IPv6 (AAAA) names are kept in two lists of 500 entries each, never in one:
// a dual-stack resolver gets both answers for most names, and a shared list would let the
// IPv6 names push out half the IPv4 ones, which the IPv4 lines would miss. The IPv4 list
// behaves exactly as it did alone; the IPv6 list costs nothing until an AAAA answer comes.
class NameCache : public NameSink, public NameLookup {
 public:
  explicit NameCache(Notifier& notifier);
  ~NameCache() override;
  NameCache(const NameCache&) = delete;
  NameCache& operator=(const NameCache&) = delete;

  // Helper thread only: it alone changes the list's shape and the fill position.
  void RememberName(std::uint32_t address, std::string_view name) override;
  void RememberName6(const Ipv6Address& address, std::string_view name) override;
  [[nodiscard]] bool LookUpName(std::uint32_t address, char* buffer,
                                std::size_t size) const override;
  [[nodiscard]] bool LookUpName6(const Ipv6Address& address, char* buffer,
                                 std::size_t size) const override;

  // Of the IPv4 list.
  [[nodiscard]] std::size_t EntryCount() const;
  [[nodiscard]] std::uint16_t FillPosition() const;
  [[nodiscard]] bool Full() const;
  // Of the IPv6 list.
  [[nodiscard]] std::size_t Ipv6EntryCount() const;
  [[nodiscard]] bool Ipv6Full() const;

 protected:
  // A seam so tests can make the allocation fail.
  [[nodiscard]] virtual NameCacheEntry* NewEntry();

 private:
  struct List {
    NameCacheEntry* head = nullptr;
    NameCacheEntry* tail = nullptr;
    // Once full: the entry at fillPosition, kept so an overwrite needs no walk from the head.
    NameCacheEntry* overwrite = nullptr;
    std::size_t count = 0;
    std::uint16_t fillPosition = 0;
    bool full = false;
  };
  // Under the lock: the entry the next name of the list goes into, or null with the failure
  // to show.
  NameCacheEntry* NextEntry(List& list, const char*& failure);
  void Filled(List& list);
  static void Free(List& list);
  static void CopyName(const NameCacheEntry& e, char* buffer, std::size_t size);

  Notifier& notifier_;
  mutable std::mutex nameCacheLock_;
  List v4_;
  List v6_;
};

}  // namespace tw
