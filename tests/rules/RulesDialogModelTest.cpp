/*
 * Tests RulesDialogModel, the logic of the rules dialog, using three real RuleSet objects on a
 * temporary folder. Make fills RulesDialogServices with the sets, a blocking flag and two
 * callbacks. sendFirewallTable records each table's rule count and answers with acceptTable_.
 * runEditor records the text it is given and returns the next queued answer, where an empty queue
 * or nullopt means the user cancelled. Tests drive Show, SwitchTo, the row edits, ClickMode,
 * Apply, Import, Export, Reset and Close, then check the rows, mode choice, pending flag, written
 * files and notifier messages.
 */
#include "rules/RulesDialogModel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "rules/RuleFile.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// The folder and the three sets are created per test; the dialog is built on demand by Make so
// each test can pick the blocking flag.
class RulesDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tw-rules-dialog-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // All three sets share the fixture's notifier, so a load error from a set shows up in the same
    // message list as the dialog's own messages.
    recording_ = std::make_unique<RuleSet>(RuleKind::Recording, folder_, notifier_);
    firewall_ = std::make_unique<RuleSet>(RuleKind::Firewall, folder_, notifier_);
    displaying_ = std::make_unique<RuleSet>(RuleKind::Displaying, folder_, notifier_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(folder_, fs::perms::owner_all, ec);
    fs::remove_all(folder_, ec);
  }
  void WriteFile(std::string_view name, const std::string& bytes) {
    std::ofstream out(folder_ / name, std::ios::binary);
    out << bytes;
  }
  std::string ReadFile(std::string_view name) {
    std::ifstream in(folder_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The services hold raw pointers to the fixture's sets, so the model must not outlive the
  // fixture.
  RulesDialogModel Make(bool blockingOn = false) {
    RulesDialogServices s;
    s.folder = folder_;
    s.recording = recording_.get();
    s.firewall = firewall_.get();
    s.displaying = displaying_.get();
    s.blockingOn = blockingOn;
    // All ones is recorded for a null image so that it cannot be confused with a table of zero
    // rules.
    s.sendFirewallTable = [this](const RuleImageRef& image) {
      sent_.push_back(image.image != nullptr ? image.image->count : 0xFFFFFFFF);
      return acceptTable_;
    };
    // Answers are used first-in, first-out; once the queue is empty every further edit counts as
    // cancelled.
    s.runEditor = [this](const std::string& text) -> std::optional<std::string> {
      editorInputs_.push_back(text);
      if (editorAnswers_.empty()) return std::nullopt;
      auto answer = editorAnswers_.front();
      editorAnswers_.pop_front();
      return answer;
    };
    return RulesDialogModel(s, notifier_);
  }

  fs::path folder_;
  test::RecordingNotifier notifier_;
  std::unique_ptr<RuleSet> recording_;
  std::unique_ptr<RuleSet> firewall_;
  std::unique_ptr<RuleSet> displaying_;
  std::vector<std::uint32_t> sent_;
  bool acceptTable_ = true;
  std::vector<std::string> editorInputs_;
  std::deque<std::optional<std::string>> editorAnswers_;
};

// Joins the lines with CRLF after each, which is the form the dialog writes, so files can be
// compared byte for byte.
std::string Rules(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* l : lines) text += std::string(l) + "\r\n";
  return text;
}

// Show opens on the firewall list. A missing file shows a lone ANY row in mode 0, and clicking the
// mode already chosen still marks a pending change. Apply writes INCLUDED and ANY but sends
// nothing while blocking is off.
TEST_F(RulesDialogTest, MissingFirewallFileShowsAnyAndApplyWritesModeAndAny) {
  RulesDialogModel dialog = Make();
  dialog.Show();
  EXPECT_EQ(dialog.Kind(), RuleKind::Firewall);
  EXPECT_EQ(dialog.Rows(), std::vector<std::string>{"ANY"});
  EXPECT_EQ(dialog.ModeChoice(), 0);
  EXPECT_FALSE(dialog.Pending());
  dialog.ClickMode(0);
  EXPECT_TRUE(dialog.Pending());
  EXPECT_TRUE(dialog.Apply());
  EXPECT_FALSE(dialog.Pending());
  EXPECT_EQ(ReadFile("Block.rul"), Rules({"INCLUDED", "ANY"}));
  EXPECT_TRUE(sent_.empty());  // blocking is off
  EXPECT_TRUE(notifier_.Messages().empty());
}

// An EXCLUDED file shows as mode 1; once cleared, the empty list is saved as NONE rather than as
// no rows.
TEST_F(RulesDialogTest, ClearingAnExcludedListWritesNone) {
  WriteFile("Block.rul", Rules({"EXCLUDED", "Protocol==TCP", "Protocol==UDP"}));
  RulesDialogModel dialog = Make();
  dialog.Show();
  EXPECT_EQ(dialog.ModeChoice(), 1);
  dialog.ClearAll();
  EXPECT_TRUE(dialog.Rows().empty());
  EXPECT_TRUE(dialog.Apply());
  EXPECT_EQ(ReadFile("Block.rul"), Rules({"EXCLUDED", "NONE"}));
}

// The mode line is found in any letter case and removed from the rows. Blank lines are dropped and
// surrounding white space is trimmed, while comments and keyword lines stay as rows; LF-only line
// ends are read too.
TEST_F(RulesDialogTest, ReadingTakesModeLinesOutAndKeepsCommentsAndKeywords) {
  WriteFile("Display.rul", "  ; comment\r\n\r\nexcluded\r\n\tProtocol==ARP  \nNONE\n");
  RulesDialogModel dialog = Make();
  dialog.Show();
  dialog.SwitchTo(2);
  EXPECT_EQ(dialog.Kind(), RuleKind::Displaying);
  EXPECT_EQ(dialog.Rows(), (std::vector<std::string>{"; comment", "Protocol==ARP", "NONE"}));
  EXPECT_EQ(dialog.ModeChoice(), 1);
}

// Add always opens the editor on empty text. The first answer replaces the lone ANY row, a
// cancelled edit adds nothing, and the editor was offered text three times before the lowercase
// case.
TEST_F(RulesDialogTest, AddingToAnyReplacesItAndAppendsOtherwise) {
  RulesDialogModel dialog = Make();
  dialog.Show();
  editorAnswers_ = {"Protocol==TCP and Direction==Both", "Protocol==UDP and Direction==Both",
                    std::nullopt, "none"};
  dialog.Add();
  EXPECT_EQ(dialog.Rows(), std::vector<std::string>{"Protocol==TCP and Direction==Both"});
  EXPECT_TRUE(dialog.Pending());
  dialog.Add();
  dialog.Add();  // cancelled
  EXPECT_EQ(dialog.Rows().size(), 2u);
  EXPECT_EQ(dialog.Rows()[1], "Protocol==UDP and Direction==Both");
  EXPECT_EQ(editorInputs_, (std::vector<std::string>{"", "", ""}));
  // Only the editor's own upper-case words replace the list.
  dialog.Add();
  EXPECT_EQ(dialog.Rows().size(), 3u);
  EXPECT_EQ(dialog.Rows().back(), "none");
}

// Modify passes the selected row's text to the editor. NONE then replaces every row, and a later
// Add replaces the NONE row just as it would replace ANY.
TEST_F(RulesDialogTest, EditorAnyOrNoneReplacesAllRows) {
  WriteFile("Block.rul", Rules({"INCLUDED", "Protocol==TCP", "Protocol==UDP", "Protocol==ICMP"}));
  RulesDialogModel dialog = Make();
  dialog.Show();
  editorAnswers_ = {"NONE"};
  dialog.Modify({2});
  EXPECT_EQ(editorInputs_, std::vector<std::string>{"Protocol==ICMP"});
  EXPECT_EQ(dialog.Rows(), std::vector<std::string>{"NONE"});
  editorAnswers_ = {"Protocol==ARP"};
  dialog.Add();
  EXPECT_EQ(dialog.Rows(), std::vector<std::string>{"Protocol==ARP"});
}

// With nothing selected, Modify edits row 0. With rows 1 and 2 selected, the first selected row is
// the comment, so an information box is shown and the editor is not opened.
TEST_F(RulesDialogTest, ModifyTakesTheFirstSelectedOrFirstRowAndRefusesComments) {
  WriteFile("Block.rul", Rules({"INCLUDED", "Protocol==TCP", "; note", "Protocol==UDP"}));
  RulesDialogModel dialog = Make();
  dialog.Show();
  editorAnswers_ = {"Protocol==IGMP"};
  dialog.Modify({});
  EXPECT_EQ(dialog.Rows()[0], "Protocol==IGMP");
  dialog.Modify({1, 2});
  ASSERT_EQ(notifier_.Messages().size(), 1u);
  EXPECT_EQ(notifier_.Messages()[0].text,
            "The comment line can not be modified in this dialog. You can rewrite comment lines by "
            "editing rule file manually!");
  EXPECT_EQ(notifier_.Messages()[0].caption, "Information");
  EXPECT_EQ(editorInputs_.size(), 1u);
}

// Indices are 0-based and may come in any order: {3, 1} removes TCP and ICMP, and the remaining
// rows close up.
TEST_F(RulesDialogTest, DeletingRowsTwoAndFourOfSixRenumbers) {
  WriteFile("Block.rul", Rules({"INCLUDED", "Protocol==IP", "Protocol==TCP", "Protocol==UDP",
                                "Protocol==ICMP", "Protocol==IGMP", "Protocol==ARP"}));
  RulesDialogModel dialog = Make();
  dialog.Show();
  dialog.Delete({3, 1});
  EXPECT_EQ(dialog.Rows(), (std::vector<std::string>{"Protocol==IP", "Protocol==UDP",
                                                     "Protocol==IGMP", "Protocol==ARP"}));
  EXPECT_TRUE(dialog.Pending());
}

// Deleting with no selection or an index past the end changes nothing. ClearAll marks a change
// even when only ANY was shown, and Modify on an empty list does not open the editor.
TEST_F(RulesDialogTest, NothingSelectedOrEmptyDoesNothing) {
  RulesDialogModel dialog = Make();
  dialog.Show();
  dialog.Delete({});
  dialog.Delete({7});
  EXPECT_FALSE(dialog.Pending());
  dialog.ClearAll();
  EXPECT_TRUE(dialog.Pending());
  dialog.Modify({});
  EXPECT_TRUE(editorInputs_.empty());
}

// With a change pending, switching lists asks whether to apply it. No discards the change without
// writing a file and still switches (SwitchTo(1) is Recording). Close with Yes writes the change.
TEST_F(RulesDialogTest, SwitchingAsksToApplyAndNoDiscards) {
  RulesDialogModel dialog = Make();
  dialog.Show();
  editorAnswers_ = {"Protocol==TCP"};
  dialog.Add();
  notifier_.AnswerWith(MessageAnswer::No);
  dialog.SwitchTo(1);
  ASSERT_EQ(notifier_.Messages().size(), 1u);
  EXPECT_EQ(notifier_.Messages()[0].text, "The rule has been changed, do you want to apply it?");
  EXPECT_EQ(notifier_.Messages()[0].caption, "Warning");
  EXPECT_FALSE(fs::exists(folder_ / "Block.rul"));
  EXPECT_EQ(dialog.Kind(), RuleKind::Recording);
  EXPECT_FALSE(dialog.Pending());
  dialog.SwitchTo(0);
  EXPECT_EQ(dialog.Rows(), std::vector<std::string>{"ANY"});

  editorAnswers_ = {"Protocol==UDP"};
  dialog.Add();
  notifier_.AnswerWith(MessageAnswer::Yes);
  dialog.Close();
  EXPECT_EQ(ReadFile("Block.rul"), Rules({"INCLUDED", "Protocol==UDP"}));
}

// The firewall list reads INCLUDED as a black list of blocked packets, while the other kinds read
// it as a white list. Only the firewall shows the extra note, and list items map back to their
// kinds.
TEST_F(RulesDialogTest, ModeTextsFollowTheList) {
  struct Case {
    RuleKind kind;
    const char* included;
    const char* excluded;
    bool note;
  };
  const Case cases[] = {
      {RuleKind::Firewall,
       "&Black list (Each packet that matches the following rules will be blocked)",
       "&White list (Each packet that matches the following rules will be allowed)", true},
      {RuleKind::Recording,
       "&White list (Each packet that matches the following rules will be recorded)",
       "&Black list (Each packet that matches the following rules will NOT be recorded)", false},
      {RuleKind::Displaying,
       "&White list (Each packet that matches the following rules will be displayed)",
       "&Black list (Each packet that matches the following rules will NOT be displayed)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModeTextsFor(c.kind).included, c.included);
    EXPECT_EQ(ModeTextsFor(c.kind).excluded, c.excluded);
    EXPECT_EQ(ModeTextsFor(c.kind).noteShown, c.note);
    EXPECT_EQ(KindOfListItem(ListItemOfKind(c.kind)), c.kind);
  }
}

// Import replaces the rows and keeps mode 1 because the file has no mode line. It marks a change
// but does not touch Block.rul. Export writes mode and rows to another file and leaves the change
// pending.
TEST_F(RulesDialogTest, ImportWithoutModeLineKeepsTheModeAndExportLeavesPending) {
  WriteFile("Block.rul", Rules({"EXCLUDED", "Protocol==TCP"}));
  WriteFile("in.rul", Rules({"Protocol==UDP", "Protocol==ICMP"}));
  RulesDialogModel dialog = Make();
  dialog.Show();
  dialog.Import(folder_ / "in.rul");
  EXPECT_EQ(dialog.ModeChoice(), 1);
  EXPECT_EQ(dialog.Rows(), (std::vector<std::string>{"Protocol==UDP", "Protocol==ICMP"}));
  EXPECT_TRUE(dialog.Pending());
  EXPECT_EQ(ReadFile("Block.rul"), Rules({"EXCLUDED", "Protocol==TCP"}));
  EXPECT_TRUE(dialog.Export(folder_ / "out.rul"));
  EXPECT_TRUE(dialog.Pending());
  EXPECT_EQ(ReadFile("out.rul"), Rules({"EXCLUDED", "Protocol==UDP", "Protocol==ICMP"}));
}

// A 1025-character line stops reading, so the two rows before it are kept and the message counts
// it as the 3rd rule; the list is not marked changed.
TEST_F(RulesDialogTest, LongLineStopsTheReadingWithItsPosition) {
  WriteFile("Block.rul", Rules({"INCLUDED", "Protocol==TCP", "Protocol==UDP"}) +
                             std::string(1025, 'x') + "\r\nProtocol==ICMP\r\n");
  RulesDialogModel dialog = Make();
  dialog.Show();
  EXPECT_EQ(dialog.Rows().size(), 2u);
  ASSERT_EQ(notifier_.Texts(), std::vector<std::string>{"The length of the 3th rule is too long!"});
  EXPECT_FALSE(dialog.Pending());
  // 1024 characters is still a row.
  WriteFile("Block.rul", std::string(1024, 'y') + "\r\n");
  // Switching to the list already shown rereads its file, which now has one 1024-character row and
  // raises no new message.
  dialog.SwitchTo(0);
  EXPECT_EQ(dialog.Rows().size(), 1u);
  EXPECT_EQ(notifier_.Messages().size(), 1u);
}

// A 501-rule file is cut to the first 500 rows and marked changed, so applying would save the
// shortened list. At 500 rows, Add refuses before opening the editor.
TEST_F(RulesDialogTest, MoreThan500RowsKeepsTheFirst500AndPending) {
  std::string text = "INCLUDED\r\n";
  for (int i = 0; i < 501; ++i)
    text += "Protocol==TCP and LocalPort==" + std::to_string(i) + "\r\n";
  WriteFile("Block.rul", text);
  RulesDialogModel dialog = Make();
  dialog.Show();
  EXPECT_EQ(dialog.Rows().size(), 500u);
  EXPECT_EQ(dialog.Rows().back(), "Protocol==TCP and LocalPort==499");
  EXPECT_TRUE(dialog.Pending());
  EXPECT_EQ(notifier_.Texts(),
            std::vector<std::string>{
                "Too many rules in the rule file!(The Maximum count of rules is up to 500.)"});
  dialog.Add();
  EXPECT_EQ(notifier_.Texts().back(), "Too many rules!(The Maximum count of rules is up to 500.)");
  EXPECT_TRUE(editorInputs_.empty());
}

// With blocking on, Apply reloads the firewall set and sends its table, here of 2 rules. When the
// device refuses the table, Apply fails and the change stays pending, although the file has
// already been rewritten in EXCLUDED mode.
TEST_F(RulesDialogTest, ApplyWhileBlockingSendsTheReloadedTable) {
  WriteFile("Block.rul", Rules({"INCLUDED", "Protocol==TCP"}));
  RulesDialogModel dialog = Make(/*blockingOn=*/true);
  dialog.Show();
  editorAnswers_ = {"Protocol==UDP"};
  dialog.Add();
  EXPECT_TRUE(dialog.Apply());
  EXPECT_EQ(sent_, std::vector<std::uint32_t>{2});

  acceptTable_ = false;
  dialog.ClickMode(1);
  EXPECT_FALSE(dialog.Apply());
  EXPECT_EQ(notifier_.Texts(), std::vector<std::string>{"Can not set the rule of blocking!"});
  EXPECT_TRUE(dialog.Pending());
  EXPECT_EQ(ReadFile("Block.rul"), Rules({"EXCLUDED", "Protocol==TCP", "Protocol==UDP"}));
}

// The set's reload reports the bad second rule first, then the dialog reports that blocking could
// not be set. No table is sent, and the change stays pending.
TEST_F(RulesDialogTest, ApplyOfABadRuleReportsTheReloadFailure) {
  RulesDialogModel dialog = Make(true);
  dialog.Show();
  editorAnswers_ = {"Protocol==TCP", "Bogus"};
  dialog.Add();
  dialog.Add();
  EXPECT_FALSE(dialog.Apply());
  const auto messages = notifier_.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "There is an error in the 2th rule!");
  EXPECT_EQ(messages[1].text, "Can't set the blocking rule!");
  EXPECT_EQ(messages[1].caption, "error");
  EXPECT_TRUE(dialog.Pending());
  EXPECT_TRUE(sent_.empty());
}

// A directory standing where the file should be makes the write fail with the path in the message;
// the rows and the pending flag are kept.
TEST_F(RulesDialogTest, UnwritableFileKeepsRowsAndPending) {
  RulesDialogModel dialog = Make();
  dialog.Show();
  dialog.ClickMode(1);
  fs::create_directory(folder_ / "Block.rul");  // a folder in the file's place
  EXPECT_FALSE(dialog.Apply());
  EXPECT_EQ(notifier_.Texts(), std::vector<std::string>{"Can not write to the rule file " +
                                                        (folder_ / "Block.rul").string() + " !"});
  EXPECT_TRUE(dialog.Pending());
  EXPECT_EQ(dialog.Rows(), std::vector<std::string>{"ANY"});
}

// Reset asks first, and No leaves the files alone. Yes restores the defaults: Display.rul holds 12
// lines (mode plus 11 rules). The dialog returns to the firewall ANY list, and, with blocking on,
// an empty table is sent. The pending mode click on the recording list is dropped without an offer
// to apply.
TEST_F(RulesDialogTest, ResetRestoresTheFilesAndShowsTheFirewallList) {
  WriteFile("Block.rul", Rules({"EXCLUDED", "Protocol==TCP"}));
  WriteFile("Record.rul", Rules({"INCLUDED", "Protocol==UDP"}));
  RulesDialogModel dialog = Make(true);
  dialog.Show();
  dialog.SwitchTo(1);
  dialog.ClickMode(1);

  notifier_.AnswerWith(MessageAnswer::No);
  dialog.Reset();
  EXPECT_TRUE(fs::exists(folder_ / "Block.rul"));

  notifier_.AnswerWith(MessageAnswer::Yes);
  dialog.Reset();
  EXPECT_FALSE(fs::exists(folder_ / "Block.rul"));
  EXPECT_FALSE(fs::exists(folder_ / "Record.rul"));
  const auto display = ReadTextFileLines(folder_ / "Display.rul");
  ASSERT_TRUE(display.has_value());
  EXPECT_EQ(display->size(), 12u);
  EXPECT_EQ(dialog.Kind(), RuleKind::Firewall);
  EXPECT_EQ(dialog.Rows(), std::vector<std::string>{"ANY"});
  EXPECT_EQ(dialog.ModeChoice(), 0);
  EXPECT_FALSE(dialog.Pending());
  EXPECT_EQ(sent_, std::vector<std::uint32_t>{0});  // the ANY table went to the device
  // No offer to apply: only the two Reset questions were asked.
  EXPECT_EQ(notifier_.Messages().size(), 2u);
  EXPECT_EQ(notifier_.Messages()[0].text,
            "Do you want to restore all settings to their original values?");
}

}  // namespace
}  // namespace tw
