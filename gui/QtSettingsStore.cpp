#include "gui/QtSettingsStore.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QVariant>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

namespace tw {
namespace {

QString Key(std::string_view section, std::string_view name) {
  return QString::fromUtf8(section.data(), static_cast<qsizetype>(section.size())) + '/' +
         QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

// QSettings parses a file once and keeps it by name while its size and time stamp stay the
// same; only that first parse reports a malformed file. The verdict is kept here for that
// version of the file so that every later open of it is refused too, not only the first.
bool Refused(const QString& file, QSettings& settings) {
  // Sections are parsed when first asked for: parse them all before judging.
  (void)settings.allKeys();
  struct Version {
    qint64 size = -1;
    QDateTime modified;
  };
  static std::mutex mutex;
  static std::map<QString, Version> malformed;
  const QFileInfo info(file);
  const Version now{info.size(), info.lastModified()};
  std::lock_guard lock(mutex);
  if (settings.status() == QSettings::FormatError) {
    malformed[file] = now;
    return true;
  }
  if (settings.status() != QSettings::NoError) return true;
  const auto it = malformed.find(file);
  if (it == malformed.end()) return false;
  if (it->second.size == now.size && it->second.modified == now.modified) return true;
  malformed.erase(it);
  return false;
}

std::optional<QString> ReadText(const QString& file, const QString& key) {
  QSettings settings(file, QSettings::IniFormat);
  if (Refused(file, settings)) return std::nullopt;
  const QVariant value = settings.value(key);
  if (!value.isValid() || settings.status() != QSettings::NoError) return std::nullopt;
  // A value with commas comes back as a list; it was never written by us.
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString();
}

bool Write(const QString& file, const QString& key, const QVariant& value) {
  QSettings settings(file, QSettings::IniFormat);
  if (Refused(file, settings)) return false;
  settings.setValue(key, value);
  settings.sync();
  return settings.status() == QSettings::NoError;
}

}  // namespace

QtSettingsStore::QtSettingsStore()
    : filePath_(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                QStringLiteral("/Calderwick/Tarnwatch.conf")) {}

QtSettingsStore::QtSettingsStore(QString filePath) : filePath_(std::move(filePath)) {}

std::uint32_t QtSettingsStore::GetProfileInt(std::string_view section, std::string_view name,
                                             std::uint32_t defaultValue) {
  const auto text = ReadText(filePath_, Key(section, name));
  if (!text) return defaultValue;
  bool ok = false;
  const qlonglong number = text->trimmed().toLongLong(&ok);
  // Negative numbers written by a signed writer keep their 32-bit pattern.
  if (!ok || number < std::numeric_limits<std::int32_t>::min() ||
      number > static_cast<qlonglong>(std::numeric_limits<std::uint32_t>::max())) {
    return defaultValue;
  }
  return static_cast<std::uint32_t>(number);
}

std::string QtSettingsStore::GetProfileString(std::string_view section, std::string_view name,
                                              std::string_view defaultValue) {
  const auto text = ReadText(filePath_, Key(section, name));
  if (!text) return std::string(defaultValue);
  return text->toStdString();
}

bool QtSettingsStore::WriteProfileInt(std::string_view section, std::string_view name,
                                      std::uint32_t value) {
  return Write(filePath_, Key(section, name), QString::number(value));
}

bool QtSettingsStore::WriteProfileString(std::string_view section, std::string_view name,
                                         std::string_view value) {
  return Write(filePath_, Key(section, name),
               QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
}

}  // namespace tw
