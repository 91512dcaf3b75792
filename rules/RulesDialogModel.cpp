/*
 * Holds the Rules dialog's state apart from its window. Fill reads a list file through
 * ReadRuleList into rows_ and modeChoice_. Mode clicks, editor results, deletes, clearing and
 * imports change those fields and set pending_. Apply writes the rows with RuleListLines to the
 * kind's file, has the kind's RuleSet reload that file and, for the firewall while blocking is on,
 * hands the new image to the blocking layer. SwitchTo and Close first offer to apply pending
 * changes. Reset rewrites or removes all three files and reloads the sets.
 */
#include "rules/RulesDialogModel.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "rules/RuleFile.h"
#include "rules/RuleParser.h"

namespace tw {

namespace {

// The casts to unsigned char keep tolower defined for bytes above 127.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string LimitText() {
  return std::to_string(kMaxRules);
}

}  // namespace

// Only the firewall list shows the white-list note. Its INCLUDED button is labelled black list
// because the firewall's action is blocking.
RuleModeTexts ModeTextsFor(RuleKind kind) {
  switch (kind) {
    case RuleKind::Firewall:
      return {"&Black list (Each packet that matches the following rules will be blocked)",
              "&White list (Each packet that matches the following rules will be allowed)", true};
    case RuleKind::Recording:
      return {"&White list (Each packet that matches the following rules will be recorded)",
              "&Black list (Each packet that matches the following rules will NOT be recorded)",
              false};
    case RuleKind::Displaying:
      break;
  }
  return {"&White list (Each packet that matches the following rules will be displayed)",
          "&Black list (Each packet that matches the following rules will NOT be displayed)",
          false};
}

// Any item other than 1 or 2, including -1, gives Firewall.
RuleKind KindOfListItem(int item) {
  switch (item) {
    case 1:
      return RuleKind::Recording;
    case 2:
      return RuleKind::Displaying;
    default:
      return RuleKind::Firewall;
  }
}

int ListItemOfKind(RuleKind kind) {
  switch (kind) {
    case RuleKind::Recording:
      return 1;
    case RuleKind::Displaying:
      return 2;
    case RuleKind::Firewall:
      break;
  }
  return 0;
}

// Mode lines are taken out before empty lines are skipped, and the last one read wins. A length or
// count message stops the reading, so later mode lines are not seen.
RuleListContent ReadRuleList(const std::filesystem::path& path, Notifier& notifier) {
  RuleListContent content;
  TextLineReader reader;
  if (reader.Open(path)) {
    std::string line;
    while (reader.Next(line)) {
      const std::string_view trimmed = TrimRuleLine(line);
      if (EqualsNoCase(trimmed, "INCLUDED")) {
        content.modeChoice = 0;
        continue;
      }
      if (EqualsNoCase(trimmed, "EXCLUDED")) {
        content.modeChoice = 1;
        continue;
      }
      if (trimmed.empty()) continue;
      // Length is measured before trimming, so padding counts toward the 1024. A length stop
      // leaves cutAtLimit false, so the shortened list is not marked pending.
      if (line.size() > kMaxRuleLineLength) {
        notifier.Error("The length of the " + std::to_string(content.rows.size() + 1) +
                       "th rule is too long!");
        break;
      }
      // With 500 rows kept, the 501st row shows the message and marks the list cut.
      if (content.rows.size() >= kMaxRules) {
        notifier.Error("Too many rules in the rule file!(The Maximum count of rules is up to " +
                       LimitText() + ".)");
        content.cutAtLimit = true;
        break;
      }
      content.rows.emplace_back(trimmed);
    }
  }
  // A file holding only "EXCLUDED" also lands here and reads as "ANY" with INCLUDED.
  if (content.rows.empty()) {
    content.rows.emplace_back("ANY");
    content.modeChoice = 0;
  }
  return content;
}

std::vector<std::string> RuleListLines(const std::vector<std::string>& rows, int modeChoice) {
  std::vector<std::string> lines;
  lines.reserve(rows.size() + 2);
  lines.emplace_back(modeChoice == 0 ? "INCLUDED" : "EXCLUDED");
  if (rows.empty()) {
    lines.emplace_back(modeChoice == 0 ? "ANY" : "NONE");
  } else {
    lines.insert(lines.end(), rows.begin(), rows.end());
  }
  return lines;
}

RulesDialogModel::RulesDialogModel(RulesDialogServices services, Notifier& notifier)
    : s_(std::move(services)), notifier_(notifier) {}

std::filesystem::path RulesDialogModel::FileOf(RuleKind kind) const {
  return s_.folder / RuleFileName(kind);
}

RuleSet* RulesDialogModel::SetOf(RuleKind kind) const {
  switch (kind) {
    case RuleKind::Recording:
      return s_.recording;
    case RuleKind::Firewall:
      return s_.firewall;
    case RuleKind::Displaying:
      return s_.displaying;
  }
  return nullptr;
}

// Fill runs after pending_ is cleared because a list cut at 500 rows sets pending_ again. A file
// without a mode line keeps the previous modeChoice_.
void RulesDialogModel::Show() {
  kind_ = RuleKind::Firewall;
  pending_ = false;
  Fill(FileOf(kind_));
}

void RulesDialogModel::Fill(const std::filesystem::path& path) {
  RuleListContent content = ReadRuleList(path, notifier_);
  rows_ = std::move(content.rows);
  if (content.modeChoice) modeChoice_ = *content.modeChoice;
  if (content.cutAtLimit) pending_ = true;
}

// Answering No changes nothing here; the caller drops the edits by clearing pending_ or refilling.
void RulesDialogModel::OfferApply() {
  if (!pending_) return;
  const MessageAnswer answer =
      notifier_.Show({"The rule has been changed, do you want to apply it?", "Warning",
                      MessageIcon::Warning, MessageButtons::YesNo});
  if (answer == MessageAnswer::Yes) (void)Apply();
}

void RulesDialogModel::SwitchTo(int item) {
  OfferApply();
  // Cleared whatever the answer, so edits that were declined or failed to apply do not carry over
  // to the new list.
  pending_ = false;
  kind_ = KindOfListItem(item);
  Fill(FileOf(kind_));
}

void RulesDialogModel::ClickMode(int choice) {
  modeChoice_ = choice == 1 ? 1 : 0;
  pending_ = true;
}

// "ANY" or "NONE" replaces the whole list. Adding to a list that starts with either drops it
// first, so {"ANY"} plus "TCP" gives {"TCP"}. Editing a row in place never clears.
void RulesDialogModel::TakeEditorResult(std::optional<std::size_t> row, const std::string& result) {
  if (result == "ANY" || result == "NONE") {
    rows_.assign(1, result);
  } else if (row) {
    rows_[*row] = result;
  } else {
    if (!rows_.empty() &&
        (EqualsNoCase(rows_.front(), "ANY") || EqualsNoCase(rows_.front(), "NONE"))) {
      rows_.clear();
    }
    rows_.push_back(result);
  }
  pending_ = true;
}

void RulesDialogModel::Add() {
  // The limit is checked before the editor opens, so a 501st row cannot be added.
  if (rows_.size() >= kMaxRules) {
    notifier_.Error("Too many rules!(The Maximum count of rules is up to " + LimitText() + ".)");
    return;
  }
  if (!s_.runEditor) return;
  const std::optional<std::string> result = s_.runEditor(std::string());
  if (result) TakeEditorResult(std::nullopt, *result);
}

void RulesDialogModel::Modify(const std::vector<int>& selected) {
  if (rows_.empty()) return;
  // The first selected index is used when it is in range; otherwise row 0.
  std::size_t row = 0;
  if (!selected.empty() && selected.front() >= 0 &&
      static_cast<std::size_t>(selected.front()) < rows_.size()) {
    row = static_cast<std::size_t>(selected.front());
  }
  if (!rows_[row].empty() && rows_[row].front() == ';') {
    notifier_.Show(
        {"The comment line can not be modified in this dialog. You can rewrite comment "
         "lines by editing rule file manually!",
         "Information", MessageIcon::Information, MessageButtons::Ok});
    return;
  }
  if (!s_.runEditor) return;
  const std::optional<std::string> result = s_.runEditor(rows_[row]);
  if (result) TakeEditorResult(row, *result);
}

// Out-of-range indices are dropped and the rest sorted and deduplicated. Erasing from the highest
// down keeps the lower indices valid, so {3, 1, 3} erases row 3, then row 1.
void RulesDialogModel::Delete(const std::vector<int>& selected) {
  std::vector<int> rows;
  for (int r : selected) {
    if (r >= 0 && static_cast<std::size_t>(r) < rows_.size()) rows.push_back(r);
  }
  if (rows.empty()) return;
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    rows_.erase(rows_.begin() + *it);
  }
  pending_ = true;
}

void RulesDialogModel::ClearAll() {
  if (rows_.empty()) return;
  rows_.clear();
  pending_ = true;
}

// Marked pending because the rows now come from another file than the kind's own.
void RulesDialogModel::Import(const std::filesystem::path& path) {
  Fill(path);
  pending_ = true;
}

bool RulesDialogModel::WriteList(const std::filesystem::path& path) {
  if (!WriteTextFileLines(path, RuleListLines(rows_, modeChoice_))) {
    notifier_.Error("Can not write to the rule file " + path.string() + " !");
    return false;
  }
  return true;
}

bool RulesDialogModel::Export(const std::filesystem::path& path) {
  return WriteList(path);
}

// The set reloads from the file just written, so it compiles exactly the saved text. Any failure
// returns before pending_ is cleared, and the Apply button stays on.
bool RulesDialogModel::Apply() {
  if (!WriteList(FileOf(kind_))) return false;
  RuleSet* set = SetOf(kind_);
  if (set == nullptr || !set->LoadRuleFile()) {
    const char* text = kind_ == RuleKind::Recording  ? "Can't set the recording rule!"
                       : kind_ == RuleKind::Firewall ? "Can't set the blocking rule!"
                                                     : "Can't set the displaying rule!";
    notifier_.Error(text, "error");
    return false;
  }
  // blockingOn is the state when the dialog opened.
  if (kind_ == RuleKind::Firewall && s_.blockingOn) {
    if (!s_.sendFirewallTable || !s_.sendFirewallTable(set->GetImage())) {
      notifier_.Error("Can not set the rule of blocking!");
      return false;
    }
  }
  pending_ = false;
  return true;
}

// Removing the recording and firewall files makes their next load fall back to "ANY" INCLUDED. A
// set is reloaded only when remove reports a file removed. A file that was already absent gives
// false, and that set keeps its table.
void RulesDialogModel::Reset() {
  const MessageAnswer answer =
      notifier_.Show({"Do you want to restore all settings to their original values?", "Warning",
                      MessageIcon::Warning, MessageButtons::YesNo});
  if (answer != MessageAnswer::Yes) return;

  std::error_code ec;
  if (std::filesystem::remove(FileOf(RuleKind::Recording), ec) && s_.recording != nullptr) {
    (void)s_.recording->LoadRuleFile();
  }

  const std::filesystem::path display = FileOf(RuleKind::Displaying);
  const std::vector<std::string> defaults(kDefaultDisplayingRules.begin(),
                                          kDefaultDisplayingRules.end());
  if (!WriteTextFileLines(display, defaults)) {
    notifier_.Error("Can not write to the rule file " + display.string() + " !");
  } else if (s_.displaying != nullptr) {
    (void)s_.displaying->LoadRuleFile();
  }

  if (std::filesystem::remove(FileOf(RuleKind::Firewall), ec) && s_.firewall != nullptr) {
    if (s_.firewall->LoadRuleFile() && s_.blockingOn && s_.sendFirewallTable) {
      (void)s_.sendFirewallTable(s_.firewall->GetImage());
    }
  }

  // Cleared first so that SwitchTo's offer to apply stays silent.
  pending_ = false;
  SwitchTo(ListItemOfKind(RuleKind::Firewall));
}

void RulesDialogModel::Close() {
  OfferApply();
}

}  // namespace tw
