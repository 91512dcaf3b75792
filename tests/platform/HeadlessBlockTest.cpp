// The real program without windows, capturing live with --block in a network namespace: the
// kernel drops what the firewall rules select, both ways, the packet list marks exactly those
// packets blocked, and the rules are gone once the program has ended. Run as root, and as an
// ordinary user on a copy of the program that the install tool has given its capabilities.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

constexpr std::uint16_t kBlockedPort = 5555;
constexpr std::uint16_t kAllowedPort = 5556;

using test::Drain;
using test::Send;
using test::UdpSocket;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HeadlessProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = std::make_unique<test::NetnsPair>("h");
    if (!pair_->Unavailable().empty()) GTEST_SKIP() << pair_->Unavailable();
    const std::string a = "ip -n " + pair_->NameA() + ' ';
    const std::string b = "ip -n " + pair_->NameB() + ' ';
    ASSERT_TRUE(test::RunQuiet(a + "addr add 10.78.0.1/24 dev " + test::NetnsPair::kIfA));
    ASSERT_TRUE(test::RunQuiet(b + "addr add 10.78.0.2/24 dev " + test::NetnsPair::kIfB));
    char pattern[] = "/tmp/tw-headless-block-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "config");
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pair_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // Puts a copy of the program, the install tool's INF and its data folder where the user can
  // reach them, and has the install tool grant the program its capabilities in namespace A.
  // Empty when that worked, else why not.
  std::string InstallForUser() {
    const fs::path folder = root_ / "bin";
    fs::create_directories(folder);
    fs::copy_file(TW_TARNWATCH_EXE, folder / "tarnwatch");
    fs::copy_file(TW_SHIPPED_INF, folder / "netsf.inf");
    chmod(root_.c_str(), 0755);
    chmod(folder.c_str(), 0755);
    for (const char* writable : {"", "home", "config"})
      if (chown((root_ / writable).c_str(), kUser, kUser) != 0) return "cannot chown the folders";
    pair_->EnterA();
    const pid_t child = fork();
    if (child == 0) {
      const int quiet = open("/dev/null", O_WRONLY);
      if (chdir(folder.c_str()) != 0 || quiet < 0 || dup2(quiet, 1) < 0) _exit(120);
      execl(TW_INSTALL_TOOL, "install", "a", nullptr);
      _exit(121);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 95) return "the file system under /tmp cannot hold file capabilities";
    if (code != 0) return "install a exited with " + std::to_string(code);
    program_ = folder / "tarnwatch";
    return {};
  }

  // Starts the program in namespace A (it inherits this thread's namespace), as the user when
  // the capabilities are installed, else as root; without windows unless `window`.
  void Start(const std::vector<std::string>& arguments, bool window = false) {
    pair_->EnterA();
    std::vector<std::string> args = {program_.string()};
    if (!window) args.push_back("--headless");
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {
        "TARNWATCH_HOME=" + (root_ / "home").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(), "HOME=" + (root_ / "home").string(),
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "QT_QPA_PLATFORM=offscreen"};
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const int out =
        open((root_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err =
        open((root_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_TRUE(out >= 0 && err >= 0);
    const bool asUser = program_ != TW_TARNWATCH_EXE;
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // Only calls that are safe after fork in a threaded program.
      if (dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(120);
      if (asUser && (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0))
        _exit(121);
      execve(argv[0], argv.data(), envp.data());
      _exit(122);
    }
    close(out);
    close(err);
  }

  // The effective user and capabilities of the running program, from /proc.
  std::string Credentials() {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string uid, caps;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Uid:")) uid = line;
      if (line.starts_with("CapEff:")) caps = line;
    }
    return uid + " / " + caps;
  }

  // The exit code once the program has ended by itself.
  int Wait() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool Exited() {
    if (pid_ <= 0) return true;
    const pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r != pid_) return false;
    pid_ = -1;
    return true;
  }

  // What nftables holds in namespace A.
  bool TableHas(const std::string& text) { return RulesetHas(text); }
  bool RulesetHas(const std::string& text) {
    return test::RunQuiet("ip netns exec " + pair_->NameA() +
                          " nft list ruleset 2>/dev/null | grep -q '" + text + "'");
  }

  static constexpr uid_t kUser = 65534;  // nobody
  std::unique_ptr<test::NetnsPair> pair_;
  fs::path root_;
  fs::path program_ = TW_TARNWATCH_EXE;
  pid_t pid_ = -1;
  int status_ = 0;  // the wait status once Exited
};

class HeadlessBlockTest : public HeadlessProgramTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeadlessBlockTest, BlockDropsTheSelectedTrafficBothWaysAndMarksItUntilTheProgramEnds) {
  const bool asUser = GetParam();
  if (asUser) {
    const std::string why = InstallForUser();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  std::ofstream(root_ / "home" / "Block.rul", std::ios::binary)
      << "INCLUDED\r\nProtocol==UDP and LocalPort==" << kBlockedPort
      << "\r\nProtocol==UDP and RemotePort==" << kBlockedPort << "\r\n";

  // Sockets in both namespaces: A (the monitored machine) and B (its peer).
  pair_->EnterA();
  const int aBlocked = UdpSocket("10.78.0.1", kBlockedPort);
  const int aAllowed = UdpSocket("10.78.0.1", kAllowedPort);
  const int aSend = UdpSocket("10.78.0.1", 40000);
  pair_->EnterB();
  const int bBlocked = UdpSocket("10.78.0.2", kBlockedPort);
  const int bAllowed = UdpSocket("10.78.0.2", kAllowedPort);
  const int bSend = UdpSocket("10.78.0.2", 40001);
  ASSERT_TRUE(aBlocked >= 0 && aAllowed >= 0 && aSend >= 0 && bBlocked >= 0 && bAllowed >= 0 &&
              bSend >= 0);

  Start({"--capture", test::NetnsPair::kIfA, "--seconds", "5", "--block", "--mode", "packet",
         "--export", (root_ / "list.txt").string()});
  pair_->EnterA();
  // Blocking is set before capture starts; wait for the rules, not for a time.
  ASSERT_TRUE(test::Eventually([&] { return TableHas("drop") || Exited(); }, 10000))
      << ReadAll(root_ / "stderr");
  ASSERT_GT(pid_, 0) << "ended early: " << ReadAll(root_ / "stderr");
  // Not root: capture and blocking come from CAP_NET_RAW and CAP_NET_ADMIN alone.
  if (asUser) {
    EXPECT_EQ(Credentials(), "Uid:\t65534\t65534\t65534\t65534 / CapEff:\t0000000000003000");
  }

  // Probes both ways, well within the capture time: blocking ends with it. (A socket stays in
  // the namespace it was made in.) Rounds further apart than the packet list's burst window, so
  // that each round is listed whole: closer rounds make one long burst, of which only the first
  // few packets are listed, and whether a drop reported through NFLOG is among them is luck.
  for (int i = 0; i < 12 && !Exited(); ++i) {
    Send(bSend, "10.78.0.1", kBlockedPort);
    Send(bSend, "10.78.0.1", kAllowedPort);
    Send(aSend, "10.78.0.2", kBlockedPort);
    Send(aSend, "10.78.0.2", kAllowedPort);
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_GT(pid_, 0) << "ended while the probes were sent: " << ReadAll(root_ / "stderr");
  ASSERT_EQ(Wait(), 0) << ReadAll(root_ / "stderr");

  // The kernel let through only the allowed port, both ways.
  EXPECT_EQ(Drain(aBlocked), 0);
  EXPECT_EQ(Drain(bBlocked), 0);
  EXPECT_GT(Drain(aAllowed), 0);
  EXPECT_GT(Drain(bAllowed), 0);

  // The list marks the blocked port's packets "Blocked" and the others "Allowed", both ways.
  std::istringstream list(ReadAll(root_ / "list.txt"));
  int blockedIn = 0, blockedOut = 0, allowed = 0;
  for (std::string line; std::getline(list, line);) {
    const bool toBlocked = line.find(":" + std::to_string(kBlockedPort)) != std::string::npos;
    const bool toAllowed = line.find(":" + std::to_string(kAllowedPort)) != std::string::npos;
    if (!toBlocked && !toAllowed) continue;
    SCOPED_TRACE(line);
    if (toBlocked) {
      EXPECT_NE(line.find("Blocked"), std::string::npos);
      (line.find("Incoming") != std::string::npos ? blockedIn : blockedOut)++;
    } else {
      EXPECT_NE(line.find("Allowed"), std::string::npos);
      ++allowed;
    }
  }
  EXPECT_GT(blockedIn, 0);
  EXPECT_GT(blockedOut, 0) << "outgoing drops come back through NFLOG";
  EXPECT_GT(allowed, 0);

  // Blocking stopped with the program: the rules and the program's table are gone; the table
  // the install tool made stays.
  EXPECT_FALSE(TableHas("drop"));
  EXPECT_FALSE(TableHas("kv_nfilter_"));
  EXPECT_EQ(TableHas("table netdev kv_nfilter {"), asUser);
  for (int fd : {aBlocked, aAllowed, aSend, bBlocked, bAllowed, bSend}) close(fd);
}

INSTANTIATE_TEST_SUITE_P(AsRootAndAsUser, HeadlessBlockTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "UserWithInstalledCapabilities" : "Root";
                         });

// The usual ways a program is ended while it blocks and records: every one but SIGKILL shuts it
// down as the Shutdown command does (the list written, the recording closed, exit status 128 +
// the signal); every one, SIGKILL included, takes the blocking rules away with the program and
// leaves the installed table as it was. The window ends the same way (a log-out sends it
// SIGTERM or SIGHUP) with exit status 0.
struct Ending {
  int signal;
  bool window;
};
void PrintTo(const Ending& e, std::ostream* os) {
  *os << (e.window ? "window, " : "headless, ") << strsignal(e.signal);
}

class HeadlessEndingTest : public HeadlessProgramTest,
                           public ::testing::WithParamInterface<Ending> {};

TEST_P(HeadlessEndingTest, EveryEndingTakesTheRulesAwayAndOrdinaryOnesCleanUp) {
  const auto [signal, window] = GetParam();
  std::ofstream(root_ / "home" / "Block.rul", std::ios::binary)
      << "INCLUDED\r\nProtocol==UDP and LocalPort==" << kBlockedPort << "\r\n";
  pair_->EnterA();
  ASSERT_TRUE(
      test::RunQuiet("nft 'add table netdev kv_nfilter { comment \"tarnwatch filter, "
                     "installed\"; }'"));
  const fs::path list = root_ / "list.txt";
  if (window) {
    Start({"--capture", test::NetnsPair::kIfA}, true);
    // The window is up once its capture socket is open.
    ASSERT_TRUE(test::Eventually(
        [&] {
          return Exited() || test::RunQuiet("ls -l /proc/" + std::to_string(pid_) +
                                            "/fd 2>/dev/null | grep -q socket");
        },
        10000));
    std::this_thread::sleep_for(500ms);
  } else {
    Start({"--capture", test::NetnsPair::kIfA, "--seconds", "60", "--block", "--record", "--mode",
           "packet", "--export", list.string()});
    ASSERT_TRUE(test::Eventually([&] { return TableHas("drop") || Exited(); }, 10000))
        << ReadAll(root_ / "stderr");
    // The recording runs once the capture has started.
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_GT(pid_, 0) << "ended early: " << ReadAll(root_ / "stderr");

  ASSERT_EQ(kill(pid_, signal), 0);
  ASSERT_TRUE(test::Eventually([&] { return Exited(); }, 10000)) << "still running";
  const std::string err = ReadAll(root_ / "stderr");
  if (signal == SIGKILL) {
    EXPECT_TRUE(WIFSIGNALED(status_));
  } else if (window) {
    ASSERT_TRUE(WIFEXITED(status_)) << "killed by signal " << WTERMSIG(status_) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(status_), 0) << err;
  } else {
    ASSERT_TRUE(WIFEXITED(status_)) << "killed by signal " << WTERMSIG(status_) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(status_), 128 + signal) << err;
    EXPECT_NE(ReadAll(list).find("Protocol"), std::string::npos) << "no list written: " << err;
    // The recording was stopped, not cut off: its name is said, and it holds at least its header.
    const std::size_t at = err.find("recorded to ");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string recorded = err.substr(at + 12, err.find('\n', at) - at - 12);
    EXPECT_GE(fs::file_size(recorded), 24u) << recorded;
  }
  EXPECT_FALSE(TableHas("drop")) << err;
  EXPECT_FALSE(TableHas("kv_nfilter_")) << err;
  EXPECT_TRUE(TableHas("tarnwatch filter, installed"));
}

INSTANTIATE_TEST_SUITE_P(Signals, HeadlessEndingTest,
                         ::testing::Values(Ending{SIGTERM, false}, Ending{SIGHUP, false},
                                           Ending{SIGINT, false}, Ending{SIGKILL, false},
                                           Ending{SIGTERM, true}, Ending{SIGHUP, true}),
                         [](const ::testing::TestParamInfo<Ending>& param) {
                           const char* name = param.param.signal == SIGTERM  ? "Term"
                                              : param.param.signal == SIGHUP ? "Hup"
                                              : param.param.signal == SIGINT ? "Int"
                                                                             : "Kill";
                           return std::string(param.param.window ? "Window" : "Headless") + name;
                         });

}  // namespace
}  // namespace tw
