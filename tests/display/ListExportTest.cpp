/*
 * Checks the plain-text export of the main list. FormatListExport turns the rows of a list control
 * into a heading plus CRLF-ended lines of blank-padded fields. WriteListExport puts that text into
 * a file, and ExportCurrentList runs a save dialog, writes the file and reports a failure. Rows
 * are added to a MemoryListControl one by one. The file tests each run in a fresh temporary folder
 * that is removed afterwards.
 */
#include "display/ListExport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "display/MemoryListControl.h"
#include "support/RecordingNotifier.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// Heading words and the blanks between them, as the export format lays them out.
std::string Heading(const std::vector<std::string>& words, const std::vector<int>& gaps) {
  // words[i] follows gaps[i-1] blanks, so gaps has one element fewer than words. Like every
  // exported line, the heading ends in CRLF.
  std::string out = words[0];
  for (std::size_t i = 1; i < words.size(); ++i) out += std::string(gaps[i - 1], ' ') + words[i];
  return out + "\r\n";
}

const std::string kSessionHeading =
    Heading({"No.", "Occurrence time", "Outgoing(bytes)", "Incoming(bytes)", "Local IP address",
             "Remote IP address", "Protocol", "Information"},
            {2, 2, 2, 2, 7, 6, 2});
const std::string kPacketHeading =
    Heading({"No.", "Time", "Direction", "Action taken", "Source IP address",
             "Destination IP address", "Protocol", "Length"},
            {2, 6, 2, 2, 6, 2, 2});

// The insert position is the current row count, so each row is appended at the end; the last
// argument is passed as 0.
void AddRow(MemoryListControl& list, std::vector<std::string> texts) {
  list.InsertRow(list.RowCount(), texts, 0);
}

TEST(ListExport, AnEmptyListGivesTheHeadingAlone) {
  MemoryListControl list;
  EXPECT_EQ(FormatListExport(list, DisplayMode::Session), kSessionHeading);
  EXPECT_EQ(FormatListExport(list, DisplayMode::Packet), kPacketHeading);
  // ErrorMessage mode has no heading of its own and exports with the packet heading.
  EXPECT_EQ(FormatListExport(list, DisplayMode::ErrorMessage), kPacketHeading);
}

// The first field is the 1-based position in the list, so the stored numbers 57 and 56 come out as
// 1 and 2. Other fields are padded to the widths the heading lays out, e.g. "No." plus two blanks
// gives 5 characters and "Time" plus six gives 10.
TEST(ListExport, PacketLinesAreNumberedByPositionNotByTheirNumber) {
  MemoryListControl list;
  AddRow(list, {"57    ", "14:20:05", "Outgoing", "Allowed", "010.000.000.002:1025",
                "010.000.000.009:  80", "TCP", "60 bytes"});
  AddRow(list, {"56    ", "...", "...", "...", "...", "...", "...", "Skipped 12 packets"});
  EXPECT_EQ(FormatListExport(list, DisplayMode::Packet),
            kPacketHeading +
                "1    14:20:05  Outgoing   Allowed       010.000.000.002:1025   "
                "010.000.000.009:  80    TCP       60 bytes\r\n"
                "2    ...       ...        ...           ...                    "
                "...                     ...       Skipped 12 packets\r\n");
}

// A field longer than its column is written whole and the rest of the line shifts right.
// "4294967295(Blocked)" has 19 characters against the 17 of "Outgoing(bytes)" plus its gap, and is
// followed here by two blanks. The 99-character information field is kept in full. An empty last
// field still leaves the Protocol padding before the CRLF.
TEST(ListExport, SessionFieldsArePaddedButNeverCut) {
  MemoryListControl list;
  const std::string longInfo = "Access " + std::string(92, 'x');
  AddRow(list, {"", "14:20:05", "1514(Blocked)", "0", "010.000.000.002:1025",
                "010.000.000.009:  80", "TCP", longInfo});
  AddRow(list, {"", "14:20:06", "4294967295(Blocked)", "12", "010.000.000.002:54321",
                "010.000.000.009:65535", "UDP", ""});
  const std::string text = FormatListExport(list, DisplayMode::Session);
  EXPECT_EQ(text, kSessionHeading +
                      "1    14:20:05         1514(Blocked)    0                "
                      "010.000.000.002:1025   010.000.000.009:  80   TCP       " +
                      longInfo +
                      "\r\n"
                      "2    14:20:06         4294967295(Blocked)  12               "
                      "010.000.000.002:54321  010.000.000.009:65535  UDP       \r\n");
}

TEST(ListExport, EveryLineFeedBecomesCrLf) {
  MemoryListControl list;
  // A whois query keeps the line end its client sent.
  AddRow(list, {"", "", "", "", "", "", "TCP", "Look up example.com\r\n"});
  const std::string text = FormatListExport(list, DisplayMode::Session);
  // Every \n becomes \r\n, so a field already ending in \r\n gives \r\r\n. The loop then checks
  // that every \n in the text has \r before it.
  EXPECT_NE(text.find("Look up example.com\r\r\n"), std::string::npos);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      EXPECT_EQ(text[i - 1], '\r') << "at " << i;
    }
}

// mkdtemp replaces the XXXXXX of the pattern in place, which is why the pattern is a writable
// std::string and not a literal.
class ExportFileTest : public ::testing::Test {
 protected:
  ExportFileTest() {
    std::string pattern = (fs::temp_directory_path() / "tw-export-XXXXXX").string();
    folder = mkdtemp(pattern.data());
  }
  ~ExportFileTest() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(folder, ec);
  }
  // Binary mode keeps CRLF line ends exactly as written.
  static std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path folder;
};

// An earlier, longer file with mode 0640 must be replaced whole. Afterwards the file holds only
// the new text and keeps owner read/write and group read. The folder holds one entry, so no side
// file is left behind.
TEST_F(ExportFileTest, ReplacesAnEarlierFileWholeAndLeavesNoTemporaryFile) {
  const fs::path path = folder / "list.txt";
  {
    std::ofstream out(path);
    out << std::string(5000, 'z');
  }
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(WriteListExport(path, "short\r\n"));
  EXPECT_EQ(Contents(path), "short\r\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(ExportFileTest, AMissingFolderFails) {
  // The "missing" folder is never created, so the write returns false.
  EXPECT_FALSE(WriteListExport(folder / "missing" / "list.txt", "x\r\n"));
}

// One row of the export command table: whether listing was already stopped, what the dialog does,
// and whether a file and an error box are expected.
struct CommandCase {
  const char* name;
  bool stoppedBefore;
  // Fail makes the dialog return a path inside a folder that does not exist, so the write itself
  // fails.
  enum { Cancel, Write, Fail } choice;
  bool fileWritten;
  bool messageShown;
};

class ExportCommand : public ExportFileTest, public ::testing::WithParamInterface<CommandCase> {};

// In every case listingStopped must be nonzero while the dialog is open and back at its earlier
// value afterwards. A list that was already stopped stays stopped, and a running one resumes.
TEST_P(ExportCommand, PausesListingAndLeavesItAsItWas) {
  const CommandCase& c = GetParam();
  MemoryListControl list;
  AddRow(list, {"1     ", "00:00:01", "Incoming", "Allowed", "a", "b", "ARP", "42 bytes"});
  Flag listingStopped{c.stoppedBefore ? 1u : 0u};
  RecordingNotifier notifier;
  const fs::path target =
      c.choice == CommandCase::Fail ? folder / "missing" / "out.txt" : folder / "out.txt";
  bool pausedDuringDialog = false;
  ExportCurrentList(
      listingStopped, list, DisplayMode::Packet,
      [&]() -> std::optional<fs::path> {
        // The flag is read at the moment the dialog callback runs.
        pausedDuringDialog = listingStopped.load() != 0;
        if (c.choice == CommandCase::Cancel) return std::nullopt;
        return target;
      },
      notifier);
  EXPECT_TRUE(pausedDuringDialog);
  EXPECT_EQ(listingStopped.load(), c.stoppedBefore ? 1u : 0u);
  EXPECT_EQ(fs::exists(target), c.fileWritten);
  if (c.fileWritten) {
    // The written file holds exactly the text FormatListExport gives for the same list and mode.
    EXPECT_EQ(Contents(target), FormatListExport(list, DisplayMode::Packet));
  }
  // Only a failed write shows anything: one error box with this text and caption.
  if (c.messageShown) {
    ASSERT_EQ(notifier.Messages().size(), 1u);
    EXPECT_EQ(notifier.Messages()[0].text, "Can not create the list file!");
    EXPECT_EQ(notifier.Messages()[0].caption, "Error");
    EXPECT_EQ(notifier.Messages()[0].icon, MessageIcon::Error);
  } else {
    EXPECT_TRUE(notifier.Messages().empty());
  }
}

// Each case's name becomes the test's name suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportCommand,
    ::testing::Values(CommandCase{"Written", false, CommandCase::Write, true, false},
                      CommandCase{"WrittenWhileStopped", true, CommandCase::Write, true, false},
                      CommandCase{"Cancelled", false, CommandCase::Cancel, false, false},
                      CommandCase{"CancelledWhileStopped", true, CommandCase::Cancel, false, false},
                      CommandCase{"Failed", false, CommandCase::Fail, false, true},
                      CommandCase{"FailedWhileStopped", true, CommandCase::Fail, false, true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tw::test
