// Runs the real program without windows on the demo capture, on a data folder of its own.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
  std::vector<std::string> outLines() const { return Lines(out); }
  std::vector<std::string> errLines() const { return Lines(err); }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tw-headless-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "config");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Outcome Tarnwatch(const std::string& arguments) {
    const fs::path out = root_ / "stdout";
    const fs::path err = root_ / "stderr";
    // Times in the lines are local times.
    const std::string command = "env TZ=UTC TARNWATCH_HOME='" + (root_ / "home").string() +
                                "' XDG_CONFIG_HOME='" + (root_ / "config").string() + "' '" +
                                TW_TARNWATCH_EXE + "' --headless " + arguments + " >'" +
                                out.string() + "' 2>'" + err.string() + "'";
    Outcome run;
    const int status = std::system(command.c_str());
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadAll(out);
    run.err = ReadAll(err);
    return run;
  }

  fs::path root_;
  const std::string demo_ = TW_DEMO_CAPTURE;
};

// The session lines of recorded captures, byte for byte as they were when every new session
// got its line at once: the same sessions, order, numbers, evictions, texts and counts. The
// desktop mix makes some 570 sessions for 200 lines, so most are evicted, many before the list
// has taken their lines.
TEST_F(HeadlessTest, SessionExportsOfRecordedCapturesStayTheSame) {
  const fs::path mix = root_ / "desktop-mix.pcap";
  ASSERT_EQ(std::system(("'" + std::string(TW_MAKE_BENCH_CAPTURE) + "' '" + mix.string() +
                         "' --desktop 3000 >/dev/null")
                            .c_str()),
            0);
  const fs::path source = TW_SOURCE_DIR;
  const fs::path fuzz = source / "tests/fuzz/corpus/replay_fuzz";
  const struct {
    fs::path capture;
    const char* expected;
  } cases[] = {
      {demo_, "demo.txt"},
      {fuzz / "ethernet.pcap", "replay-fuzz-ethernet-pcap.txt"},
      {fuzz / "ethernet.pcapng", "replay-fuzz-ethernet-pcapng.txt"},
      {fuzz / "raw.pcap", "replay-fuzz-raw-pcap.txt"},
      {fuzz / "sll.pcap", "replay-fuzz-sll-pcap.txt"},
      {mix, "desktop-mix-3000.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture.string());
    const fs::path exported = root_ / "export.txt";
    const Outcome run = Tarnwatch("--replay '" + c.capture.string() + "' --speed max --export '" +
                                  exported.string() + "'");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string expected = ReadAll(source / "tests/capture/exports" / c.expected);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(ReadAll(exported), expected);
  }
}

TEST_F(HeadlessTest, DemoCaptureGivesTheSessionLinesWithTextsAndStates) {
  const Outcome run = Tarnwatch("--replay '" + demo_ + "' --export -");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = run.outLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "No.  Occurrence time  Outgoing(bytes)  Incoming(bytes)  Local IP address       "
            "Remote IP address      Protocol  Information");

  struct Expected {
    const char* local;
    const char* remote;
    const char* protocol;
    const char* info;
    const char* state;
  };
  // The whois text keeps the query line's own line end, so its export line ends "\r\n\r\n".
  const Expected expected[] = {
      {"192.168.001.010:50001", "192.168.001.001:  53", "UDP", "Query www.example.com", "ordinary"},
      {"192.168.001.010:50100", "093.184.216.034:  80", "TCP", "Access www.example.com", "suspect"},
      {"192.168.001.010:50110", "203.000.113.080: 443", "TCP", "Access edge.cdn.example.net",
       "ordinary"},
      {"192.168.001.010:50200", "198.051.100.025:  25", "TCP", "Email to <alice@example.net>",
       "suspect"},
      {"192.168.001.010:50300", "192.000.002.043:  43", "TCP", "Look up example.com\r", "ordinary"},
      {"192.168.001.010:50400", "198.051.100.067:6667", "TCP", "Access irc.example.net", "suspect"},
      {"192.168.001.010:50500", "203.000.113.070:7000", "TCP", "", "suspect"},
      {"192.168.001.010:50600", "203.000.113.070:8585", "TCP", "", "suspect"},
      {"192.168.001.010: 445", "198.051.100.200:41234", "TCP", "", "ordinary"},
      {"192.168.001.010:50101", "093.184.216.034:  80", "TCP", "Access www.example.com", "suspect"},
  };
  // Fixed columns: number 3, time, out and in 15, local and remote 21, protocol 8, each
  // followed by two blanks; the information runs to the end of the line.
  auto field = [](const std::string& line, std::size_t at, std::size_t width) {
    std::string text = line.substr(std::min(at, line.size()), width);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  };
  const std::vector<std::string> errors = run.errLines();
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.local);
    int found = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (field(line, 56, 21) != e.local || field(line, 79, 21) != e.remote) continue;
      ++found;
      EXPECT_EQ(field(line, 102, 8), e.protocol) << line;
      EXPECT_EQ(line.size() > 112 ? line.substr(112) : std::string(), e.info) << line;
      const int number = std::stoi(line.substr(0, 3));
      const std::string state =
          "tarnwatch: line " + std::to_string(number) + " is " + std::string(e.state);
      EXPECT_NE(std::find(errors.begin(), errors.end(), state), errors.end()) << run.err;
    }
    EXPECT_EQ(found, 1);
  }
  // ARP and ICMP conversations have their lines too.
  int arp = 0, icmp = 0;
  for (const std::string& line : lines) {
    arp += line.find("   ARP  ") != std::string::npos;
    icmp += line.find("   ICMP  ") != std::string::npos;
  }
  EXPECT_EQ(arp, 1);
  EXPECT_EQ(icmp, 1);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "tarnwatch: line 1 is ARP"), errors.end());
}

TEST_F(HeadlessTest, PacketModeListsPacketsNewestFirstToAFile) {
  const fs::path exported = root_ / "packets.txt";
  const Outcome run =
      Tarnwatch("--replay '" + demo_ + "' --mode packet --export '" + exported.string() + "'");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.out.empty());
  const std::vector<std::string> lines = Outcome::Lines(ReadAll(exported));
  ASSERT_GT(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "No.  Time      Direction  Action taken  Source IP address      Destination IP "
            "address  Protocol  Length");
  // At full speed the burst limit passes packets over and says so; every other line is a
  // packet.
  int packets = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    EXPECT_EQ(std::stoi(line.substr(0, 3)), static_cast<int>(i)) << line;
    const bool packet =
        line.find("Incoming") != std::string::npos || line.find("Outgoing") != std::string::npos;
    const bool skipped = line.find("Skipped ") != std::string::npos;
    EXPECT_TRUE(packet != skipped) << line;
    packets += packet;
  }
  EXPECT_GE(packets, 6);
}

TEST_F(HeadlessTest, BlockOnAReplayMarksExactlyWhatTheFirewallRulesSelect) {
  std::ofstream(root_ / "home" / "Block.rul", std::ios::binary)
      << "INCLUDED\r\nProtocol==UDP and Direction==Both\r\n";
  const Outcome run = Tarnwatch("--replay '" + demo_ + "' --mode packet --block --export -");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  int blocked = 0, allowed = 0;
  for (const std::string& line : run.outLines()) {
    const bool udp = line.find(" UDP ") != std::string::npos;
    if (line.find("Blocked") != std::string::npos) {
      EXPECT_TRUE(udp) << line;
      ++blocked;
    } else if (line.find("Allowed") != std::string::npos) {
      EXPECT_FALSE(udp) << line;
      ++allowed;
    }
  }
  EXPECT_GT(blocked, 0);
  EXPECT_GT(allowed, 0);
}

TEST_F(HeadlessTest, RecordWritesEveryPacketTheRecordingRulesSelect) {
  std::ofstream(root_ / "home" / "Record.rul", std::ios::binary)
      << "INCLUDED\r\nProtocol==UDP and Direction==Both\r\n";
  const Outcome run = Tarnwatch("--replay '" + demo_ + "' --record --export '" +
                                (root_ / "list.txt").string() + "'");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<fs::path> captures;
  for (const auto& entry : fs::directory_iterator(root_ / "home"))
    if (entry.path().extension() == ".cap") captures.push_back(entry.path());
  ASSERT_EQ(captures.size(), 1u) << run.err;

  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* recorded = pcap_open_offline(captures[0].c_str(), error);
  ASSERT_NE(recorded, nullptr) << error;
  pcap_t* demo = pcap_open_offline(demo_.c_str(), error);
  ASSERT_NE(demo, nullptr) << error;
  // The demo's UDP packets (the DNS look-ups), in order and byte for byte.
  std::vector<std::string> want, got;
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(demo, &h, &data) == 1)
    if (h->caplen > 23 && data[12] == 0x08 && data[13] == 0x00 && data[23] == 17) {
      want.emplace_back(reinterpret_cast<const char*>(data), h->caplen);
    }
  while (pcap_next_ex(recorded, &h, &data) == 1)
    got.emplace_back(reinterpret_cast<const char*>(data), h->caplen);
  pcap_close(demo);
  pcap_close(recorded);
  EXPECT_EQ(want.size(), 10u);
  EXPECT_EQ(got, want);
}

TEST_F(HeadlessTest, LongRunsWithoutDnsAnswersAreRecordedWhole) {
  // 1200 segments in a row fill reads to their limit; none may lap a worker's ring.
  const fs::path file = root_ / "segments.pcap";
  {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, file.c_str());
    ASSERT_NE(dumper, nullptr);
    for (int i = 0; i < 1200; ++i) {
      std::vector<unsigned char> frame(200, 0);
      const unsigned char head[] = {0x02, 0,    0,    0, 0, 1,   0x02, 0, 0,    0, 0,    2,
                                    0x08, 0x00, 0x45, 0, 0, 186, 0,    0, 0x40, 0, 64,   6,
                                    0,    0,    10,   0, 0, 1,   10,   0, 0,    2, 0x9C, 0x40,
                                    0,    80,   0,    0, 0, 0,   0,    0, 0,    0, 0x50, 0x10};
      std::copy(std::begin(head), std::end(head), frame.begin());
      pcap_pkthdr h{};
      h.ts.tv_sec = 1796115600 + i / 1000;
      h.ts.tv_usec = (i % 1000) * 1000;
      h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
      pcap_dump(reinterpret_cast<u_char*>(dumper), &h, frame.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
  }
  const Outcome run = Tarnwatch("--replay '" + file.string() + "' --local 10.0.0.1 --record");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<fs::path> captures;
  for (const auto& entry : fs::directory_iterator(root_ / "home"))
    if (entry.path().extension() == ".cap") captures.push_back(entry.path());
  ASSERT_EQ(captures.size(), 1u) << run.err;
  EXPECT_EQ(fs::file_size(captures[0]), 24u + 1200u * (16u + 200u));
  // One session line counted every one of them.
  const std::vector<std::string> lines = run.outLines();
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_NE(lines[1].find("  240000  "), std::string::npos) << lines[1];
}

TEST_F(HeadlessTest, BadArgumentsAndUnreadableFilesEndWithAReasonAndNonzero) {
  struct Case {
    std::string arguments;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"", "give either --replay FILE or --capture IFACE"},
      {"--replay", "--replay needs a file"},
      {"--replay '" + demo_ + "' --speed warp", "--speed takes recorded or max"},
      {"--replay '" + demo_ + "' --mode error", "--mode takes session or packet"},
      {"--replay '" + demo_ + "' --local 10.0.0", "--local takes addresses"},
      {"--replay '" + demo_ + "' --frobnicate", "unknown argument \"--frobnicate\""},
      {"--capture lo", "--capture needs --seconds N"},
      {"--replay /nonexistent/file.pcap",
       "cannot read the capture file \"/nonexistent/file.pcap\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Outcome run = Tarnwatch(c.arguments);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
  }
  // A file that is no capture at all.
  std::ofstream(root_ / "junk.pcap") << "not a capture file";
  const Outcome run = Tarnwatch("--replay '" + (root_ / "junk.pcap").string() + "'");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("cannot read the capture file"), std::string::npos) << run.err;
}

}  // namespace
