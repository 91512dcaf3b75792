/*
 * Tests how ApplyQuickRules turns selected display rows into rules in Block.rul or Record.rul, and
 * how QuickRuleCovered decides that a compiled rule already covers a row. The fixture builds a
 * temporary folder and a QuickRuleFrame whose callbacks only record what happens: blocking toggles
 * and counts its runs, recording counts starts, and reloads count and return a chosen result. Each
 * test fills the MemoryListControl with session or packet rows, selects them, calls
 * ApplyQuickRules, then reads back the file, the counters, the busy flag and the notifier's
 * messages. The covering tests compile one rule after an INCLUDED line and check each target
 * directly.
 */
#include "rules/QuickRules.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "display/MemoryListControl.h"
#include "rules/RuleParser.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Every line gets CRLF, the last one too, because that is the form ApplyQuickRules writes;
// expected contents can then be compared byte for byte. For example, {"A","B"} gives "A\r\nB\r\n".
std::string Rules(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* l : lines) text += std::string(l) + "\r\n";
  return text;
}

class QuickRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place, so pattern holds the created path afterwards; the ASSERT
    // stops the test if no folder could be made.
    char pattern[] = "/tmp/tw-quick-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    frame_.folder = folder_;
    frame_.list = &list_;
    frame_.busy = &busy_;
    // These callbacks read fixture fields when they are called, so a test sets blockingOn_,
    // recordingOn_ or reloadWorks_ before ApplyQuickRules.
    frame_.blockingOn = [this] { return blockingOn_; };
    frame_.recordingOn = [this] { return recordingOn_; };
    // Blocking must run while ApplyQuickRules holds busy_ at 1. Each run toggles the state, so the
    // run count shows whether blocking was cycled off and on.
    frame_.block = [this] {
      EXPECT_EQ(busy_.load(), 1u);
      blockingOn_ = !blockingOn_;
      ++blockRuns_;
    };
    frame_.record = [this] { ++recordRuns_; };
    // Returning reloadWorks_ lets a test make the recording reload fail.
    frame_.reloadRecording = [this] {
      ++reloads_;
      return reloadWorks_;
    };
  }
  void TearDown() override {
    std::error_code ec;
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
  // A session line: remote address in column 5, protocol in 6.
  void AddSession(const std::string& remote, const std::string& protocol) {
    // Appends a session row: local end in column 4, remote in 5, protocol in 6. Addresses are
    // zero-padded with a padded port, as the display shows them.
    list_.InsertRow(list_.RowCount(),
                    {"", "12:00:00", "1", "2", "192.168.001.002:1025", remote, protocol, ""}, 0);
  }
  void AddPacket(const std::string& direction, const std::string& source,
                 const std::string& destination, const std::string& protocol) {
    // Appends a packet row: direction in column 2, source in 4, destination in 5.
    list_.InsertRow(list_.RowCount(),
                    {"1", "12:00:00", direction, "", source, destination, protocol, "60 bytes"}, 0);
  }
  // Rows must be selected, since ApplyQuickRules ignores unselected rows; see
  // NoSelectionDoesNothing.
  void SelectAll() {
    std::vector<int> rows;
    for (int i = 0; i < list_.RowCount(); ++i) rows.push_back(i);
    list_.Select(rows);
  }

  fs::path folder_;
  test::RecordingNotifier notifier_;
  MemoryListControl list_;
  Flag busy_{0};
  QuickRuleFrame frame_;
  bool blockingOn_ = false;
  bool recordingOn_ = false;
  bool reloadWorks_ = true;
  int blockRuns_ = 0;
  int recordRuns_ = 0;
  int reloads_ = 0;
};

TEST_F(QuickRulesTest, MissingFirewallFileGetsModeAndRuleAndBlockingGoesOn) {
  AddSession("010.000.000.005:  80", "TCP");
  SelectAll();
  ApplyQuickRules(RuleKind::Firewall, frame_, notifier_);
  EXPECT_EQ(ReadFile("Block.rul"), Rules({"INCLUDED", "Protocol==IP and Address==10.0.0.5"}));
  EXPECT_EQ(blockRuns_, 1);
  EXPECT_TRUE(blockingOn_);
  EXPECT_EQ(busy_.load(), 0u);
  EXPECT_TRUE(notifier_.Messages().empty());

  // Again on the same line: covered, nothing written, blocking not cycled.
  ApplyQuickRules(RuleKind::Firewall, frame_, notifier_);
  // The existing rule covers the line, so the file stays the same and blocking is not run again.
  EXPECT_EQ(ReadFile("Block.rul"), Rules({"INCLUDED", "Protocol==IP and Address==10.0.0.5"}));
  EXPECT_EQ(blockRuns_, 1);
}

TEST_F(QuickRulesTest, WhiteListAppendsAndCyclesBlocking) {
  // Blocking starts on, so two runs mean it was turned off around the write and back on. The
  // EXCLUDED mode and the earlier rule are kept.
  WriteFile("Block.rul", Rules({"EXCLUDED", "Protocol==ARP"}));
  blockingOn_ = true;
  AddSession("010.000.000.005:  80", "UDP");
  AddSession("010.000.000.006:  80", "TCP");
  SelectAll();
  ApplyQuickRules(RuleKind::Firewall, frame_, notifier_);
  EXPECT_EQ(ReadFile("Block.rul"),
            Rules({"EXCLUDED", "Protocol==ARP", "Protocol==IP and Address==10.0.0.5",
                   "Protocol==IP and Address==10.0.0.6"}));
  EXPECT_EQ(blockRuns_, 2);
  EXPECT_TRUE(blockingOn_);
}

TEST_F(QuickRulesTest, LastLineWithoutLineEndStillGetsItsOwnLine) {
  // The file ends without CRLF, so one is added before the new rule; otherwise the rule would join
  // the last line. The compiled count of 2 confirms the lines stayed separate.
  WriteFile("Block.rul", "EXCLUDED\r\nProtocol==TCP and LocalPort==80");
  AddSession("010.000.000.007:  80", "TCP");
  SelectAll();
  ApplyQuickRules(RuleKind::Firewall, frame_, notifier_);
  EXPECT_EQ(ReadFile("Block.rul"),
            "EXCLUDED\r\nProtocol==TCP and LocalPort==80\r\n"
            "Protocol==IP and Address==10.0.0.7\r\n");
  RuleTableImage image{};
  EXPECT_TRUE(CompileRuleText(ReadFile("Block.rul"), image).Ok());
  EXPECT_EQ(image.count, 2u);
}

TEST_F(QuickRulesTest, CoveringRules) {
  struct Case {
    const char* rule;
    QuickRuleTarget target;
    bool covered;
  };
  const QuickRuleTarget a5{std::nullopt, {10, 0, 0, 5}};
  const QuickRuleTarget a1{std::nullopt, {10, 0, 0, 1}};
  const QuickRuleTarget a0{std::nullopt, {0, 0, 0, 0}};
  const QuickRuleTarget arp{ProtocolIndex::ARP, {10, 0, 0, 5}};
  const Case cases[] = {
      {"Protocol==TCP and Address==10.0.0.5", a5, true},
      {"Address==10.0.0.5 and Direction==Both", a5, true},
      {"Address==10.0.0.5 and LocalPort==80", a5, false},
      {"Address==10.0.0.5 and RemotePort==80", a5, false},
      {"Address==10.0.0.5 and Direction==Incoming", a5, false},
      {"Address!=10.0.0.1", a5, true},
      {"Address!=10.0.0.1", a1, false},
      {"Address(>=10.0.0.1 and <=10.0.0.9)", a5, true},
      {"Address(<10.0.0.1 or >10.0.0.9)", a5, false},
      {"Address(<10.0.0.1 or >10.0.0.4)", a5, true},
      {"Protocol==TCP", a5, false},
      {"Protocol==ARP", arp, true},
      {"Protocol==ARP and Address==1.2.3.4", arp, true},
      {"Protocol!=ARP", arp, false},
      {"Protocol==RARP", arp, false},
      {"Protocol==ARP and Direction==Outgoing", arp, false},
      {"Address==10.0.0.5", arp, false},
      // IPv6 addresses say nothing about an IPv4 line, though they compile to an IPv4 0.
      {"Address==::", a0, false},
      {"Address(>=:: and <=::1)", a0, false},
      {"Address==2001:db8::5", a5, false},
      {"Address!=2001:db8::5", a5, true},
      {"Address!=::", a0, true},
  };
  for (const Case& c : cases) {
    RuleTableImage image{};
    // The mode line is joined with a plain LF, so the compiler accepts LF line ends as well as
    // CRLF.
    ASSERT_TRUE(CompileRuleText(std::string("INCLUDED\n") + c.rule, image).Ok()) << c.rule;
    EXPECT_EQ(QuickRuleCovered(image, c.target), c.covered) << c.rule;
  }
}

// Marks the target as IPv6 and fills address6 from the text; inet_pton returns 1 only when it
// parsed the text.
QuickRuleTarget Target6(const char* text) {
  QuickRuleTarget target;
  target.ipv6 = true;
  EXPECT_EQ(inet_pton(AF_INET6, text, target.address6.data()), 1) << text;
  return target;
}

TEST_F(QuickRulesTest, CoveringRulesOfIpv6Lines) {
  struct Case {
    const char* rule;
    QuickRuleTarget target;
    bool covered;
  };
  const QuickRuleTarget b5 = Target6("2001:db8::5");
  const QuickRuleTarget bff = Target6("2001:db8::ff");
  // An IPv4-mapped address stays an IPv6 target, so only IPv6 terms can match it.
  const QuickRuleTarget mapped = Target6("::ffff:10.0.0.5");
  const QuickRuleTarget a5{std::nullopt, {10, 0, 0, 5}};
  const Case cases[] = {
      {"Address==2001:db8::5", b5, true},
      {"Protocol==IP and Address==2001:db8:0:0:0:0:0:5", b5, true},
      {"Address==2001:db8::6", b5, false},
      {"Address==2001:db8::5 and RemotePort==80", b5, false},
      {"Address==2001:db8::5 and Direction==Outgoing", b5, false},
      {"Address!=2001:db8::5", b5, false},
      {"Address!=2001:db8::6", b5, true},
      {"Address(>=2001:db8:: and <=2001:db8::ffff)", b5, true},
      {"Address(>=2001:db8::6 and <=2001:db8::ffff)", b5, false},
      // Compared as numbers from the first byte: ::ff is below ::100.
      {"Address(>=2001:db8::100 and <=2001:db8::200)", bff, false},
      {"Address(>=2001:db8::fe and <=2001:db8::100)", bff, true},
      {"Address(<2001:db8::1 or >2001:db8::4)", b5, true},
      {"Address(<2001:db8::1 or >2001:db8::5)", b5, false},
      // IPv4 terms never hold for an IPv6 line, and the other way round.
      {"Address==10.0.0.5", mapped, false},
      {"Address!=10.0.0.5", mapped, true},
      {"Address==::ffff:10.0.0.5", mapped, true},
      {"Address==::ffff:10.0.0.5", a5, false},
      {"Address(>=0.0.0.0 and <=255.255.255.255)", b5, false},
  };
  for (const Case& c : cases) {
    RuleTableImage image{};
    ASSERT_TRUE(CompileRuleText(std::string("INCLUDED\n") + c.rule, image).Ok()) << c.rule;
    EXPECT_EQ(QuickRuleCovered(image, c.target), c.covered) << c.rule;
  }
}

TEST_F(QuickRulesTest, Ipv6LinesAddAnAddressRuleInTheCompressedForm) {
  WriteFile("Block.rul", Rules({"INCLUDED", "Protocol==ICMP"}));
  // Bracketed IPv6 ends carry a port. 2001:db8:0:0:1::5 is written as 2001:db8::1:0:0:5: of two
  // equal zero runs, the first is compressed. The ICMP and IP lines still get address rules,
  // because Protocol==ICMP does not cover all traffic to fe80::1.
  AddSession("[2001:db8:0:0:1::5]:443", "TCP");
  AddSession("[fe80::1]:0", "ICMP");
  AddSession("[2001:db8::5]:0", "IP");
  SelectAll();
  ApplyQuickRules(RuleKind::Firewall, frame_, notifier_);
  const std::string written =
      Rules({"INCLUDED", "Protocol==ICMP", "Protocol==IP and Address==2001:db8::1:0:0:5",
             "Protocol==IP and Address==fe80::1", "Protocol==IP and Address==2001:db8::5"});
  EXPECT_EQ(ReadFile("Block.rul"), written);
  RuleTableImage image{};
  ASSERT_TRUE(CompileRuleText(written, image).Ok());
  // The mode line is not a rule, so four rule lines compile to a count of 4.
  EXPECT_EQ(image.count, 4u);

  // Again: every line is covered now; in packet mode the remote end of either direction.
  frame_.mode = DisplayMode::Packet;
  list_.DeleteAllRows();
  AddPacket("Incoming", "[2001:db8::5]:53", "[2001:db8::2]:40000", "UDP");
  AddPacket("Outgoing", "2001:db8::2", "fe80::1", "ICMP");
  SelectAll();
  const int runs = blockRuns_;
  ApplyQuickRules(RuleKind::Firewall, frame_, notifier_);
  EXPECT_EQ(ReadFile("Block.rul"), written);
  EXPECT_EQ(blockRuns_, runs);
  EXPECT_TRUE(notifier_.Messages().empty());
}

TEST_F(QuickRulesTest, ArpLineAddsAProtocolRuleAndPacketModeReadsTheRemoteEnd) {
  WriteFile("Block.rul", Rules({"INCLUDED", "Protocol==ICMP"}));
  frame_.mode = DisplayMode::Packet;
  AddPacket("Incoming", "010.000.000.005:  53", "192.168.001.002:1025", "UDP");
  AddPacket("...", "...", "...", "...");
  AddPacket("outgoing", "192.168.001.002:1025", "010.000.000.009:  80", "TCP");
  AddPacket("Incoming", "000.000.000.000:   0", "000.000.000.000:   0", "arp");
  SelectAll();
  ApplyQuickRules(RuleKind::Firewall, frame_, notifier_);
  EXPECT_EQ(ReadFile("Block.rul"),
            Rules({"INCLUDED", "Protocol==ICMP", "Protocol==IP and Address==10.0.0.5",
                   "Protocol==IP and Address==10.0.0.9", "Protocol==ARP"}));
}

TEST_F(QuickRulesTest, RecordingListOfAnyIsReplacedAndRecordingStarts) {
  // The rules are replaced rather than appended: the EXCLUDED mode is kept, and the OTHER line
  // gets a protocol rule. Recording is off, so it is started once and not reloaded.
  WriteFile("Record.rul", Rules({"EXCLUDED", "Protocol==UDP", "ANY"}));
  AddSession("010.000.000.005:  80", "OTHER");
  SelectAll();
  ApplyQuickRules(RuleKind::Recording, frame_, notifier_);
  EXPECT_EQ(ReadFile("Record.rul"), Rules({"EXCLUDED", "Protocol==OTHER"}));
  EXPECT_EQ(recordRuns_, 1);
  EXPECT_EQ(reloads_, 0);
}

TEST_F(QuickRulesTest, RecordingOnReloadsOnlyWhenSomethingWasAdded) {
  // The first call finds the line covered, so nothing is reloaded. The second call changes the
  // remote column to an address that is not covered, then makes the reload fail.
  recordingOn_ = true;
  WriteFile("Record.rul", Rules({"INCLUDED", "Protocol==IP and Address==10.0.0.5"}));
  AddSession("010.000.000.005:  80", "TCP");
  SelectAll();
  ApplyQuickRules(RuleKind::Recording, frame_, notifier_);
  EXPECT_EQ(reloads_, 0);
  list_.SetText(0, 5, "010.000.000.006:  80");
  reloadWorks_ = false;
  ApplyQuickRules(RuleKind::Recording, frame_, notifier_);
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(notifier_.Texts(), std::vector<std::string>{"Can not set the rule of recording!"});
  EXPECT_EQ(recordRuns_, 0);
}

TEST_F(QuickRulesTest, FailuresStopTheCommandBeforeItTakesEffect) {
  struct Case {
    RuleKind kind;
    std::string file;
    std::vector<std::string> messages;
  };
  std::string full = "INCLUDED\r\n";
  // 500 rules fill the table, so adding the two selected lines must be refused.
  for (int i = 0; i < 500; ++i)
    full += "Protocol==TCP and LocalPort==" + std::to_string(i) + "\r\n";
  const Case cases[] = {
      {RuleKind::Firewall,
       Rules({"INCLUDED", "Bogus"}),
       {"There is an error in the 1th rule!", "Can not set the rule of firewall!"}},
      {RuleKind::Recording,
       Rules({"INCLUDED", "Bogus"}),
       {"There is an error in the 1th rule!", "Can not set the rule of recording!"}},
      {RuleKind::Firewall, full, {"Too many rules!(The Maximum count of rules is up to 500.)"}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh notifier, so its messages do not build up across cases.
    test::RecordingNotifier notifier;
    const char* name = c.kind == RuleKind::Firewall ? "Block.rul" : "Record.rul";
    WriteFile(name, c.file);
    list_.DeleteAllRows();
    AddSession("010.000.000.005:  80", "TCP");
    AddSession("010.000.000.006:  80", "TCP");
    SelectAll();
    blockRuns_ = recordRuns_ = 0;
    ApplyQuickRules(c.kind, frame_, notifier);
    EXPECT_EQ(notifier.Texts(), c.messages);
    // Every failure leaves the file as it was, runs neither callback and releases busy_.
    EXPECT_EQ(ReadFile(name), c.file);
    EXPECT_EQ(blockRuns_ + recordRuns_, 0);
    EXPECT_EQ(busy_.load(), 0u);
  }
}

TEST_F(QuickRulesTest, UnwritableFileReportsTheKindsMessage) {
  // A folder in the file's place makes writing fail, which gives a different message from a
  // compile failure.
  fs::create_directory(folder_ / "Block.rul");
  AddSession("010.000.000.005:  80", "TCP");
  SelectAll();
  ApplyQuickRules(RuleKind::Firewall, frame_, notifier_);
  EXPECT_EQ(notifier_.Texts(), std::vector<std::string>{"Can not set the firewall rule !"});
  EXPECT_EQ(blockRuns_, 0);
}

TEST_F(QuickRulesTest, NoSelectionDoesNothing) {
  AddSession("010.000.000.005:  80", "TCP");
  ApplyQuickRules(RuleKind::Firewall, frame_, notifier_);
  // With nothing selected, not even the missing file is created.
  EXPECT_FALSE(fs::exists(folder_ / "Block.rul"));
  EXPECT_EQ(blockRuns_, 0);
}

}  // namespace
}  // namespace tw
