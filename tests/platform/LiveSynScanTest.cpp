// The real program without windows, capturing live in a network namespace while a SYN scan
// from the other end of a veth pair makes every probe a conversation of its own: where tcpdump
// on the same interface loses nothing, the list must take every record (none passed over while
// the display thread was busy) and every probe must make its session, the evicted ones included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NetnsPair.h"
#include "support/Eventually.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::ReadAll;
using test::Spawn;
using test::WaitFor;

// The first number before `what` in `text`, or -1.
long long NumberBefore(const std::string& text, const std::string& what) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("([0-9]+) " + what))) return -1;
  return std::stoll(m[1]);
}

struct Scan {
  const char* name;
  long long probes;
  long long rate;  // probes a second; 0: as fast as one sender goes
};

void PrintTo(const Scan& scan, std::ostream* os) {
  *os << scan.name;
}

class LiveSynScanTest : public ::testing::TestWithParam<Scan> {
 protected:
  void SetUp() override {
    pair_ = std::make_unique<test::NetnsPair>("s");
    if (!pair_->Unavailable().empty()) GTEST_SKIP() << pair_->Unavailable();
    if (!test::RunQuiet("command -v tcpdump"))
      GTEST_SKIP() << "needs tcpdump (scripts/packages.txt)";
    char pattern[] = "/tmp/tw-syn-scan-XXXXXX";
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

  std::unique_ptr<test::NetnsPair> pair_;
  fs::path root_;
  pid_t program_ = -1;
  pid_t tcpdump_ = -1;
};

TEST_P(LiveSynScanTest, TheListTakesEveryProbeAndEachMakesItsSession) {
  const long long kProbes = GetParam().probes;
  const long long kRate = GetParam().rate;
  const std::string b = pair_->NameB();
  const fs::path dump = root_ / "dump.pcap";
  tcpdump_ = Spawn({"ip", "netns", "exec", b, "tcpdump", "-i", test::NetnsPair::kIfB, "-n", "-B",
                    "65536", "-w", dump.string(), "tcp"},
                   root_ / "tcpdump.out", root_ / "tcpdump.err");
  ASSERT_TRUE(test::Eventually([&] {
    return ReadAll(root_ / "tcpdump.err").find("listening on") != std::string::npos;
  })) << ReadAll(root_ / "tcpdump.err");

  const fs::path list = root_ / "list.txt";
  program_ = Spawn({"ip", "netns", "exec", b, "env", "TARNWATCH_HOME=" + (root_ / "home").string(),
                    "XDG_CONFIG_HOME=" + (root_ / "config").string(), TW_TARNWATCH_EXE,
                    "--headless", "--capture", test::NetnsPair::kIfB, "--seconds", "120",
                    "--record", "--export", list.string()},
                   root_ / "stdout", root_ / "stderr");
  // Capture starts right after the recording file is made.
  ASSERT_TRUE(test::Eventually([&] {
    for (const auto& entry : fs::directory_iterator(root_ / "home"))
      if (entry.path().extension() == ".cap") return true;
    return false;
  })) << ReadAll(root_ / "stderr");
  std::this_thread::sleep_for(300ms);

  const pid_t scan = Spawn({"ip", "netns", "exec", pair_->NameA(), TW_SYN_SCAN_EXE,
                            test::NetnsPair::kIfA, std::to_string(kProbes), std::to_string(kRate)},
                           root_ / "scan.out", root_ / "scan.err");
  ASSERT_EQ(WaitFor(scan), 0) << ReadAll(root_ / "scan.err");
  // Ended as a user ends it once the scan is through (a fixed run time could run out first on a
  // loaded machine), after tcpdump's ring has handed over its last block (once a second).
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(kill(program_, SIGTERM), 0);
  const int exitCode = WaitFor(program_);
  program_ = -1;
  kill(tcpdump_, SIGINT);
  ASSERT_EQ(WaitFor(tcpdump_), 0);
  tcpdump_ = -1;
  const std::string err = ReadAll(root_ / "stderr");
  ASSERT_EQ(exitCode, 128 + SIGTERM) << err;

  const std::string tcpdump = ReadAll(root_ / "tcpdump.err");
  if (NumberBefore(tcpdump, "packets captured") != kProbes ||
      NumberBefore(tcpdump, "packets dropped by kernel") != 0)
    GTEST_SKIP() << "tcpdump lost probes itself, so the machine could not carry the scan: "
                 << tcpdump;

  EXPECT_EQ(NumberBefore(err, "records and passed over"), kProbes) << err;
  EXPECT_EQ(NumberBefore(err, "while busy"), 0) << err;
  EXPECT_EQ(NumberBefore(err, "sessions were made"), kProbes) << err;
  // Nor did the device or a worker lose any (both would be counted here).
  EXPECT_EQ(ReadAll(root_ / "home" / "Error.txt").find("Live capture:"), std::string::npos)
      << ReadAll(root_ / "home" / "Error.txt");
  // The last probes are the lines, as many as are listed.
  std::istringstream lines(ReadAll(list));
  int rows = 0;
  for (std::string line; std::getline(lines, line);)
    rows += line.find("010.079.000.001:") != std::string::npos ? 1 : 0;
  EXPECT_EQ(rows, 200);
}

// Flat out, the display thread (a new session for each probe) is slower than the sender for a
// while: the capture then waits for the list while the kernel ring holds the probes.
// A sanitizer's build makes sessions some ten times slower: it scans at a tenth of the paced
// rate only.
#ifdef TW_SANITIZED_BUILD
INSTANTIATE_TEST_SUITE_P(Scans, LiveSynScanTest, ::testing::Values(Scan{"Paced", 2000, 1000}),
                         [](const ::testing::TestParamInfo<Scan>& param) {
                           return std::string(param.param.name);
                         });
#else
INSTANTIATE_TEST_SUITE_P(Scans, LiveSynScanTest,
                         ::testing::Values(Scan{"Paced", 10000, 10000}, Scan{"FlatOut", 100000, 0}),
                         [](const ::testing::TestParamInfo<Scan>& param) {
                           return std::string(param.param.name);
                         });
#endif

}  // namespace
}  // namespace tw
