#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/Notifier.h"
#include "core/SettingsStore.h"
#include "shell/AutoStart.h"

namespace tw {

inline constexpr std::string_view kOptionsTitle = "Calderwick Tarnwatch 2.0 Options";
inline constexpr std::string_view kPositiveIntegerMessage = "Please enter a positive integer.";
inline constexpr std::string_view kRangeMessage = "Please enter an integer between %1 and %2.";

// Controls of the pages by their resource numbers.
enum class OptionsControl : int {
  AutoStart = 1040,
  StartWithBlock = 1041,
  StartWithRecord = 1042,
  RecordedFolder = 1043,
  AutoDelete = 1074,
  IdleMinutes = 1075,
  MaxSessions = 1076,
  MaxPackets = 1077,
};

// "Please enter an integer between 0 and 500." and the like.
[[nodiscard]] std::string RangeMessage(std::uint32_t low, std::uint32_t high);

// An edit's text as an unsigned number in a range; on failure the message to show.
struct UnsignedField {
  std::optional<std::uint32_t> value;
  std::string message;
};
[[nodiscard]] UnsignedField ReadUnsignedField(std::string_view text, std::uint32_t low,
                                              std::uint32_t high);

struct GeneralControls {
  bool autoStart = false;
  bool startWithBlock = false;
  bool startWithRecord = false;
  std::string recordedFolder;
};
struct SessionControls {
  std::string maxSessions = "200";
  bool autoDelete = false;
  std::string idleMinutes = "1";
  bool idleMinutesEnabled = true;
};
struct PacketControls {
  std::string maxPackets = "200";
};

// The options sheet without its window: the three pages' control values, loading on every
// show and hide, validation, and what OK and Apply write.
class OptionsSheetModel {
 public:
  enum class Page { General = 0, SessionDisplay = 1, PacketDisplay = 2 };

  OptionsSheetModel(SettingsStore& settings, AutoStart autoStart, std::filesystem::path executable,
                    Notifier& notifier);

  // The sheet opens on the General page.
  void Open();
  [[nodiscard]] Page Current() const { return current_; }
  // A tab change: the page being left must validate, then it is hidden (and reloaded), and
  // the new page is shown (and loaded). False when the page being left keeps the user.
  bool SwitchTo(Page page);
  // OK or Apply: the current page validates, then every created page writes its values.
  // False when a value was refused; nothing is written then.
  bool Apply();

  [[nodiscard]] GeneralControls& General() { return general_; }
  [[nodiscard]] SessionControls& Session() { return session_; }
  [[nodiscard]] PacketControls& Packet() { return packet_; }
  // The auto-delete box: validates the page, then enables the minutes edit as it is ticked.
  bool ClickAutoDelete(bool on);
  // The control of the last refused value, where the focus goes.
  [[nodiscard]] std::optional<OptionsControl> RefusedControl() const { return refused_; }
  [[nodiscard]] bool Created(Page page) const { return created_[static_cast<int>(page)]; }

 private:
  void Load(Page page);
  void LoadGeneral();
  void LoadSession();
  void LoadPacket();
  bool Validate(Page page);
  bool Refuse(OptionsControl control, const std::string& message);

  SettingsStore& settings_;
  AutoStart autoStart_;
  std::filesystem::path executable_;
  Notifier& notifier_;
  Page current_ = Page::General;
  bool created_[3] = {false, false, false};
  GeneralControls general_;
  SessionControls session_;
  PacketControls packet_;
  std::optional<OptionsControl> refused_;
};

}  // namespace tw
