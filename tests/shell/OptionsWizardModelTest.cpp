/*
 * Tests OptionsSheetModel and WizardModel against a MemorySettingsStore and a RecordingNotifier.
 * The sheet checks number fields, resets stored values that are out of range, throws away edits
 * when a page is left, and writes settings and an autostart entry on Apply. The wizard pages
 * through six pictures loaded by a callback and stores the show-at-startup box each time it is
 * clicked.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "shell/OptionsSheetModel.h"
#include "shell/WizardModel.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using Page = OptionsSheetModel::Page;

// The fixture points the autostart folder at the temporary folder; a test can change it before
// Make. TearDown first gives the owner back full permissions, ignoring errors, so that removal can
// succeed.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tw-options-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    autoStartFolder_ = folder_;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(folder_, fs::perms::owner_all, ec);
    fs::remove_all(folder_, ec);
  }
  std::uint32_t Stored(const IntSetting& s) { return Read(settings_, s); }
  // Each call builds a new sheet on the same settings and notifier, so sheets made later in a test
  // see earlier writes and add to one message list.
  OptionsSheetModel Make() {
    return OptionsSheetModel(settings_, AutoStart(autoStartFolder_), "/opt/tarnwatch/tarnwatch",
                             notifier_);
  }

  fs::path folder_;
  fs::path autoStartFolder_;
  MemorySettingsStore settings_;
  test::RecordingNotifier notifier_;
};

// Bounds are inclusive. Text that is not a number, is negative, is empty, or is too large for 32
// bits gets the "positive integer" message; a number outside the bounds gets the range message.
// Any failure leaves the value empty.
TEST(OptionsValidation, NumbersAndRanges) {
  struct Case {
    const char* text;
    std::uint32_t low, high;
    std::optional<std::uint32_t> value;
    const char* message;
  };
  const Case cases[] = {
      {"200", 0, 500, 200, ""},
      {"0", 0, 500, 0, ""},
      {"500", 0, 500, 500, ""},
      {"501", 0, 500, std::nullopt, "Please enter an integer between 0 and 500."},
      {"abc", 0, 500, std::nullopt, "Please enter a positive integer."},
      {"-3", 0, 500, std::nullopt, "Please enter a positive integer."},
      {"", 0, 500, std::nullopt, "Please enter a positive integer."},
      {"99999999999", 0, 500, std::nullopt, "Please enter a positive integer."},
      {"0", 1, 999999, std::nullopt, "Please enter an integer between 1 and 999999."},
      {"999999", 1, 999999, 999999, ""},
  };
  for (const Case& c : cases) {
    const UnsignedField field = ReadUnsignedField(c.text, c.low, c.high);
    EXPECT_EQ(field.value, c.value) << c.text;
    EXPECT_EQ(field.message, c.message) << c.text;
  }
}

// Open resets nothing. A value out of range is reset to its default and stored only when its page
// is shown: sessions 0xFFFFFFFF becomes 200 and minutes 0 becomes 5 on SessionDisplay, and packets
// 501 becomes 200 on PacketDisplay. Minutes stay disabled because auto-delete keeps its default of
// 0.
TEST_F(OptionsTest, LoadingResetsOutOfRangeValuesAtOnce) {
  settings_.WriteProfileInt("PacketMode", "MaxListedPackets", 501);
  settings_.WriteProfileInt("SessionMode", "MaxListedSessions", 0xFFFFFFFF);
  settings_.WriteProfileInt("SessionMode", "SessionsRemainMinutes", 0);
  OptionsSheetModel sheet = Make();
  sheet.Open();
  EXPECT_EQ(Stored(kMaxListedPackets), 501u);  // not shown yet
  ASSERT_TRUE(sheet.SwitchTo(Page::SessionDisplay));
  EXPECT_EQ(sheet.Session().maxSessions, "200");
  EXPECT_EQ(sheet.Session().idleMinutes, "5");
  EXPECT_FALSE(sheet.Session().idleMinutesEnabled);
  EXPECT_EQ(Stored(kMaxListedSessions), 200u);
  EXPECT_EQ(Stored(kSessionsRemainMinutes), 5u);
  ASSERT_TRUE(sheet.SwitchTo(Page::PacketDisplay));
  EXPECT_EQ(sheet.Packet().maxPackets, "200");
  EXPECT_EQ(Stored(kMaxListedPackets), 200u);
  // Cancel writes nothing more, but the resets stay.
}

// Both Apply and SwitchTo check the page, and each refusal sends its own message, hence two equal
// texts. The page stays current, RefusedControl names the field, and the stored value keeps 200.
TEST_F(OptionsTest, InvalidValuesKeepTheUserOnThePage) {
  OptionsSheetModel sheet = Make();
  sheet.Open();
  ASSERT_TRUE(sheet.SwitchTo(Page::PacketDisplay));
  sheet.Packet().maxPackets = "501";
  EXPECT_FALSE(sheet.Apply());
  EXPECT_FALSE(sheet.SwitchTo(Page::General));
  EXPECT_EQ(sheet.Current(), Page::PacketDisplay);
  EXPECT_EQ(sheet.RefusedControl(), OptionsControl::MaxPackets);
  EXPECT_EQ(notifier_.Texts(),
            (std::vector<std::string>{"Please enter an integer between 0 and 500.",
                                      "Please enter an integer between 0 and 500."}));
  sheet.Packet().maxPackets = "letters";
  EXPECT_FALSE(sheet.Apply());
  EXPECT_EQ(notifier_.Texts().back(), "Please enter a positive integer.");
  EXPECT_EQ(Stored(kMaxListedPackets), 200u);
}

// An edit left by switching pages is lost, so applying from General keeps 200. The same edit
// applied on its own page stores 300.
TEST_F(OptionsTest, LeavingAPageDiscardsWhatWasNotApplied) {
  OptionsSheetModel sheet = Make();
  sheet.Open();
  ASSERT_TRUE(sheet.SwitchTo(Page::PacketDisplay));
  sheet.Packet().maxPackets = "300";
  ASSERT_TRUE(sheet.SwitchTo(Page::General));
  EXPECT_TRUE(sheet.Apply());
  EXPECT_EQ(Stored(kMaxListedPackets), 200u);

  ASSERT_TRUE(sheet.SwitchTo(Page::PacketDisplay));
  sheet.Packet().maxPackets = "300";
  EXPECT_TRUE(sheet.Apply());
  EXPECT_EQ(Stored(kMaxListedPackets), 300u);
}

// Clicking the box first checks the page, so a bad session count refuses the click. With
// auto-delete on, minutes must lie between 1 and 999999; 0 is refused and 30 is stored along with
// the flag.
TEST_F(OptionsTest, AutoDeleteBoxValidatesAndTogglesTheMinutes) {
  OptionsSheetModel sheet = Make();
  sheet.Open();
  ASSERT_TRUE(sheet.SwitchTo(Page::SessionDisplay));
  EXPECT_TRUE(sheet.ClickAutoDelete(true));
  EXPECT_TRUE(sheet.Session().idleMinutesEnabled);
  EXPECT_TRUE(sheet.ClickAutoDelete(false));
  EXPECT_FALSE(sheet.Session().idleMinutesEnabled);
  sheet.Session().maxSessions = "x";
  EXPECT_FALSE(sheet.ClickAutoDelete(true));
  EXPECT_EQ(notifier_.Texts(), std::vector<std::string>{"Please enter a positive integer."});
  sheet.Session().maxSessions = "100";
  sheet.Session().idleMinutes = "0";
  EXPECT_FALSE(sheet.Apply());
  EXPECT_EQ(sheet.RefusedControl(), OptionsControl::IdleMinutes);
  EXPECT_EQ(notifier_.Texts().back(), "Please enter an integer between 1 and 999999.");
  sheet.Session().idleMinutes = "30";
  EXPECT_TRUE(sheet.Apply());
  EXPECT_EQ(Stored(kMaxListedSessions), 100u);
  EXPECT_EQ(Stored(kAutoDeleteSessions), 1u);
  EXPECT_EQ(Stored(kSessionsRemainMinutes), 30u);
}

// Turning autostart on creates tarnwatch.desktop in the autostart folder and turning it off
// removes it. When the folder is missing, two error messages are shown, yet Apply still succeeds
// and the other settings are written.
TEST_F(OptionsTest, GeneralPageWritesAutoStartAndTheRestEvenWhenAutoStartFails) {
  OptionsSheetModel sheet = Make();
  sheet.Open();
  EXPECT_FALSE(sheet.General().autoStart);
  sheet.General().autoStart = true;
  sheet.General().startWithBlock = true;
  sheet.General().recordedFolder = "/srv/captures";
  EXPECT_TRUE(sheet.Apply());
  EXPECT_TRUE(fs::exists(folder_ / "tarnwatch.desktop"));
  EXPECT_EQ(Stored(kStartWithBlock), 1u);

  sheet.General().autoStart = false;
  EXPECT_TRUE(sheet.Apply());
  EXPECT_FALSE(fs::exists(folder_ / "tarnwatch.desktop"));

  // A machine without the autostart folder cannot take the entry.
  autoStartFolder_ = folder_ / "missing";
  OptionsSheetModel failing = Make();
  failing.Open();
  failing.General().autoStart = true;
  failing.General().startWithRecord = true;
  failing.General().recordedFolder = "/srv/other";
  EXPECT_TRUE(failing.Apply());
  EXPECT_EQ(notifier_.Texts(), (std::vector<std::string>{"Can't open register key!",
                                                         "Can't set the auto-start option!"}));
  EXPECT_EQ(notifier_.Messages()[0].caption, "error");
  EXPECT_EQ(notifier_.Messages()[1].caption, "error");
  EXPECT_EQ(Stored(kStartWithRecord), 1u);
  EXPECT_EQ(Read(settings_, kRecordedFilePath), "/srv/other");
}

// The loader records every path it is asked for and fails for file names listed in missing_.
class WizardTest : public ::testing::Test {
 protected:
  WizardModel Make() {
    return WizardModel(
        "/images",
        [this](const fs::path& path) {
          loaded_.push_back(path.string());
          return missing_.count(path.filename().string()) == 0;
        },
        settings_, notifier_);
  }
  MemorySettingsStore settings_;
  test::RecordingNotifier notifier_;
  std::set<std::string> missing_;
  std::vector<std::string> loaded_;
};

// Next returns false while it moves forward and true only when pressed on picture 6, where its
// text is "&Finished". Back is disabled only on picture 1. Pictures are loaded from the folder as
// WizardN.bmp.
TEST_F(WizardTest, PagesThroughSixPictures) {
  WizardModel wizard = Make();
  wizard.Show();
  EXPECT_EQ(wizard.Number(), 1);
  EXPECT_FALSE(wizard.BackEnabled());
  EXPECT_TRUE(wizard.NextEnabled());
  EXPECT_TRUE(wizard.ShowAtStartup());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(wizard.Next());
  EXPECT_EQ(wizard.Number(), 6);
  EXPECT_EQ(wizard.NextText(), "&Finished");
  EXPECT_EQ(loaded_.back(), "/images/Wizard6.bmp");
  wizard.Back();
  EXPECT_EQ(wizard.Number(), 5);
  EXPECT_EQ(wizard.NextText(), "&Next >");
  EXPECT_TRUE(wizard.BackEnabled());
  EXPECT_FALSE(wizard.Next());
  EXPECT_TRUE(wizard.Next());
  for (int i = 0; i < 5; ++i) wizard.Back();
  EXPECT_EQ(wizard.Number(), 1);
  EXPECT_FALSE(wizard.BackEnabled());
  EXPECT_TRUE(notifier_.Messages().empty());
}

// When a later picture fails to load, the message uses the plural and both buttons are disabled.
// When the first picture fails, the message uses the singular and both buttons are disabled as
// well.
TEST_F(WizardTest, MissingPicturesDisableNavigation) {
  missing_ = {"Wizard4.bmp"};
  WizardModel wizard = Make();
  wizard.Show();
  wizard.Next();
  wizard.Next();
  wizard.Next();
  EXPECT_EQ(notifier_.Texts(), std::vector<std::string>{"Can not load wizard pictures!"});
  EXPECT_FALSE(wizard.BackEnabled());
  EXPECT_FALSE(wizard.NextEnabled());

  missing_ = {"Wizard1.bmp"};
  WizardModel first = Make();
  first.Show();
  EXPECT_EQ(notifier_.Texts().back(), "Can not load wizard picture!");
  EXPECT_FALSE(first.NextEnabled());
  EXPECT_FALSE(first.BackEnabled());
}

// The section is read under the spelling "Genenal", and the default 7 tells a missing value apart
// from the stored 0 or 1. A new wizard reads back the last stored value.
TEST_F(WizardTest, TheBoxIsWrittenAtEveryClick) {
  WizardModel wizard = Make();
  wizard.Show();
  wizard.SetShowAtStartup(false);
  EXPECT_EQ(settings_.GetProfileInt("Genenal", "ShowWizard", 7), 0u);
  wizard.SetShowAtStartup(true);
  EXPECT_EQ(settings_.GetProfileInt("Genenal", "ShowWizard", 7), 1u);
  wizard.SetShowAtStartup(false);
  WizardModel again = Make();
  again.Show();
  EXPECT_FALSE(again.ShowAtStartup());
}

}  // namespace
}  // namespace tw
