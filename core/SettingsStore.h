#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tw {

// The stored settings: sections, value names, 32-bit numbers and strings. Reads never fail:
// any failure yields the caller's default. Nothing is cached; readers ask at every use.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  [[nodiscard]] virtual std::uint32_t GetProfileInt(std::string_view section, std::string_view name,
                                                    std::uint32_t defaultValue) = 0;
  [[nodiscard]] virtual std::string GetProfileString(std::string_view section,
                                                     std::string_view name,
                                                     std::string_view defaultValue = {}) = 0;
  virtual bool WriteProfileInt(std::string_view section, std::string_view name,
                               std::uint32_t value) = 0;
  virtual bool WriteProfileString(std::string_view section, std::string_view name,
                                  std::string_view value) = 0;
};

// One stored setting: where it lives and what a reader gets when nothing is stored.
struct IntSetting {
  const char* section;
  const char* name;
  std::uint32_t defaultValue;
};
struct StringSetting {
  const char* section;
  const char* name;
  const char* defaultValue;
};

// "Genenal" is the section's real name: installed copies keep their values under it.
inline constexpr const char* kGeneralSection = "Genenal";
inline constexpr const char* kPacketModeSection = "PacketMode";
inline constexpr const char* kSessionModeSection = "SessionMode";

inline constexpr IntSetting kShowWizard{kGeneralSection, "ShowWizard", 1};
inline constexpr IntSetting kStartWithBlock{kGeneralSection, "StartWithBlock", 0};
inline constexpr IntSetting kStartWithRecord{kGeneralSection, "StartWithRecord", 0};
inline constexpr StringSetting kRecordedFilePath{kGeneralSection, "RecordedFilePath", ""};
inline constexpr IntSetting kMaxListedPackets{kPacketModeSection, "MaxListedPackets", 200};
inline constexpr IntSetting kMaxListedSessions{kSessionModeSection, "MaxListedSessions", 200};
inline constexpr IntSetting kAutoDeleteSessions{kSessionModeSection, "AutoDeleteSessions", 0};
inline constexpr IntSetting kSessionsRemainMinutes{kSessionModeSection, "SessionsRemainMinutes", 5};

[[nodiscard]] inline std::uint32_t Read(SettingsStore& store, const IntSetting& s) {
  return store.GetProfileInt(s.section, s.name, s.defaultValue);
}
[[nodiscard]] inline std::string Read(SettingsStore& store, const StringSetting& s) {
  return store.GetProfileString(s.section, s.name, s.defaultValue);
}

// Settings in memory, for tests and for runs that must not touch the user's file. A test can
// make every access fail to check that readers fall back to their defaults.
class MemorySettingsStore final : public SettingsStore {
 public:
  std::uint32_t GetProfileInt(std::string_view section, std::string_view name,
                              std::uint32_t defaultValue) override;
  std::string GetProfileString(std::string_view section, std::string_view name,
                               std::string_view defaultValue = {}) override;
  bool WriteProfileInt(std::string_view section, std::string_view name,
                       std::uint32_t value) override;
  bool WriteProfileString(std::string_view section, std::string_view name,
                          std::string_view value) override;

  void SetFailing(bool failing);
  // A value stored as text where a number belongs is read as a number when its bytes fit in
  // four, as the registry does; this stores such a value.
  void StoreRawString(std::string_view section, std::string_view name, std::string value);

 private:
  struct Value {
    bool isInt = false;
    std::uint32_t number = 0;
    std::string text;
  };
  using Key = std::pair<std::string, std::string>;
  std::mutex mutex_;
  std::map<Key, Value> values_;
  bool failing_ = false;
};

}  // namespace tw
