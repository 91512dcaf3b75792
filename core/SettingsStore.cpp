/*
 * Keeps settings in a mutex-guarded map keyed by section and name, where each entry holds either a
 * number or a text. Every accessor takes the lock. While failing is set, reads return the caller's
 * default and writes return false without storing anything.
 */
#include "core/SettingsStore.h"

#include <cstring>

namespace tw {

std::uint32_t MemorySettingsStore::GetProfileInt(std::string_view section, std::string_view name,
                                                 std::uint32_t defaultValue) {
  std::lock_guard lock(mutex_);
  if (failing_) return defaultValue;
  auto it = values_.find({std::string(section), std::string(name)});
  if (it == values_.end()) return defaultValue;
  if (it->second.isInt) return it->second.number;
  // A string's bytes, terminating zero included, read as a number when they fit in four.
  const std::string& text = it->second.text;
  // At most three characters fit with their terminator. "ab" copies three bytes into the number's
  // low memory bytes and leaves the fourth zero, while "abcd" needs five bytes and yields the
  // default.
  if (text.size() + 1 > 4) return defaultValue;
  std::uint32_t number = 0;
  std::memcpy(&number, text.c_str(), text.size() + 1);
  return number;
}

std::string MemorySettingsStore::GetProfileString(std::string_view section, std::string_view name,
                                                  std::string_view defaultValue) {
  std::lock_guard lock(mutex_);
  if (failing_) return std::string(defaultValue);
  auto it = values_.find({std::string(section), std::string(name)});
  if (it == values_.end()) return std::string(defaultValue);
  // A stored number is never turned into text, so its reader gets the default.
  if (it->second.isInt) return std::string(defaultValue);
  return it->second.text;
}

bool MemorySettingsStore::WriteProfileInt(std::string_view section, std::string_view name,
                                          std::uint32_t value) {
  std::lock_guard lock(mutex_);
  if (failing_) return false;
  // A write replaces whatever was stored under the key, whether it was a number or a text.
  values_[{std::string(section), std::string(name)}] = Value{true, value, {}};
  return true;
}

bool MemorySettingsStore::WriteProfileString(std::string_view section, std::string_view name,
                                             std::string_view value) {
  std::lock_guard lock(mutex_);
  if (failing_) return false;
  values_[{std::string(section), std::string(name)}] = Value{false, 0, std::string(value)};
  return true;
}

void MemorySettingsStore::SetFailing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

void MemorySettingsStore::StoreRawString(std::string_view section, std::string_view name,
                                         std::string value) {
  std::lock_guard lock(mutex_);
  // Unlike the writes, this stores the value even while failing is set.
  values_[{std::string(section), std::string(name)}] = Value{false, 0, std::move(value)};
}

}  // namespace tw
