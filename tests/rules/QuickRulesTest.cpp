#include "rules/QuickRules.h"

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

std::string Rules(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* l : lines) text += std::string(l) + "\r\n";
  return text;
}

class QuickRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tw-quick-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    frame_.folder = folder_;
    frame_.list = &list_;
    frame_.busy = &busy_;
    frame_.blockingOn = [this] { return blockingOn_; };
    frame_.recordingOn = [this] { return recordingOn_; };
    frame_.block = [this] {
      EXPECT_EQ(busy_.load(), 1u);
      blockingOn_ = !blockingOn_;
      ++blockRuns_;
    };
    frame_.record = [this] { ++recordRuns_; };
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
    list_.InsertRow(list_.RowCount(),
                    {"", "12:00:00", "1", "2", "192.168.001.002:1025", remote, protocol, ""}, 0);
  }
  void AddPacket(const std::string& direction, const std::string& source,
                 const std::string& destination, const std::string& protocol) {
    list_.InsertRow(list_.RowCount(),
                    {"1", "12:00:00", direction, "", source, destination, protocol, "60 bytes"}, 0);
  }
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
  EXPECT_EQ(ReadFile("Block.rul"), Rules({"INCLUDED", "Protocol==IP and Address==10.0.0.5"}));
  EXPECT_EQ(blockRuns_, 1);
}

TEST_F(QuickRulesTest, WhiteListAppendsAndCyclesBlocking) {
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
    ASSERT_TRUE(CompileRuleText(std::string("INCLUDED\n") + c.rule, image).Ok()) << c.rule;
    EXPECT_EQ(QuickRuleCovered(image, c.target), c.covered) << c.rule;
  }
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
  WriteFile("Record.rul", Rules({"EXCLUDED", "Protocol==UDP", "ANY"}));
  AddSession("010.000.000.005:  80", "OTHER");
  SelectAll();
  ApplyQuickRules(RuleKind::Recording, frame_, notifier_);
  EXPECT_EQ(ReadFile("Record.rul"), Rules({"EXCLUDED", "Protocol==OTHER"}));
  EXPECT_EQ(recordRuns_, 1);
  EXPECT_EQ(reloads_, 0);
}

TEST_F(QuickRulesTest, RecordingOnReloadsOnlyWhenSomethingWasAdded) {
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
    EXPECT_EQ(ReadFile(name), c.file);
    EXPECT_EQ(blockRuns_ + recordRuns_, 0);
    EXPECT_EQ(busy_.load(), 0u);
  }
}

TEST_F(QuickRulesTest, UnwritableFileReportsTheKindsMessage) {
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
  EXPECT_FALSE(fs::exists(folder_ / "Block.rul"));
  EXPECT_EQ(blockRuns_, 0);
}

}  // namespace
}  // namespace tw
