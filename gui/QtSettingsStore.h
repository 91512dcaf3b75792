#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/SettingsStore.h"

namespace tw {

// The settings in an INI file through QSettings: sections are groups, values are keys.
// Numbers are stored as decimal text and read back as 32-bit words; anything that cannot be
// read (missing file, unreadable or malformed file, text that is no 32-bit number) gives the
// caller's default. Every call opens the file afresh, so nothing is cached between reads and
// any thread may call.
class QtSettingsStore final : public SettingsStore {
 public:
  // ~/.config/Calderwick/Tarnwatch.conf (the XDG configuration folder).
  QtSettingsStore();
  explicit QtSettingsStore(QString filePath);

  [[nodiscard]] const QString& FilePath() const { return filePath_; }

  std::uint32_t GetProfileInt(std::string_view section, std::string_view name,
                              std::uint32_t defaultValue) override;
  std::string GetProfileString(std::string_view section, std::string_view name,
                               std::string_view defaultValue = {}) override;
  bool WriteProfileInt(std::string_view section, std::string_view name,
                       std::uint32_t value) override;
  bool WriteProfileString(std::string_view section, std::string_view name,
                          std::string_view value) override;

 private:
  QString filePath_;
};

}  // namespace tw
