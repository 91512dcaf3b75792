#include "gui/QtSettingsStore.h"

#include <QDateTime>
#include <QFile>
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

// The text after "name=" in "[section]" as the file has it, without the blanks around it.
// QSettings splits an unquoted value at its commas and drops the blanks beside them, so a
// folder such as "/srv/caps, 2026" written without quotes (by hand, by another tool) is read
// here instead. Nothing when the text has quotes or escapes, which only QSettings reads right.
std::optional<QString> RawText(const QString& file, const QString& key) {
  const qsizetype slash = key.indexOf('/');
  const QString section = '[' + key.left(slash) + ']';
  const QString name = key.mid(slash + 1);
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) return std::nullopt;
  bool inSection = false;
  std::optional<QString> found;
  while (!in.atEnd()) {
    const QString line = QString::fromUtf8(in.readLine()).trimmed();
    if (line.startsWith('[')) {
      inSection = line == section;
      continue;
    }
    const qsizetype equals = line.indexOf('=');
    if (!inSection || equals < 0 || line.left(equals).trimmed() != name) continue;
    found = line.mid(equals + 1).trimmed();  // the last one counts, as in QSettings
  }
  if (!found || found->contains('"') || found->contains('\\')) return std::nullopt;
  return found;
}

// A value as this store reads it from an open file.
std::optional<QString> TextOf(const QString& file, QSettings& settings, const QString& key) {
  const QVariant value = settings.value(key);
  if (!value.isValid() || settings.status() != QSettings::NoError) return std::nullopt;
  // Values this store writes come back as text: QSettings quotes what it would split.
  if (value.typeId() == QMetaType::QString) return value.toString();
  if (value.typeId() == QMetaType::QStringList) {
    // Quoted or escaped parts only QSettings reads right; it has dropped the blanks at the commas.
    if (auto raw = RawText(file, key)) return raw;
    return value.toStringList().join(QStringLiteral(", "));
  }
  return std::nullopt;
}

std::optional<QString> ReadText(const QString& file, const QString& key) {
  QSettings settings(file, QSettings::IniFormat);
  if (Refused(file, settings)) return std::nullopt;
  return TextOf(file, settings, key);
}

bool Write(const QString& file, const QString& key, const QVariant& value) {
  QSettings settings(file, QSettings::IniFormat);
  if (Refused(file, settings)) return false;
  // QSettings writes the whole file again, quoting the parts of a split value its own way, which
  // the raw reading above would then read differently: such values are kept as the text read.
  for (const QString& other : settings.allKeys()) {
    if (other == key || settings.value(other).typeId() != QMetaType::QStringList) continue;
    if (auto text = TextOf(file, settings, other)) settings.setValue(other, *text);
  }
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
