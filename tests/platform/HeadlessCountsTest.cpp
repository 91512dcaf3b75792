// The real program without windows, capturing live in a network namespace while tens of
// megabytes go over TCP across a veth pair whose offloads hand the packet socket super-frames
// of up to 64 KiB: its session quantities and its recording's original lengths must add up to
// what tcpdump, capturing on the same interface at the same time, says went over the wire.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "NetnsPair.h"
#include "support/Eventually.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 5601;
constexpr std::size_t kUpload = 24u << 20;
constexpr std::size_t kDownload = 8u << 20;

using test::ReadAll;
using test::Spawn;
using test::WaitFor;

// Frame lengths of the file's TCP frames on kPort by direction (from 10.78.0.1: outgoing),
// the way the file states them (original lengths), and how many records it had. Each frame
// by its direction, sequence and acknowledgement numbers and flags, with its length.
using FrameKey = std::tuple<bool, std::uint32_t, std::uint32_t, unsigned>;
struct WireSums {
  std::uint64_t out = 0, in = 0, frames = 0, cut = 0;
  std::map<FrameKey, std::multiset<std::uint32_t>> lengths;
  std::string error;
};

std::uint32_t Big32(const u_char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

WireSums SumFile(const fs::path& path) {
  WireSums sums;
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), error);
  if (p == nullptr) {
    sums.error = error;
    return sums;
  }
  pcap_pkthdr* h = nullptr;
  const u_char* d = nullptr;
  int rc;
  while ((rc = pcap_next_ex(p, &h, &d)) == 1) {
    ++sums.frames;
    if (h->caplen < 38 || d[12] != 0x08 || d[13] != 0x00 || d[23] != 6) continue;
    const std::size_t ihl = (d[14] & 0x0Fu) * 4u;
    if (h->caplen < 14 + ihl + 14) continue;
    const unsigned sport = (d[14 + ihl] << 8) | d[15 + ihl];
    const unsigned dport = (d[16 + ihl] << 8) | d[17 + ihl];
    if (sport != kPort && dport != kPort) continue;
    const bool out = d[26] == 10 && d[27] == 78 && d[28] == 0 && d[29] == 1;
    (out ? sums.out : sums.in) += h->len;
    const u_char* tcp = d + 14 + ihl;
    sums.lengths[{out, Big32(tcp + 4), Big32(tcp + 8), tcp[13]}].insert(h->len);
    if (h->len > h->caplen) ++sums.cut;
  }
  if (rc != PCAP_ERROR_BREAK) sums.error = pcap_geterr(p);
  pcap_close(p);
  return sums;
}

// The sent and received quantities of the export's line for the transfer.
bool SessionQuantities(const std::string& list, std::uint64_t& sent, std::uint64_t& received) {
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("010.078.000.002:" + std::to_string(kPort)) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string number, time;
    return static_cast<bool>(fields >> number >> time >> sent >> received);
  }
  return false;
}

class HeadlessCountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = std::make_unique<test::NetnsPair>("c");
    if (!pair_->Unavailable().empty()) GTEST_SKIP() << pair_->Unavailable();
    if (!test::RunQuiet("(command -v tcpdump && command -v ethtool && command -v tshark)"))
      GTEST_SKIP() << "needs tcpdump, ethtool and tshark (scripts/packages.txt)";
    const std::string a = "ip -n " + pair_->NameA() + ' ';
    const std::string b = "ip -n " + pair_->NameB() + ' ';
    ASSERT_TRUE(test::RunQuiet(a + "addr add 10.78.0.1/24 dev " + test::NetnsPair::kIfA));
    ASSERT_TRUE(test::RunQuiet(b + "addr add 10.78.0.2/24 dev " + test::NetnsPair::kIfB));
    char pattern[] = "/tmp/tw-headless-counts-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "config");
  }
  void TearDown() override {
    for (pid_t pid : {program_, tcpdump_}) {
      if (pid <= 0) continue;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pair_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // "on" when every offload named is on for the interface in namespace `ns`.
  bool OffloadsOn(const std::string& ns, const std::string& iface) {
    return test::RunQuiet("ip netns exec " + ns + " ethtool -k " + iface +
                          " | grep -E '^(tcp-segmentation-offload|generic-segmentation-offload|"
                          "generic-receive-offload): on' | wc -l | grep -qx 3");
  }

  std::unique_ptr<test::NetnsPair> pair_;
  fs::path root_;
  pid_t program_ = -1;
  pid_t tcpdump_ = -1;
};

TEST_F(HeadlessCountsTest, SessionQuantitiesAndRecordingCountWhatWentOverTheWire) {
  // GRO on both ends, so that incoming frames arrive merged as well.
  for (const auto& [ns, iface] : {std::pair{pair_->NameA(), test::NetnsPair::kIfA},
                                  std::pair{pair_->NameB(), test::NetnsPair::kIfB}}) {
    (void)test::RunQuiet("ip netns exec " + ns + " ethtool -K " + iface + " tso on gso on gro on");
    ASSERT_TRUE(OffloadsOn(ns, iface)) << "offloads stay off on " << iface;
  }
  std::ofstream(root_ / "home" / "Record.rul", std::ios::binary)
      << "INCLUDED\r\nProtocol==TCP and Direction==Both\r\n";

  // Cut to 200 bytes, as it keeps up with the transfer then; the file still states lengths.
  const fs::path dump = root_ / "dump.pcap";
  tcpdump_ = Spawn({"ip", "netns", "exec", pair_->NameA(), "tcpdump", "-i", test::NetnsPair::kIfA,
                    "-B", "16384", "-s", "200", "-U", "-w", dump.string(), "tcp"},
                   root_ / "tcpdump.out", root_ / "tcpdump.err");
  ASSERT_TRUE(test::Eventually([&] {
    return ReadAll(root_ / "tcpdump.err").find("listening on") != std::string::npos;
  })) << ReadAll(root_ / "tcpdump.err");

  const fs::path list = root_ / "list.txt";
  program_ = Spawn(
      {"ip", "netns", "exec", pair_->NameA(), "env", "TARNWATCH_HOME=" + (root_ / "home").string(),
       "XDG_CONFIG_HOME=" + (root_ / "config").string(), TW_TARNWATCH_EXE, "--headless",
       "--capture", test::NetnsPair::kIfA, "--seconds", "120", "--record", "--export",
       list.string()},
      root_ / "stdout", root_ / "stderr");
  // Capture starts right after the recording file is made.
  auto recording = [&] {
    for (const auto& entry : fs::directory_iterator(root_ / "home"))
      if (entry.path().extension() == ".cap") return entry.path();
    return fs::path();
  };
  ASSERT_TRUE(test::Eventually([&] { return !recording().empty(); })) << ReadAll(root_ / "stderr");
  std::this_thread::sleep_for(300ms);

  // The transfer: A sends kUpload bytes, B answers with kDownload once it has them all.
  pair_->EnterB();
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  inet_pton(AF_INET, "10.78.0.2", &address.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  pair_->EnterA();
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  pair_->EnterHome();
  std::size_t uploaded = 0, downloaded = 0;
  std::thread server([&] {
    const int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    std::vector<char> buffer(1 << 16);
    for (ssize_t n; (n = read(conn, buffer.data(), buffer.size())) > 0;)
      uploaded += static_cast<std::size_t>(n);
    for (std::size_t sent = 0; sent < kDownload;) {
      const ssize_t n = write(conn, buffer.data(), std::min(buffer.size(), kDownload - sent));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    close(conn);
  });
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::vector<char> buffer(1 << 16, 'x');
  for (std::size_t sent = 0; sent < kUpload;) {
    const ssize_t n = write(client, buffer.data(), std::min(buffer.size(), kUpload - sent));
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  shutdown(client, SHUT_WR);
  for (ssize_t n; (n = read(client, buffer.data(), buffer.size())) > 0;)
    downloaded += static_cast<std::size_t>(n);
  server.join();
  close(client);
  close(listener);
  ASSERT_EQ(uploaded, kUpload);
  ASSERT_EQ(downloaded, kDownload);

  // Ended as a user ends it once the transfer is over (a fixed run time ran out before the
  // transfer did on a loaded machine), after tcpdump's ring has handed over its last block
  // (it does so at least once a second) and the program has taken the frames on their way.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(kill(program_, SIGTERM), 0);
  const int exitCode = WaitFor(program_);
  program_ = -1;
  ASSERT_EQ(exitCode, 128 + SIGTERM) << ReadAll(root_ / "stderr");
  std::this_thread::sleep_for(200ms);
  kill(tcpdump_, SIGINT);
  ASSERT_EQ(WaitFor(tcpdump_), 0) << ReadAll(root_ / "tcpdump.err");
  tcpdump_ = -1;
  ASSERT_NE(ReadAll(root_ / "tcpdump.err").find("\n0 packets dropped by kernel"), std::string::npos)
      << ReadAll(root_ / "tcpdump.err");
  // Anything the program lost it writes to Error.txt.
  ASSERT_FALSE(fs::exists(root_ / "home" / "Error.txt")) << ReadAll(root_ / "home" / "Error.txt");

  const WireSums wire = SumFile(dump);
  ASSERT_TRUE(wire.error.empty()) << wire.error;
  // The offloads were at work: tcpdump saw far fewer frames than 1448-byte segments.
  ASSERT_LT(wire.frames, kUpload / 1448 / 4) << "no super-frames: offloads are not in force";
  ASSERT_GE(wire.out, kUpload);
  ASSERT_GE(wire.in, kDownload);

  std::uint64_t sent = 0, received = 0;
  ASSERT_TRUE(SessionQuantities(ReadAll(list), sent, received)) << ReadAll(list);
  EXPECT_EQ(sent, wire.out);
  EXPECT_EQ(received, wire.in);

  // The recording keeps cut frames and states their whole lengths; tshark reads it to the end.
  // Each frame it has states the length tcpdump gives that frame; it may lack a few, since a
  // live batch that finds the recording busy is not recorded.
  const WireSums recorded = SumFile(recording());
  ASSERT_TRUE(recorded.error.empty()) << recorded.error;
  std::uint64_t lacked = 0;
  for (const auto& [key, seen] : wire.lengths) {
    std::multiset<std::uint32_t> missing = seen;
    if (const auto it = recorded.lengths.find(key); it != recorded.lengths.end()) {
      for (std::uint32_t length : it->second) {
        const auto match = missing.find(length);
        ASSERT_NE(match, missing.end()) << "a recorded length tcpdump does not give the frame";
        missing.erase(match);
      }
    }
    lacked += missing.size();
  }
  for (const auto& [key, seen] : recorded.lengths)
    ASSERT_TRUE(wire.lengths.contains(key)) << "a recorded frame tcpdump did not see";
  EXPECT_LT(lacked, wire.lengths.size() / 20) << "the recording lacks too many frames";
  EXPECT_GT(recorded.cut, 0u);
  EXPECT_TRUE(test::RunQuiet("tshark -r '" + recording().string() + "' -q 2>" +
                             (root_ / "tshark.err").string()))
      << ReadAll(root_ / "tshark.err");
  EXPECT_EQ(ReadAll(root_ / "tshark.err"), "");
}

}  // namespace
}  // namespace tw
