#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "display/DisplayMode.h"
#include "rules/QuickRules.h"

namespace tw {

struct FrameFlags {
  bool blockingOn = false;
  bool recordingOn = false;
  bool listingStopped = false;
};

// What the window's commands do. The window only shows and asks; the capture engine side
// implements this and decides. Every call comes on the user-interface thread; the window
// refreshes its toolbar, menus and mode bar from Flags() and Mode() after each one.
class FrameCommands {
 public:
  virtual ~FrameCommands() = default;

  virtual void Block() = 0;
  virtual void Record() = 0;
  virtual void ClearList() = 0;
  virtual void StopListing() = 0;
  // askFileName shows the save dialog: the chosen path, or nothing when the user cancels.
  virtual void ExportList(const std::function<std::optional<std::string>()>& askFileName) = 0;
  virtual void Rules() = 0;
  virtual void Options() = 0;
  // Tool menu, list context menu and double click on a line.
  virtual void ShowDetails() = 0;
  virtual void AddFirewallQuickRule() = 0;
  virtual void AddRecordingQuickRule() = 0;
  virtual void Wizard() = 0;
  virtual void SwitchMode(DisplayMode mode) = 0;

  // The explanation of line `row` for the detail pane; nothing when there is none to give
  // (no such line, error-log mode).
  [[nodiscard]] virtual std::optional<std::string> ExplainRow(int row) = 0;
  // Texts of the quick-rule items for a line of protocol `protocol`; nothing when a rule
  // set's mode cannot be read (the engine has said why), and then no menu is shown.
  [[nodiscard]] virtual std::optional<QuickRuleMenuTexts> ListMenuTexts(
      std::string_view protocol) = 0;

  // The window's first show: the start-with-blocking and start-with-recording settings.
  virtual void FirstShow() = 0;
  // Shutdown was chosen: stop the workers; the window closes and the program ends afterwards.
  virtual void Shutdown() = 0;

  [[nodiscard]] virtual FrameFlags Flags() const = 0;
  [[nodiscard]] virtual DisplayMode Mode() const = 0;
};

}  // namespace tw
