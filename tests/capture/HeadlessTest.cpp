// Runs the real program without windows on the demo capture, on a data folder of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/CaptureRecord.h"
#include "support/RecordBuilder.h"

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

  // `before`: shell text put before the command (a limit, a pipe into it).
  Outcome Tarnwatch(const std::string& arguments, const std::string& before = "") {
    const fs::path out = root_ / "stdout";
    const fs::path err = root_ / "stderr";
    // Times in the lines are local times.
    const std::string command =
        before + " env TZ=UTC TARNWATCH_HOME='" + (root_ / "home").string() +
        "' XDG_CONFIG_HOME='" + (root_ / "config").string() + "' '" + TW_TARNWATCH_EXE +
        "' --headless " + arguments + " >'" + out.string() + "' 2>'" + err.string() + "'";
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

// 1200 TCP segments of 200 bytes from 10.0.0.1 to 10.0.0.2, a millisecond apart.
void WriteSegments(const fs::path& file) {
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
}

TEST_F(HeadlessTest, LongRunsWithoutDnsAnswersAreRecordedWhole) {
  // 1200 segments in a row fill reads to their limit; none may lap a worker's ring.
  const fs::path file = root_ / "segments.pcap";
  WriteSegments(file);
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

// A capture file of UDP exchanges between this machine (10.0.0.1) and its peers, each at a
// second counted from `start`.
struct Exchange {
  const char* peer;
  std::uint16_t port;
  std::uint32_t second;
};

void WriteExchanges(const fs::path& path, std::uint32_t start, const std::vector<Exchange>& all) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
  for (const Exchange& e : all) {
    for (const bool out : {true, false}) {
      auto b = tw::test::RecordBuilder().Udp().Data("exchange");
      if (out)
        b.From("10.0.0.1", 40000).To(e.peer, e.port);
      else
        b.From(e.peer, e.port).To("10.0.0.1", 40000);
      const auto record = b.Build();
      pcap_pkthdr h{};
      h.ts.tv_sec = start + e.second;
      h.ts.tv_usec = out ? 0 : 1000;
      h.caplen = h.len = static_cast<bpf_u_int32>(record.size() - tw::kRecordHeaderSize);
      pcap_dump(reinterpret_cast<u_char*>(dumper), &h,
                reinterpret_cast<const u_char*>(record.data() + tw::kRecordHeaderSize));
    }
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

// Copies a capture file without its IPv6 frames.
void WriteWithoutIpv6(const fs::path& from, const fs::path& to) {
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* in = pcap_open_offline(from.c_str(), error);
  ASSERT_NE(in, nullptr) << error;
  pcap_dumper_t* out = pcap_dump_open(in, to.c_str());
  ASSERT_NE(out, nullptr) << pcap_geterr(in);
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  int kept = 0;
  int dropped = 0;
  while (pcap_next_ex(in, &h, &data) == 1) {
    if (h->caplen >= 14 && data[12] == 0x86 && data[13] == 0xDD) {
      ++dropped;
      continue;
    }
    pcap_dump(reinterpret_cast<u_char*>(out), h, data);
    ++kept;
  }
  pcap_dump_close(out);
  pcap_close(in);
  EXPECT_GT(kept, 0);
  EXPECT_GT(dropped, 0) << from << " has no IPv6 frame to leave out";
}

// A session line as the export writes it: the position, then columns 1 to 6 padded (never
// cut) to their widths, then the information.
std::string SessionExportLine(int position, const std::vector<std::string>& columns) {
  static constexpr std::size_t kWidths[6] = {15, 15, 15, 21, 21, 8};
  char number[16];
  std::snprintf(number, sizeof number, "%-3d", position);
  std::string line = number;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    line += "  " + columns[i];
    if (i < 6 && columns[i].size() < kWidths[i]) line.append(kWidths[i] - columns[i].size(), ' ');
  }
  return line;
}

// The IPv4 session lines of an export without their positions, in list order: what a run of
// the same file without its IPv6 frames must give.
std::vector<std::string> Ipv4Lines(const std::string& exported) {
  std::vector<std::string> lines;
  for (const std::string& line : Outcome::Lines(exported)) {
    // The local address column (column 4) starts after three 15-wide columns.
    constexpr std::size_t kLocal = 5 + 3 * 17;
    if (line.size() <= kLocal + 4 || line[kLocal + 3] != '.') continue;
    lines.push_back(line.substr(3));
  }
  return lines;
}

// A replay of both families: every IPv6 conversation is a session of its own with its ends,
// counts and information (a name learned from an AAAA answer, DNS, HTTP, SMTP and whois over
// IPv6), and the IPv4 lines are those of the same file played without its IPv6 frames. The
// replay finds the local IPv4 address by itself, and the direction of IPv6 frames by the
// host's MAC address, which its IPv4 frames show.
TEST_F(HeadlessTest, AReplayOfBothFamiliesListsEachConversationAndLeavesIpv4LinesAsTheyWere) {
  const fs::path dual = fs::path(TW_SOURCE_DIR) / "tests/capture/fixtures/dual-stack.pcap";
  fs::create_directories(root_ / "config" / "Calderwick");
  std::ofstream(root_ / "config" / "Calderwick" / "Tarnwatch.conf")
      << "[SessionMode]\nMaxListedSessions=1000\n";
  const Outcome both = Tarnwatch("--replay '" + dual.string() + "' --speed max --export -");
  ASSERT_EQ(both.exitCode, 0) << both.err;

  // Counts are the frames' lengths, each way, from the file (tcpdump agrees).
  const std::vector<std::vector<std::string>> expected = {
      {"22:13:20", "75", "91", "192.168.001.010:40001", "192.168.001.001:  53", "UDP",
       "Query www.example.org"},
      {"22:13:20", "96", "132", "[2001:db8:1::10]:40002", "[2001:db8:1::1]:53", "UDP",
       "Query www6.example.org"},
      {"22:13:20", "78", "0", "[2001:db8:1::10]:0", "[ff02::1:ff00:1]:0", "ICMP", ""},
      {"22:13:20", "0", "78", "[2001:db8:1::10]:0", "[2001:db8:1::1]:0", "ICMP", ""},
      {"22:13:20", "365", "256", "192.168.001.010:50001", "203.000.113.080:  80", "TCP",
       "Access www.example.org"},
      {"22:13:20", "486", "336", "[2001:db8:1::10]:50003", "[2001:db8:80::80]:80", "TCP",
       "Access www6.example.org"},
      {"22:13:20", "663", "529", "192.168.001.010:50002", "198.051.100.025:  25", "TCP",
       "Email to <bob@example.org>"},
      {"22:13:21", "885", "709", "[2001:db8:1::10]:50004", "[2001:db8:25::25]:25", "TCP",
       "Email to <carol@example.org>"},
      {"22:13:21", "457", "322", "[2001:db8:1::10]:50005", "[2001:db8:43::43]:43", "TCP",
       "Look up example.org\r"},
      {"22:13:21", "46", "46", "192.168.001.010:   0", "203.000.113.080:   0", "ICMP", ""},
      {"22:13:21", "66", "66", "[2001:db8:1::10]:0", "[2001:db8:80::80]:0", "ICMP", ""},
  };
  std::vector<std::string> lines = both.outLines();
  // The whois query keeps its own line end ("\r\r\n" in the export): its line keeps a CR and
  // is followed by an empty one.
  std::erase(lines, std::string());
  ASSERT_EQ(lines.size(), expected.size() + 1) << both.out;
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(lines[i + 1], SessionExportLine(static_cast<int>(i + 1), expected[i]));

  const fs::path ipv4Only = root_ / "ipv4-only.pcap";
  WriteWithoutIpv6(dual, ipv4Only);
  const Outcome alone = Tarnwatch("--replay '" + ipv4Only.string() + "' --speed max --export -");
  ASSERT_EQ(alone.exitCode, 0) << alone.err;
  EXPECT_EQ(Ipv4Lines(both.out).size(), 4u);
  EXPECT_EQ(Ipv4Lines(both.out), Ipv4Lines(alone.out));

  // The same of the desktop mix, whose DNS look-ups now and then go over IPv6 too.
  const fs::path mix = root_ / "desktop-mix.pcap";
  ASSERT_EQ(std::system(("'" + std::string(TW_MAKE_BENCH_CAPTURE) + "' '" + mix.string() +
                         "' --desktop 3000 >/dev/null")
                            .c_str()),
            0);
  const fs::path mixIpv4 = root_ / "desktop-mix-ipv4.pcap";
  WriteWithoutIpv6(mix, mixIpv4);
  const Outcome mixBoth = Tarnwatch("--replay '" + mix.string() + "' --speed max --export -");
  const Outcome mixAlone = Tarnwatch("--replay '" + mixIpv4.string() + "' --speed max --export -");
  ASSERT_EQ(mixBoth.exitCode, 0) << mixBoth.err;
  ASSERT_EQ(mixAlone.exitCode, 0) << mixAlone.err;
  EXPECT_GT(Ipv4Lines(mixBoth.out).size(), 200u);
  EXPECT_EQ(Ipv4Lines(mixBoth.out), Ipv4Lines(mixAlone.out));
  EXPECT_GT(Outcome::Lines(mixBoth.out).size(), Ipv4Lines(mixBoth.out).size() + 10)
      << "the mix's IPv6 frames make sessions of their own";
}

// The session lines' remote ends and states, in list order.
std::vector<std::string> LinesAndStates(const Outcome& run) {
  std::vector<std::string> seen;
  const std::vector<std::string> lines = run.outLines();
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (lines[i].size() > 100) {
      std::string remote = lines[i].substr(79, 21);
      while (!remote.empty() && remote.back() == ' ') remote.pop_back();
      seen.push_back(remote);
    }
  std::size_t row = 0;
  for (const std::string& line : run.errLines())
    if (line.starts_with("tarnwatch: line ") && row < seen.size())
      seen[row++] += line.substr(line.find(" is ") + 3);
  return seen;
}

// A replay's lines age on the file's own time: a peer silent for more than a minute before the
// file's last packet is idle (gone with auto-deletion after a minute), the others are not,
// however old the file and however fast it was played.
TEST_F(HeadlessTest, ReplayedLinesAgeOnTheFilesTime) {
  const fs::path file = root_ / "two-minutes.pcap";
  WriteExchanges(file, 1600000000,
                 {{"10.0.0.2", 53, 0},
                  {"10.0.0.3", 53, 0},
                  {"10.0.0.3", 53, 110},
                  {"10.0.0.4", 53, 100},
                  {"10.0.0.4", 53, 160}});
  struct Case {
    const char* settings;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"",
       {"010.000.000.002:  53 idle", "010.000.000.003:  53 ordinary",
        "010.000.000.004:  53 ordinary"}},
      {"[SessionMode]\nAutoDeleteSessions=1\nSessionsRemainMinutes=1\n",
       {"010.000.000.003:  53 ordinary", "010.000.000.004:  53 ordinary"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    fs::create_directories(root_ / "config" / "Calderwick");
    std::ofstream(root_ / "config" / "Calderwick" / "Tarnwatch.conf") << c.settings;
    const Outcome run =
        Tarnwatch("--replay '" + file.string() + "' --local 10.0.0.1 --speed max --export -");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(LinesAndStates(run), c.lines) << run.out << run.err;
  }
}

// Played at the file's speed or as fast as possible, a replay gives the same list. The file
// ends about a minute before now, so that lines aged on the wall clock would turn idle in the
// seconds the slower play takes.
TEST_F(HeadlessTest, AReplayGivesTheSameListAtAnySpeed) {
  const fs::path file = root_ / "short.pcap";
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  WriteExchanges(file, now - 62, {{"10.0.0.2", 53, 0}, {"10.0.0.3", 53, 1}, {"10.0.0.4", 53, 3}});
  const std::string replay = "--replay '" + file.string() + "' --local 10.0.0.1 --export -";
  const Outcome fast = Tarnwatch(replay + " --speed max");
  const Outcome recorded = Tarnwatch(replay + " --speed recorded");
  ASSERT_EQ(fast.exitCode, 0) << fast.err;
  ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
  EXPECT_EQ(recorded.out, fast.out);
  EXPECT_EQ(LinesAndStates(recorded), LinesAndStates(fast));
  EXPECT_EQ(LinesAndStates(fast), (std::vector<std::string>{"010.000.000.002:  53 ordinary",
                                                            "010.000.000.003:  53 ordinary",
                                                            "010.000.000.004:  53 ordinary"}));
}

// A source that cannot be opened: the message, its cause on standard error, and both as entries
// of their own in Error.txt.
TEST_F(HeadlessTest, AFailedOpenSaysWhyOnStandardErrorAndInErrorTxt) {
  std::ofstream(root_ / "junk.pcap") << "not a capture file";
  const std::string junk = (root_ / "junk.pcap").string();
  struct Case {
    std::string arguments;
    std::string cause;
    bool asRoot;  // only root can make the case (or drop to another user for it)
  };
  const std::vector<Case> cases = {
      {"--replay /nonexistent/file.pcap",
       "Can't read the capture file \"/nonexistent/file.pcap\": No such file or directory", false},
      {"--replay '" + junk + "'",
       "Can't read the capture file \"" + junk + "\": not a capture file (libpcap or pcapng)",
       false},
      {"--capture nosuchif0 --seconds 1", "no network interface named \"nosuchif0\"", true},
      {"--capture lo --seconds 1",
       "opening a packet socket: needs the capabilities that `install a` grants (CAP_NET_RAW, "
       "CAP_NET_ADMIN), or root",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    if (c.asRoot && geteuid() != 0) continue;
    fs::remove(root_ / "home" / "Error.txt");
    // The capability case runs as nobody, without any capability.
    const bool dropped = c.cause.find("capabilities") != std::string::npos;
    if (dropped)
      for (const fs::path& p : {root_, root_ / "home", root_ / "config"})
        fs::permissions(p, fs::perms::all);
    const Outcome run =
        Tarnwatch(c.arguments, dropped ? "setpriv --reuid=65534 --regid=65534 --clear-groups "
                                         "--inh-caps=-all --bounding-set=-all "
                                       : "");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("error: Can't open the filter driver!\n" + c.cause + "\n"),
              std::string::npos)
        << run.err;
    std::vector<std::string> logged;
    std::istringstream log(ReadAll(root_ / "home" / "Error.txt"));
    for (std::string time, message; std::getline(log, time) && std::getline(log, message);)
      logged.push_back(message);
    EXPECT_EQ(logged,
              (std::vector<std::string>{"Can't open the filter driver!\r", c.cause + "\r"}));
  }
}

// A recording whose file cannot take what is written (a full disk; here a file size limit) is
// cut back to its last whole packet and the run fails, whether a full buffer or the last part
// written at the end is refused.
TEST_F(HeadlessTest, ARecordingThatCannotBeWrittenFailsTheRunAndStaysReadable) {
  const fs::path segments = root_ / "segments.pcap";
  WriteSegments(segments);
  struct Case {
    const char* name;
    std::string source;
    int limitBlocks;  // of 512 bytes
  };
  const Case cases[] = {
      {"a full buffer part way", "'" + segments.string() + "' --local 10.0.0.1", 100},
      {"the last part at the end", "'" + demo_ + "'", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(root_ / "home"))
      if (entry.path().extension() == ".cap") fs::remove(entry.path());
    // Only the recording meets the limit: the list goes to a device, stderr stays short.
    const Outcome run =
        Tarnwatch("--replay " + c.source + " --mode packet --record --export /dev/null",
                  "trap '' XFSZ; ulimit -f " + std::to_string(c.limitBlocks) + ";");
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("Can not write data to the captured file!"), std::string::npos)
        << run.err;
    std::vector<fs::path> captures;
    for (const auto& entry : fs::directory_iterator(root_ / "home"))
      if (entry.path().extension() == ".cap") captures.push_back(entry.path());
    ASSERT_EQ(captures.size(), 1u) << run.err;
    EXPECT_LE(fs::file_size(captures[0]), c.limitBlocks * 512u);
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* recorded = pcap_open_offline(captures[0].c_str(), error);
    ASSERT_NE(recorded, nullptr) << error;
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    int rc = 0;
    while ((rc = pcap_next_ex(recorded, &h, &data)) == 1) {
    }
    EXPECT_EQ(rc, PCAP_ERROR_BREAK) << "the file ends in a whole packet";
    pcap_close(recorded);
  }
}

// A capture is read twice (surveyed, then played): a named pipe used to hang for ever and a
// pipe on standard input to play as an empty, "truncated" file. Both are refused plainly.
TEST_F(HeadlessTest, ReplaySourcesThatCannotBeReadTwiceAreRefusedPlainly) {
  const fs::path fifo = root_ / "capture.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string before;
    std::string file;
  };
  const Case cases[] = {
      {"named pipe", "cat '" + demo_ + "' >'" + fifo.string() + "' & ", fifo.string()},
      {"pipe", "cat '" + demo_ + "' |", "/dev/stdin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = Tarnwatch("--replay '" + c.file + "' --export -", c.before + " timeout 20");
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("cannot read the capture file \"" + c.file + "\""), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("it is a pipe, not a file"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
  // Lets a writer still waiting on the named pipe end.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (reader >= 0) close(reader);
}

// What a rule file that cannot be used does in a run without windows: a bad firewall list
// names its reason, a bad recording list leaves no empty recording behind, and a rule file
// that is a folder or a pipe loads as the default and is named once on stderr and in
// Error.txt.
TEST_F(HeadlessTest, RuleFilesThatCannotBeUsedAreNamedAndLeaveNothingBehind) {
  const fs::path home = root_ / "home";
  auto captures = [&home] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(home)) n += entry.path().extension() == ".cap";
    return n;
  };
  auto reset = [&home] {
    for (const char* name : {"Block.rul", "Record.rul", "Monitor.rul", "Error.txt"}) {
      std::error_code ec;
      fs::remove_all(home / name, ec);
    }
  };

  reset();
  std::ofstream(home / "Block.rul", std::ios::binary) << "INCLUDED\r\nProtocol==NOPE\r\n";
  Outcome run = Tarnwatch("--replay '" + demo_ + "' --block --export /dev/null");
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_NE(run.err.find("tarnwatch: cannot block: the rules in \"" +
                         (home / "Block.rul").string() + "\" cannot be used"),
            std::string::npos)
      << run.err;

  reset();
  std::ofstream(home / "Record.rul", std::ios::binary) << "INCLUDED\r\nProtocol==NOPE\r\n";
  run = Tarnwatch("--replay '" + demo_ + "' --record --export /dev/null");
  EXPECT_NE(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("Can not set the recording rule!"), std::string::npos) << run.err;
  EXPECT_EQ(captures(), 0) << "an empty recording was left behind";

  struct Unreadable {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;
  };
  const Unreadable kinds[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "it is a folder"},
      {"named pipe", [](const fs::path& p) { mkfifo(p.c_str(), 0600); }, "it is a pipe"},
  };
  for (const Unreadable& kind : kinds) {
    SCOPED_TRACE(kind.name);
    reset();
    kind.make(home / "Block.rul");
    // The firewall list is read at Block and again by every reload; it is named once.
    run = Tarnwatch("--replay '" + demo_ + "' --block --mode packet --export -");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string said = "Can not read the rule file \"" + (home / "Block.rul").string() +
                             "\": " + kind.why + "; the default rules apply.";
    std::size_t count = 0;
    for (std::size_t at = run.err.find(said); at != std::string::npos;
         at = run.err.find(said, at + 1))
      ++count;
    EXPECT_EQ(count, 1u) << run.err;
    const std::string log = ReadAll(home / "Error.txt");
    EXPECT_NE(log.find("\r\n" + said + "\r\n"), std::string::npos) << log;
    // The default applies: every packet is blocked.
    EXPECT_EQ(run.out.find("Allowed"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Blocked"), std::string::npos) << run.out;
  }
}

}  // namespace
