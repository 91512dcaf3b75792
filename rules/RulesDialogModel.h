#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Notifier.h"
#include "rules/RuleSet.h"

namespace tw {

inline constexpr std::string_view kRulesDialogTitle = "Calderwick Tarnwatch 2.0 Rules Dialog";
inline constexpr std::array<std::string_view, 3> kRuleListItems = {
    "Firewall rules", "Recording rules", "Displaying rules"};
inline constexpr std::string_view kWhiteListNote =
    "Note: In the white list mode, you ought to add ARP, RARP and OTHER rules manually for\n"
    "normal network activities.";
inline constexpr std::size_t kMaxRuleLineLength = 1024;

// The texts of the two mode buttons and whether the note shows, for one list.
struct RuleModeTexts {
  std::string_view included;
  std::string_view excluded;
  bool noteShown;
};
[[nodiscard]] RuleModeTexts ModeTextsFor(RuleKind kind);

// Combo item 0 Firewall, 1 Recording, 2 Displaying, and back.
[[nodiscard]] RuleKind KindOfListItem(int item);
[[nodiscard]] int ListItemOfKind(RuleKind kind);

// The rows and mode of a list, as a file reads into the Rules dialog.
struct RuleListContent {
  std::vector<std::string> rows;
  std::optional<int> modeChoice;  // set when the file holds a mode line or no row
  bool cutAtLimit = false;        // more than 500 rows: the first 500 are kept
};

// Reads a list file as the dialog shows it: trimmed lines, mode lines taken out, empty lines
// skipped, anything else a row. Shows the messages for a line over 1024 characters and for a
// 501st row. A file that cannot be read, or one without rows, gives the one row "ANY".
[[nodiscard]] RuleListContent ReadRuleList(const std::filesystem::path& path, Notifier& notifier);

// The lines a list is written as: the mode line, then the rows, or "ANY"/"NONE" for no rows.
[[nodiscard]] std::vector<std::string> RuleListLines(const std::vector<std::string>& rows,
                                                     int modeChoice);

// What the Rules dialog needs from the frame.
struct RulesDialogServices {
  std::filesystem::path folder;  // where the rule files live
  RuleSet* recording = nullptr;
  RuleSet* firewall = nullptr;
  RuleSet* displaying = nullptr;
  bool blockingOn = false;  // as when the dialog opened
  // Hands a firewall table to the blocking layer; false when it is refused.
  std::function<bool(const RuleImageRef&)> sendFirewallTable;
  // Runs the rule editor on a text; nothing when it is cancelled.
  std::function<std::optional<std::string>(const std::string&)> runEditor;
};

// The Rules dialog without its window: the rows shown, the mode choice, the pending state and
// every decision of its buttons.
class RulesDialogModel {
 public:
  RulesDialogModel(RulesDialogServices services, Notifier& notifier);

  // The first show: the firewall list from its file.
  void Show();

  [[nodiscard]] RuleKind Kind() const { return kind_; }
  [[nodiscard]] const std::vector<std::string>& Rows() const { return rows_; }
  [[nodiscard]] int ModeChoice() const { return modeChoice_; }
  // Mirrors the Apply button.
  [[nodiscard]] bool Pending() const { return pending_; }
  [[nodiscard]] RuleModeTexts ModeTexts() const { return ModeTextsFor(kind_); }
  [[nodiscard]] std::filesystem::path FileOf(RuleKind kind) const;

  // A new combo item: offers to apply the list being left, then shows the new one.
  void SwitchTo(int item);
  // A click on one of the mode buttons (0 INCLUDED, 1 EXCLUDED).
  void ClickMode(int choice);
  void Add();
  // `selected` in row order.
  void Modify(const std::vector<int>& selected);
  void Delete(const std::vector<int>& selected);
  void ClearAll();
  void Import(const std::filesystem::path& path);
  [[nodiscard]] bool Export(const std::filesystem::path& path);
  [[nodiscard]] bool Apply();
  void Reset();
  // Close, Cancel or the skin's close button: offers to apply.
  void Close();

 private:
  void Fill(const std::filesystem::path& path);
  void OfferApply();
  [[nodiscard]] bool WriteList(const std::filesystem::path& path);
  [[nodiscard]] RuleSet* SetOf(RuleKind kind) const;
  void TakeEditorResult(std::optional<std::size_t> row, const std::string& result);

  RulesDialogServices s_;
  Notifier& notifier_;
  RuleKind kind_ = RuleKind::Firewall;
  std::vector<std::string> rows_;
  int modeChoice_ = 0;
  bool pending_ = false;
};

}  // namespace tw
