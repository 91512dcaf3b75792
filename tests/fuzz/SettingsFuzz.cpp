// libFuzzer target for the settings reads and the list code that acts on what they return.
// The input is a settings file ("[Section]" lines and "Name=value" lines; a value that is a
// decimal 32-bit number is stored as one, anything else as raw text, which a number read takes
// byte for byte as the registry does), then a zero byte, then a read buffer of capture records
// shown in packet mode and in session mode under those settings.
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "core/Clock.h"
#include "core/SettingsStore.h"
#include "display/MainList.h"
#include "display/MemoryListControl.h"
#include "display/PacketList.h"
#include "display/SessionList.h"
#include "display/SessionTable.h"
#include "fuzz/FuzzSupport.h"

using tw::fuzz::Check;

namespace {

class StepClock final : public tw::Clock {
 public:
  std::uint64_t NowSeconds() override { return seconds; }
  std::uint64_t NowFileTime() override { return 0; }
  std::uint64_t seconds = 1000000000;
};

void LoadSettings(std::string_view text, tw::MemorySettingsStore& store) {
  std::string section;
  for (const std::string_view line : tw::fuzz::SplitLines(text)) {
    if (line.starts_with('[') && line.ends_with(']') && line.size() >= 2) {
      section = std::string(line.substr(1, line.size() - 2));
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) {
      (void)store.WriteProfileInt(section, name, number);
    } else {
      store.StoreRawString(section, name, std::string(value));
    }
  }
}

struct Lists {
  explicit Lists(tw::SettingsStore& settings) : settings_(settings) {}
  tw::MemoryListControl list;
  std::mutex listLock;
  std::atomic<std::uint32_t> displayMode{static_cast<std::uint32_t>(tw::DisplayMode::Packet)};
  tw::Flag listingStopped{0};
  tw::Flag busy{0};
  tw::Flag scrolling{0};
  tw::SettingsStore& settings_;
  StepClock clock;
  tw::fuzz::SilentNotifier notifier;
  tw::MainListContext context{list, listLock,  displayMode, listingStopped,
                              busy, scrolling, settings_};
  tw::SessionTable table{settings_, nullptr};
  tw::PacketList packets{context};
  tw::SessionList sessions{context, table, clock, notifier};

  void SetMode(tw::DisplayMode mode) {
    std::lock_guard lock(listLock);
    displayMode.exchange(static_cast<std::uint32_t>(mode));
    tw::ClearListLocked(context, packets, table);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool utc = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
  }();
  (void)utc;
  const std::string_view input = tw::fuzz::AsText(data, size);
  const std::size_t zero = input.find('\0');
  const std::string_view settingsText = input.substr(0, zero);
  const std::string_view records =
      zero == std::string_view::npos ? std::string_view{} : input.substr(zero + 1);

  tw::MemorySettingsStore store;
  LoadSettings(settingsText, store);
  // Every setting the program reads, read the way it reads them.
  (void)tw::Read(store, tw::kShowWizard);
  (void)tw::Read(store, tw::kStartWithBlock);
  (void)tw::Read(store, tw::kStartWithRecord);
  (void)tw::Read(store, tw::kRecordedFilePath);
  (void)tw::Read(store, tw::kAutoDeleteSessions);

  Lists lists(store);
  const std::span<const std::byte> buffer(reinterpret_cast<const std::byte*>(records.data()),
                                          records.size());
  for (const tw::DisplayMode mode : {tw::DisplayMode::Packet, tw::DisplayMode::Session}) {
    lists.SetMode(mode);
    tw::RecordSplitter splitter(buffer);
    std::uint32_t n = 0;
    for (auto bytes = splitter.Next(); !bytes.empty(); bytes = splitter.Next(), ++n) {
      if (mode == tw::DisplayMode::Packet) {
        if (n % 7 == 6) {
          lists.packets.AddSkippedLine(n);
        } else {
          lists.packets.AddPacketLine(bytes);
        }
        Check(lists.list.RowCount() <= tw::PacketList::kHistorySlots,
              "no more packet lines than history slots");
        for (int row = 0; row < lists.list.RowCount(); ++row) {
          Check(lists.packets.HistoryRecord(row).size() == tw::kSlotSize, "every line a record");
        }
        continue;
      }
      tw::CaptureRecord record;
      Check(tw::CaptureRecord::View(bytes, record), "a split record views");
      bool found = false;
      {
        std::lock_guard lock(lists.table.SessionLock());
        if (tw::SessionRecord* session = lists.table.FindSession(record)) {
          found = true;
          lists.table.StoreRecord(*session, bytes);
        }
      }
      if (!found) lists.sessions.AddSessionLine(bytes);
      // Minutes pass between records so the ageing reads its settings on live sessions.
      lists.clock.seconds += 97;
      (void)lists.sessions.OnTimer(tw::kAgeingTimerId);
      (void)lists.sessions.OnTimer(tw::kRefreshTimerId);
      Check(lists.list.RowCount() == lists.table.Count(), "one line per session, always");
    }
  }
  return 0;
}
