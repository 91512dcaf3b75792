// libFuzzer target for the settings file as QtSettingsStore reads it: the input is the whole
// INI file. Every setting the program reads is read through the store, the options sheet loads
// its three pages from it (putting out-of-range values back to their resets) and applies them,
// and values are written into the damaged file and read back. Properties: reads never crash and
// repeat; the pages show values in their ranges; a write that reports success is read back as
// written and leaves the other settings as they were.
#include <QByteArray>
#include <QString>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/SettingsStore.h"
#include "gui/QtSettingsStore.h"
#include "shell/AutoStart.h"
#include "shell/OptionsSheetModel.h"
#include "fuzz/FuzzSupport.h"

using tw::fuzz::Check;

namespace {

constexpr tw::IntSetting kInts[] = {
    tw::kShowWizard,
    tw::kStartWithBlock,
    tw::kStartWithRecord,
    tw::kMaxListedPackets,
    tw::kMaxListedSessions,
    tw::kAutoDeleteSessions,
    tw::kSessionsRemainMinutes,
};

struct Snapshot {
  std::uint32_t ints[std::size(kInts)] = {};
  std::string path;
  bool operator==(const Snapshot&) const = default;
};

Snapshot ReadAll(tw::SettingsStore& store) {
  Snapshot s;
  for (std::size_t i = 0; i < std::size(kInts); ++i) s.ints[i] = tw::Read(store, kInts[i]);
  s.path = tw::Read(store, tw::kRecordedFilePath);
  return s;
}

// A control's text as the page shows it: a decimal number within [low, high].
bool ShowsInRange(const std::string& text, std::uint32_t low, std::uint32_t high) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every write syncs the file to disk; in memory the run is many times faster.
  static const bool inMemory = [] {
    std::error_code ec;
    if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm", ec)) {
      setenv("TMPDIR", "/dev/shm", 1);
    }
    return true;
  }();
  (void)inMemory;
  // A fresh name for every input: QSettings keeps parsed files by name and takes a file of the
  // same size and time stamp for unchanged.
  static std::uint64_t serial = 0;
  const std::filesystem::path file =
      tw::fuzz::ScratchFolder() / ("Tarnwatch-" + std::to_string(serial++) + ".conf");
  Check(tw::fuzz::WriteWholeFile(file, data, size), "the settings file is written");
  tw::QtSettingsStore store(QString::fromStdString(file.string()));

  // Nothing is cached, and reading changes nothing.
  const Snapshot first = ReadAll(store);
  Check(ReadAll(store) == first, "a second read gives the same values");

  // The options sheet over this file: every page's control within its range once loaded.
  tw::fuzz::SilentNotifier notifier;
  tw::OptionsSheetModel sheet(store, tw::AutoStart(tw::fuzz::ScratchFolder() / "no-autostart"),
                              "/usr/bin/tarnwatch", notifier);
  sheet.Open();
  Check(sheet.General().recordedFolder == first.path, "the folder is shown as stored");
  Check(sheet.SwitchTo(tw::OptionsSheetModel::Page::SessionDisplay), "general page leaves");
  Check(ShowsInRange(sheet.Session().maxSessions, 0, 500), "sessions limit within 0 to 500");
  Check(sheet.Session().idleMinutes != "0", "idle minutes never shown as 0");
  const bool minutesValid = ShowsInRange(sheet.Session().idleMinutes, 1, 999999);
  if (minutesValid) {
    Check(sheet.SwitchTo(tw::OptionsSheetModel::Page::PacketDisplay), "session page leaves");
    Check(ShowsInRange(sheet.Packet().maxPackets, 0, 500), "packet limit within 0 to 500");
  }

  // Writes into the damaged file: each one that reports success is read back as written and
  // leaves every other setting as it was.
  const Snapshot before = ReadAll(store);
  const std::uint32_t number = size >= 4 ? static_cast<std::uint32_t>(data[0]) |
                                               static_cast<std::uint32_t>(data[1]) << 8 |
                                               static_cast<std::uint32_t>(data[2]) << 16 |
                                               static_cast<std::uint32_t>(data[3]) << 24
                                         : 7u;
  if (store.WriteProfileInt(tw::kMaxListedPackets.section, tw::kMaxListedPackets.name, number)) {
    Snapshot expected = before;
    expected.ints[3] = number;
    Check(ReadAll(store) == expected, "an integer write lands alone");
  }
  // A folder with the characters an INI file treats specially, from the input when it is
  // valid UTF-8 (other bytes cannot be kept in a QString).
  std::string folder = "/home/ann/caps, \"old\"; x=1 [a] #b \\c %U";
  const QByteArray tail(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (QString::fromUtf8(tail).toUtf8() == tail && tail.indexOf('\0') < 0) {
    folder += std::string(tail.constData(), static_cast<std::size_t>(tail.size()));
  }
  const Snapshot middle = ReadAll(store);
  if (store.WriteProfileString(tw::kRecordedFilePath.section, tw::kRecordedFilePath.name, folder)) {
    Snapshot expected = middle;
    expected.path = folder;
    Check(ReadAll(store) == expected, "a folder write lands alone");
  }

  // OK on the sheet: whatever it writes is in range.
  const bool applied = minutesValid && sheet.Apply();
  const Snapshot after = ReadAll(store);
  if (applied && store.WriteProfileInt("Fuzz", "Probe", 1)) {
    Check(after.ints[3] <= 500, "packet limit stored within range");
    Check(after.ints[4] <= 500, "sessions limit stored within range");
    Check(after.ints[6] >= 1 && after.ints[6] <= 999999, "idle minutes stored within range");
    Check(after.ints[1] <= 1 && after.ints[2] <= 1, "check boxes stored as 0 or 1");
  }

  std::error_code ec;
  std::filesystem::remove(file, ec);
  return 0;
}
