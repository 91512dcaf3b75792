/*
 * Tests the rule-set loader for all three rule kinds, each test in a fresh temporary folder. A
 * test writes a rule file, builds a RuleSet on that folder with a recording notifier and calls
 * LoadRuleFile. It then checks the loaded image through GetImage and the verdict of MatchRecord on
 * a prepared TCP header and an ARP header. A failed load must leave exactly one message and a
 * table reset to select-any, which IsResetToAny checks. Later tests cover ResetRuleFiles, the
 * TextLineReader line splitter, and the WriteTextFileLines/ReadTextFileLines pair.
 */
#include "rules/RuleSet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "rules/RuleFile.h"
#include "support/RecordBuilder.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::RecordBuilder;

// Each test gets its own folder from mkdtemp in SetUp, and TearDown removes it; the notifier and
// the two headers are rebuilt per test.
class RuleSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X characters in place, so the pattern must be a writable array
    // rather than a pointer to a literal.
    char pattern[] = "/tmp/tw-rules-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights are restored on the folder first so that remove_all can enter it whatever a
    // test did to it; the error_code overloads keep teardown from throwing.
    fs::permissions(folder_, fs::perms::owner_all, ec);
    fs::remove_all(folder_, ec);
  }
  void WriteFile(std::string_view name, const std::string& bytes) {
    std::ofstream out(folder_ / name, std::ios::binary);
    out << bytes;
  }
  std::string ReadFile(std::string_view name) {
    std::ifstream in(folder_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Builds n CRLF-terminated UDP rules with ports counting up from 1000; for example n = 500 ends
  // with port 1499, which the limit test reads back.
  static std::string Rules(int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
      text += "Protocol==UDP and LocalPort==" + std::to_string(1000 + i) + "\r\n";
    return text;
  }
  // This is the state a set is left in after a load that is empty or fails: a full-size image, the
  // any selector, mode 1 and no rules.
  static bool IsResetToAny(const RuleSet& set) {
    const RuleImageRef ref = set.GetImage();
    return ref.size == kRuleTableImageSize && ref.image->selector == kSelectAny &&
           ref.image->mode == 1 && ref.image->count == 0;
  }

  fs::path folder_;
  test::RecordingNotifier notifier_;
  const CaptureRecordHeader tcp_ =
      RecordBuilder().From("10.0.0.5", 1234).To("192.168.1.2", 80).Tcp().Header();
  const CaptureRecordHeader arp_ = RecordBuilder().EtherType(kEtherArp).Header();
};

// Fixes the file name each kind reads and the enum's numeric values. Recording and Displaying each
// own a distinct lock, while Firewall has none.
TEST_F(RuleSetTest, FilePathsAndKinds) {
  EXPECT_EQ(RuleSet(RuleKind::Recording, folder_, notifier_).RuleFilePath(),
            folder_ / "Record.rul");
  EXPECT_EQ(RuleSet(RuleKind::Firewall, folder_, notifier_).RuleFilePath(), folder_ / "Block.rul");
  EXPECT_EQ(RuleSet(RuleKind::Displaying, folder_, notifier_).RuleFilePath(),
            folder_ / "Display.rul");
  EXPECT_EQ(static_cast<int>(RuleKind::Recording), 0);
  EXPECT_EQ(static_cast<int>(RuleKind::Firewall), 1);
  EXPECT_EQ(static_cast<int>(RuleKind::Displaying), 2);
  EXPECT_NE(RuleSetLock(RuleKind::Recording), nullptr);
  EXPECT_NE(RuleSetLock(RuleKind::Displaying), nullptr);
  EXPECT_NE(RuleSetLock(RuleKind::Recording), RuleSetLock(RuleKind::Displaying));
  EXPECT_EQ(RuleSetLock(RuleKind::Firewall), nullptr);
}

// With no rule file present, loading succeeds silently for every kind and leaves the set matching
// both records.
TEST_F(RuleSetTest, NoFilesSelectEverything) {
  for (RuleKind kind : {RuleKind::Recording, RuleKind::Firewall, RuleKind::Displaying}) {
    RuleSet set(kind, folder_, notifier_);
    // Before its first load a set has no image to give, and its empty table selects everything.
    EXPECT_EQ(set.GetImage().size, 0u);
    EXPECT_TRUE(set.MatchRecord(tcp_));
    ASSERT_TRUE(set.LoadRuleFile());
    EXPECT_TRUE(IsResetToAny(set));
    EXPECT_TRUE(set.MatchRecord(tcp_));
    EXPECT_TRUE(set.MatchRecord(arp_));
  }
  EXPECT_TRUE(notifier_.Messages().empty());
}

// Mode and comment lines are not numbered. The second rule, which lacks "and", still passes, so
// the count reaches the dangling "Protocol==TCP and" line as the third rule.
TEST_F(RuleSetTest, ThirdRuleLineInvalidAfterModeAndComments) {
  WriteFile("Display.rul",
            "INCLUDED\r\n; first comment\r\n;second\r\nProtocol==ARP\r\nProtocol==TCP "
            "LocalPort==80\r\nProtocol==TCP and\r\nProtocol==UDP\r\n");
  RuleSet set(RuleKind::Displaying, folder_, notifier_);
  EXPECT_FALSE(set.LoadRuleFile());
  const auto messages = notifier_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "There is an error in the 3th rule!");
  EXPECT_EQ(messages[0].caption, "Error");
  EXPECT_EQ(messages[0].icon, MessageIcon::Error);
  EXPECT_EQ(messages[0].buttons, MessageButtons::Ok);
  // The error box is expected to be a plain Ok box that is not owned by the frame window.
  EXPECT_FALSE(messages[0].ownedByFrame);
  EXPECT_TRUE(IsResetToAny(set));
  EXPECT_TRUE(set.MatchRecord(tcp_));
  EXPECT_TRUE(set.MatchRecord(arp_));
}

// Exactly 500 rules load, and ports are stored in network byte order. tcp_ matches none of these
// UDP rules, so an INCLUDED list rejects it; one more rule makes the load fail and reset.
TEST_F(RuleSetTest, FiveHundredRulesLoadAndFiveHundredOneDoNot) {
  WriteFile("Record.rul", "INCLUDED\r\n;c\r\n" + Rules(500));
  RuleSet set(RuleKind::Recording, folder_, notifier_);
  ASSERT_TRUE(set.LoadRuleFile());
  EXPECT_EQ(set.GetImage().image->count, 500u);
  EXPECT_EQ(set.GetImage().image->rules[499].localPort, htons(1499));
  EXPECT_FALSE(set.MatchRecord(tcp_));

  WriteFile("Record.rul", "INCLUDED\r\n;c\r\n" + Rules(501));
  EXPECT_FALSE(set.LoadRuleFile());
  EXPECT_EQ(notifier_.Texts(),
            std::vector<std::string>{
                "Too many rules in the rule file!(The Maximum count of rules is up to 500.)"});
  EXPECT_TRUE(IsResetToAny(set));
  EXPECT_TRUE(set.MatchRecord(tcp_));
}

// With no rules, the mode decides alone: INCLUDED selects nothing and EXCLUDED or an empty file
// selects everything. ANY and NONE flip the result, as the pairs show, and never add a rule to the
// table.
TEST_F(RuleSetTest, KeywordOnlyFiles) {
  struct Case {
    const char* text;
    bool selects;
  };
  const Case cases[] = {
      {"INCLUDED\r\n", false},       {"EXCLUDED\r\n", true},         {"", true},
      {"INCLUDED\r\nANY\r\n", true}, {"EXCLUDED\r\nNONE\r\n", true}, {"EXCLUDED\r\nANY\r\n", false},
  };
  for (const Case& c : cases) {
    WriteFile("Block.rul", c.text);
    RuleSet set(RuleKind::Firewall, folder_, notifier_);
    ASSERT_TRUE(set.LoadRuleFile()) << c.text;
    EXPECT_EQ(set.GetImage().image->count, 0u) << c.text;
    EXPECT_EQ(set.MatchRecord(tcp_), c.selects) << c.text;
  }
}

// The image is always the full table size whatever the rule count. INCLUDED loads as mode 1
// (EXCLUDED loads as 0, see ResetWritesTheDefaults). Only the TCP record with remote port 1234 is
// selected.
TEST_F(RuleSetTest, ImageIsWholeEvenForOneRule) {
  WriteFile("Block.rul", "INCLUDED\r\nProtocol==TCP and RemotePort==1234\r\n");
  RuleSet set(RuleKind::Firewall, folder_, notifier_);
  ASSERT_TRUE(set.LoadRuleFile());
  const RuleImageRef ref = set.GetImage();
  ASSERT_EQ(ref.Bytes().size(), kRuleTableImageSize);
  EXPECT_EQ(ref.image->count, 1u);
  EXPECT_EQ(ref.image->mode, 1);
  EXPECT_EQ(ref.image->selector, kSelectByRules);
  EXPECT_TRUE(set.MatchRecord(tcp_));
  EXPECT_FALSE(set.MatchRecord(arp_));
}

// The display and recording threads match whole records: an IPv6 one is judged by the
// addresses and ports in its frame, as an IPv4 one by its header, under either kind's lock.
TEST_F(RuleSetTest, RecordsOfBothFamiliesAreJudgedByTheirAddresses) {
  // Whole record buffers are built here rather than bare headers; CaptureRecord::View must accept
  // each one before it can be matched.
  const auto v6 = RecordBuilder().From6("2001:db8::5", 1234).To6("2001:db8::9", 80).Tcp().Build();
  const auto other6 =
      RecordBuilder().From6("2001:db8::6", 1234).To6("2001:db8::9", 80).Tcp().Build();
  const auto v4 = RecordBuilder().From("10.0.0.5", 1234).To("192.168.1.2", 80).Tcp().Build();
  CaptureRecord r6, o6, r4;
  ASSERT_TRUE(CaptureRecord::View(v6, r6));
  ASSERT_TRUE(CaptureRecord::View(other6, o6));
  ASSERT_TRUE(CaptureRecord::View(v4, r4));
  for (const RuleKind kind : {RuleKind::Displaying, RuleKind::Recording}) {
    WriteFile(RuleFileName(kind), "INCLUDED\r\nAddress==2001:db8::5\r\nAddress==10.0.0.5\r\n");
    RuleSet set(kind, folder_, notifier_);
    ASSERT_TRUE(set.LoadRuleFile());
    EXPECT_TRUE(set.MatchRecord(r6));
    EXPECT_FALSE(set.MatchRecord(o6));
    EXPECT_TRUE(set.MatchRecord(r4));
    // Holding the kind's lock stands in for a caller that already owns it, which is the case
    // MatchRecordHeld serves; the guard is released at the end of each loop pass.
    std::lock_guard held(*set.Lock());
    EXPECT_TRUE(set.MatchRecordHeld(r6));
    EXPECT_FALSE(set.MatchRecordHeld(o6));
  }
}

// Reset removes the recording and firewall files and writes an EXCLUDED display list of 11 rules.
// Loaded back, it rejects ARP, while tcp_ (ports 1234 and 80) matches no listed rule and is
// therefore displayed.
TEST_F(RuleSetTest, ResetWritesTheDefaults) {
  WriteFile("Record.rul", "INCLUDED\r\n");
  WriteFile("Block.rul", "INCLUDED\r\n");
  WriteFile("Display.rul", "INCLUDED\r\n");
  std::string error;
  ASSERT_TRUE(ResetRuleFiles(folder_, &error)) << error;
  EXPECT_FALSE(fs::exists(folder_ / "Record.rul"));
  EXPECT_FALSE(fs::exists(folder_ / "Block.rul"));
  EXPECT_EQ(ReadFile("Display.rul"),
            "EXCLUDED\r\n"
            "Protocol==ARP and Direction==Both\r\n"
            "Protocol==RARP and Direction==Both\r\n"
            "Protocol==IGMP and Direction==Both\r\n"
            "Protocol==OTHER and Direction==Incoming\r\n"
            "Protocol==UDP and Direction==Both and LocalPort==137\r\n"
            "Protocol==UDP and Direction==Both and LocalPort==138\r\n"
            "Protocol==TCP and Direction==Both and LocalPort==139\r\n"
            "Protocol==TCP and Direction==Both and RemotePort==139\r\n"
            "Protocol==UDP and Direction==Both and LocalPort==67\r\n"
            "Protocol==UDP and Direction==Both and LocalPort==68\r\n"
            "Protocol==UDP and Direction==Both and RemotePort==53\r\n");
  // Nothing but the three names may be left behind (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);

  RuleSet display(RuleKind::Displaying, folder_, notifier_);
  ASSERT_TRUE(display.LoadRuleFile());
  EXPECT_EQ(display.GetImage().image->count, 11u);
  EXPECT_EQ(display.GetImage().image->mode, 0);
  EXPECT_FALSE(display.MatchRecord(arp_));
  EXPECT_TRUE(display.MatchRecord(tcp_));

  // Again with the two files already gone.
  ASSERT_TRUE(ResetRuleFiles(folder_, &error)) << error;
}

// Reset into a folder that does not exist must fail and fill in the error text.
TEST_F(RuleSetTest, ResetFailsWhenTheFolderIsMissing) {
  std::string error;
  EXPECT_FALSE(ResetRuleFiles(folder_ / "missing", &error));
  EXPECT_FALSE(error.empty());
}

// Whatever bytes stand in a rule file, the load ends with the documented result and message.
TEST_F(RuleSetTest, BadInput) {
  // The generator has a fixed seed, so the 100000 junk bytes are the same on every run.
  std::string junk;
  std::mt19937 random(7);
  junk += '\x01';  // so that the first line is a rule line
  for (int i = 0; i < 100000; ++i) junk += static_cast<char>(random() & 0xFF);
  // 3 << 20 is 3145728 bytes, enough to test lines far beyond any buffer size.
  const std::string megaSpaces(3 << 20, ' ');
  const std::string megaJunk(3 << 20, 'x');

  struct Case {
    const char* what;
    std::string bytes;
    bool result;
    const char* message;  // null for none
    std::uint32_t count;
  };
  // Lengths are given explicitly on the NUL cases because a std::string built from a plain char
  // pointer would stop at the first NUL. A line of only NULs counts as a rule. Any run of spaces
  // separates tokens, and a long comment is skipped. A bare LF ends a line, but a bare CR does
  // not. A leading byte order mark spoils the first line.
  const Case cases[] = {
      {"binary junk", junk, false, "There is an error in the 1th rule!", 0},
      {"nul inside a rule", std::string("INCLUDED\r\nProtocol==TCP\0\r\n", 26), false,
       "There is an error in the 1th rule!", 0},
      {"nul line after a rule", std::string("Protocol==TCP\r\n\0\0\0\r\n", 20), false,
       "There is an error in the 2th rule!", 0},
      {"megabytes of spaces inside a rule",
       "INCLUDED\r\nProtocol==TCP" + megaSpaces + "LocalPort==80\r\n", true, nullptr, 1},
      {"a megabyte comment", "INCLUDED\r\n;" + megaJunk + "\r\nProtocol==TCP\r\n", true, nullptr,
       1},
      {"a megabyte token", "INCLUDED\r\nProtocol==" + megaJunk + "\r\n", false,
       "There is an error in the 1th rule!", 0},
      {"last line without line end", "INCLUDED\r\nProtocol==TCP", true, nullptr, 1},
      {"line feeds only", "INCLUDED\nProtocol==TCP\n", true, nullptr, 1},
      {"cr only", "INCLUDED\rProtocol==TCP\r", false, "There is an error in the 1th rule!", 0},
      {"byte order mark", "\xEF\xBB\xBFINCLUDED\r\n", false, "There is an error in the 1th rule!",
       0},
  };
  for (const Case& c : cases) {
    WriteFile("Display.rul", c.bytes);
    test::RecordingNotifier notifier;
    RuleSet set(RuleKind::Displaying, folder_, notifier);
    EXPECT_EQ(set.LoadRuleFile(), c.result) << c.what;
    const auto texts = notifier.Texts();
    // Every failing case must also reset the table; every passing case is judged by its rule count
    // instead.
    if (c.message) {
      EXPECT_EQ(texts, std::vector<std::string>{c.message}) << c.what;
      EXPECT_TRUE(IsResetToAny(set)) << c.what;
    } else {
      EXPECT_TRUE(texts.empty()) << c.what;
      EXPECT_EQ(set.GetImage().image->count, c.count) << c.what;
    }
  }
}

// A file that cannot be read loads as "ANY", with no message.
TEST_F(RuleSetTest, UnreadableFilesLoadAsAny) {
  // Each case makes Display.rul something other than a readable regular file, builds a new set
  // with its own notifier and expects select-any with no message.
  const fs::path path = folder_ / "Display.rul";
  auto expectAny = [&](const char* what) {
    test::RecordingNotifier notifier;
    RuleSet set(RuleKind::Displaying, folder_, notifier);
    EXPECT_TRUE(set.LoadRuleFile()) << what;
    EXPECT_TRUE(IsResetToAny(set)) << what;
    EXPECT_TRUE(notifier.Messages().empty()) << what;
  };

  fs::create_directory(path);
  expectAny("a directory");
  fs::remove(path);

  // Opening a FIFO for reading without O_NONBLOCK blocks until a writer appears, so this case
  // hangs if the loader opens it that way.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  expectAny("a pipe");  // must not wait for a writer
  fs::remove(path);

  fs::create_symlink("/dev/zero", path);
  expectAny("a device");  // must not read forever
  fs::remove(path);

  fs::create_symlink(folder_ / "nowhere", path);
  expectAny("a dangling link");
  fs::remove(path);

  // Root ignores permission bits, so the no-permission case can only be checked for other users.
  if (::geteuid() != 0) {
    WriteFile("Display.rul", "INCLUDED\r\n");
    fs::permissions(path, fs::perms::none);
    expectAny("no read permission");
  }
}

// Lines split only at LF, and a single CR right before the LF is dropped: "b\r\r\n" yields "b\r"
// and "c\rd" keeps its CR. The 40000-byte line arrives whole, and the last line "f" arrives
// without a line end.
TEST(TextLineReaderTest, LinesEndAtLineFeedsWithTheCarriageReturnBeforeDropped) {
  char pattern[] = "/tmp/tw-lines-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  const std::string bytes =
      std::string("a\r\nb\r\r\nc\rd\n\n\r\n") + std::string(40000, 'e') + "\nf";
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  TextLineReader reader;
  ASSERT_TRUE(reader.Open(pattern));
  std::vector<std::string> lines;
  std::string line;
  while (reader.Next(line)) lines.push_back(line);
  EXPECT_FALSE(reader.Failed());
  ::unlink(pattern);
  const std::vector<std::string> expect = {"a", "b\r", "c\rd", "", "", std::string(40000, 'e'),
                                           "f"};
  EXPECT_EQ(lines, expect);
}

// Lines are written with CRLF, an empty line survives the round trip, and a second write replaces
// the whole file. The folder holding one entry shows that no temporary file is left.
TEST(WriteTextFileLinesTest, WritesCrLfAndReplacesWhole) {
  char pattern[] = "/tmp/tw-write-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  const fs::path path = folder / "Export.rul";
  std::string error;
  ASSERT_TRUE(WriteTextFileLines(path, {"INCLUDED", "", "Protocol==TCP"}, &error)) << error;
  EXPECT_EQ(ReadTextFileLines(path), (std::vector<std::string>{"INCLUDED", "", "Protocol==TCP"}));
  ASSERT_TRUE(WriteTextFileLines(path, {"EXCLUDED"}, &error)) << error;
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "EXCLUDED\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // A target that cannot be replaced fails and leaves no temporary file behind.
  fs::create_directory(folder / "Dir.rul");
  // A directory that is not empty cannot be replaced by a rename under POSIX. The count of 2
  // (Export.rul and Dir.rul) shows that the failed write left nothing behind.
  fs::create_directory(folder / "Dir.rul" / "inside");
  EXPECT_FALSE(WriteTextFileLines(folder / "Dir.rul", {"x"}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
  // A missing parent folder makes the write fail, and reading a missing file or a directory gives
  // nullopt rather than an empty list.
  EXPECT_FALSE(WriteTextFileLines(folder / "missing" / "x.rul", {"x"}, &error));
  EXPECT_EQ(ReadTextFileLines(folder / "missing.rul"), std::nullopt);
  EXPECT_EQ(ReadTextFileLines(folder / "Dir.rul"), std::nullopt);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tw
