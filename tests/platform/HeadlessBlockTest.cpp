// The real program without windows, capturing live with --block in a network namespace: the
// kernel drops what the firewall rules select, both ways, the packet list marks exactly those
// packets blocked, and the rules are gone once the program has ended. Run as root, and as an
// ordinary user in the capture group on a copy of the programs that the install tool has set
// up: the capture helper then holds the two capabilities, the monitor none.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    fs::copy_file(TW_CAPTURE_HELPER, folder / "tarnwatch-capture");
    fs::copy_file(TW_SHIPPED_INF, folder / "netsf.inf");
    // The tool makes the capture group where it is missing: in a copy of /etc, not this machine's.
    const fs::path etc = root_ / "etc";
    if (!test::RunQuiet("cp -a /etc " + etc.string() + " && sed -i '/^tarnwatch:/d' " +
                        etc.string() + "/group " + etc.string() + "/gshadow"))
      return "cannot copy /etc";
    chmod(root_.c_str(), 0755);
    chmod(folder.c_str(), 0755);
    for (const char* writable : {"", "home", "config"})
      if (chown((root_ / writable).c_str(), kUser, kUser) != 0) return "cannot chown the folders";
    pair_->EnterA();
    const pid_t child = fork();
    if (child == 0) {
      const int quiet = open("/dev/null", O_WRONLY);
      if (chdir(folder.c_str()) != 0 || quiet < 0 || dup2(quiet, 1) < 0) _exit(120);
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
        _exit(122);
      execl(TW_INSTALL_TOOL, "install", "a", nullptr);
      _exit(121);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 95) return "the file system under /tmp cannot hold file capabilities";
    if (code != 0) return "install a exited with " + std::to_string(code);
    std::ifstream groups(etc / "group");
    for (std::string line; std::getline(groups, line);) {
      if (line.starts_with("tarnwatch:x:"))
        captureGroup_ = static_cast<gid_t>(std::stoul(line.substr(12)));
    }
    if (captureGroup_ == 0) return "install a made no capture group";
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
      if (asUser && (setgroups(1, &captureGroup_) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0))
        _exit(121);
      execve(argv[0], argv.data(), envp.data());
      _exit(122);
    }
    close(out);
    close(err);
  }

  // The capture helper the program started, -1 when there is none.
  pid_t HelperPid() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream status(entry.path() / "status");
      std::string name, parent;
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Name:")) name = line;
        if (line.starts_with("PPid:")) parent = line;
      }
      if (name == "Name:\ttarnwatch-captu" && parent == "PPid:\t" + std::to_string(pid_))
        return std::stoi(entry.path().filename().string());
    }
    return -1;
  }

  // The effective user and capabilities of the running program (or another process), from /proc.
  std::string Credentials(pid_t pid = -1) {
    std::ifstream status("/proc/" + std::to_string(pid < 0 ? pid_ : pid) + "/status");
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
  gid_t captureGroup_ = 0;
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
  // Not root: capture and blocking come from CAP_NET_RAW and CAP_NET_ADMIN alone, which the
  // capture helper holds and the monitor does not.
  if (asUser) {
    EXPECT_EQ(Credentials(), "Uid:\t65534\t65534\t65534\t65534 / CapEff:\t0000000000000000");
    EXPECT_EQ(Credentials(HelperPid()),
              "Uid:\t65534\t65534\t65534\t65534 / CapEff:\t0000000000003000");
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
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  ASSERT_EQ(Wait(), 128 + SIGTERM) << ReadAll(root_ / "stderr");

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

// A new user's case over IPv6: Block.rul "INCLUDED / Protocol==TCP and RemotePort==5001" with
// blocking on. TCP to B's port 5001 and from B's port 5001 is dropped, other ports pass, and the
// packet list marks exactly those packets "Blocked", with their IPv6 addresses, both ways.
TEST_F(HeadlessProgramTest, Ipv6ToTheBlockedPortIsDroppedBothWaysAndListedWithItsAddresses) {
  const std::string a = "ip -n " + pair_->NameA() + ' ';
  const std::string b = "ip -n " + pair_->NameB() + ' ';
  ASSERT_TRUE(
      test::RunQuiet("ip netns exec " + pair_->NameA() + " sysctl -qw net.ipv6.conf." +
                     test::NetnsPair::kIfA + ".disable_ipv6=0") &&
      test::RunQuiet("ip netns exec " + pair_->NameB() + " sysctl -qw net.ipv6.conf." +
                     test::NetnsPair::kIfB + ".disable_ipv6=0") &&
      test::RunQuiet(a + "addr add fd00:78::1/64 dev " + test::NetnsPair::kIfA + " nodad") &&
      test::RunQuiet(b + "addr add fd00:78::2/64 dev " + test::NetnsPair::kIfB + " nodad"));
  std::ofstream(root_ / "home" / "Block.rul", std::ios::binary)
      << "INCLUDED\r\nProtocol==TCP and RemotePort==5001\r\n";
  // Only TCP is listed: the link's own IPv6 chatter (listener reports, solicitations for the new
  // addresses) comes when it will, and a burst of it beside an attempt would have the list skip
  // the attempt's packets.
  std::ofstream(root_ / "home" / "Display.rul", std::ios::binary)
      << "INCLUDED\r\nProtocol==TCP\r\n";

  pair_->EnterB();
  int blockedB = test::TcpListener(AF_INET6, "fd00:78::2", 5001);
  const int openB = test::TcpListener(AF_INET6, "fd00:78::2", 5002);
  pair_->EnterA();
  const int openA = test::TcpListener(AF_INET6, "fd00:78::1", 5002);
  ASSERT_TRUE(blockedB >= 0 && openB >= 0 && openA >= 0);

  Start({"--capture", test::NetnsPair::kIfA, "--seconds", "30", "--block", "--mode", "packet",
         "--export", (root_ / "list.txt").string()});
  pair_->EnterA();
  ASSERT_TRUE(test::Eventually([&] { return TableHas("drop") || Exited(); }, 10000))
      << ReadAll(root_ / "stderr");
  ASSERT_GT(pid_, 0) << "ended early: " << ReadAll(root_ / "stderr");

  // Apart by more than the packet list's burst window, so that each attempt is listed whole.
  const auto attempt = [&](const char* from, std::uint16_t localPort, const char* to,
                           std::uint16_t port, int ms) {
    const bool made = test::TcpConnects(AF_INET6, from, localPort, to, port, ms);
    std::this_thread::sleep_for(150ms);
    return made;
  };
  EXPECT_TRUE(attempt("fd00:78::1", 0, "fd00:78::2", 5002, 2000)) << "A to B:5002";
  EXPECT_FALSE(attempt("fd00:78::1", 0, "fd00:78::2", 5001, 700)) << "A to B:5001";
  close(blockedB);  // B's port 5001 is the client's now
  blockedB = -1;
  pair_->EnterB();
  EXPECT_TRUE(attempt("fd00:78::2", 5003, "fd00:78::1", 5002, 2000)) << "B:5003 to A";
  EXPECT_FALSE(attempt("fd00:78::2", 5001, "fd00:78::1", 5002, 700)) << "B:5001 to A";
  pair_->EnterA();
  ASSERT_GT(pid_, 0) << "ended while the connections were tried: " << ReadAll(root_ / "stderr");
  // The ring's batch is handed over after at most its block timeout.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  ASSERT_EQ(Wait(), 128 + SIGTERM) << ReadAll(root_ / "stderr");

  std::istringstream list(ReadAll(root_ / "list.txt"));
  int blockedIn = 0, blockedOut = 0, allowed = 0;
  for (std::string line; std::getline(list, line);) {
    if (line.find(" TCP ") == std::string::npos) continue;
    SCOPED_TRACE(line);
    EXPECT_NE(line.find("[fd00:78::1]:"), std::string::npos);
    EXPECT_NE(line.find("[fd00:78::2]:"), std::string::npos);
    if (line.find("[fd00:78::2]:5001") != std::string::npos) {
      EXPECT_NE(line.find("Blocked"), std::string::npos);
      (line.find("Incoming") != std::string::npos ? blockedIn : blockedOut)++;
    } else {
      EXPECT_NE(line.find("Allowed"), std::string::npos);
      ++allowed;
    }
  }
  EXPECT_GT(blockedIn, 0) << ReadAll(root_ / "list.txt");
  EXPECT_GT(blockedOut, 0) << "outgoing drops come back through NFLOG";
  EXPECT_GT(allowed, 0);
  EXPECT_FALSE(TableHas("drop"));
  for (int fd : {openA, openB}) close(fd);
}

// A tun device in the calling thread's namespace, non-blocking, removed when closed.
int OpenTun(const char* name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (fd >= 0 && ioctl(fd, TUNSETIFF, &request) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A UDP datagram from 10.89.0.2 to 10.89.0.1:port as the far end of a tunnel sends it.
std::vector<std::uint8_t> TunnelledUdp(std::uint16_t port) {
  std::vector<std::uint8_t> p = {0x45,
                                 0,
                                 0,
                                 33,
                                 0,
                                 1,
                                 0,
                                 0,
                                 64,
                                 17,
                                 0,
                                 0,
                                 10,
                                 89,
                                 0,
                                 2,
                                 10,
                                 89,
                                 0,
                                 1,
                                 0x9c,
                                 0x41,
                                 static_cast<std::uint8_t>(port >> 8),
                                 static_cast<std::uint8_t>(port & 0xFF),
                                 0,
                                 13,
                                 0,
                                 0};
  for (char c : std::string("probe")) p.push_back(static_cast<std::uint8_t>(c));
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum & 0xFF);
  return p;
}

// The UDP destination ports of the IPv4 packets the kernel sent into the tunnel.
std::vector<std::uint16_t> PortsSentInto(int tun) {
  std::vector<std::uint16_t> ports;
  std::uint8_t packet[2048];
  for (ssize_t n; (n = read(tun, packet, sizeof packet)) > 0;) {
    if (n >= 28 && (packet[0] >> 4) == 4 && packet[9] == 17)
      ports.push_back(static_cast<std::uint16_t>((packet[22] << 8) | packet[23]));
  }
  return ports;
}

using HeadlessLinksTest = HeadlessBlockTest;

// Without --capture the program follows the interfaces: a veth pair and a tun device that come
// up after it started are captured and blocked, and when the veth goes the program carries on,
// blocking on the others, with nothing reported lost.
TEST_F(HeadlessLinksTest, InterfacesThatComeUpLaterAreCapturedAndBlockedAndOnesThatGoAreDropped) {
  std::ofstream(root_ / "home" / "Block.rul", std::ios::binary)
      << "INCLUDED\r\nProtocol==UDP and LocalPort==" << kBlockedPort
      << "\r\nProtocol==UDP and RemotePort==" << kBlockedPort << "\r\n";
  // Ended by a signal once the probes are done: a fixed run time ran out on a loaded machine.
  Start({"--seconds", "120", "--block", "--mode", "packet", "--export",
         (root_ / "list.txt").string()});
  pair_->EnterA();
  ASSERT_TRUE(test::Eventually([&] { return TableHas("drop") || Exited(); }, 10000))
      << ReadAll(root_ / "stderr");
  ASSERT_GT(pid_, 0) << "ended early: " << ReadAll(root_ / "stderr");

  // A second veth pair and a tun device, made and brought up now.
  const std::string a = "ip -n " + pair_->NameA() + ' ';
  const std::string b = "ip -n " + pair_->NameB() + ' ';
  ASSERT_TRUE(test::RunQuiet(a + "link add tw2 type veth peer name tw3 netns " + pair_->NameB()));
  ASSERT_TRUE(test::RunQuiet(a + "addr add 10.79.0.1/24 dev tw2"));
  ASSERT_TRUE(test::RunQuiet(b + "addr add 10.79.0.2/24 dev tw3"));
  ASSERT_TRUE(test::RunQuiet(a + "link set tw2 up") && test::RunQuiet(b + "link set tw3 up"));
  pair_->EnterA();
  const int tun = OpenTun("twtun0");
  if (tun < 0) GTEST_SKIP() << "no tun device here (/dev/net/tun)";
  ASSERT_TRUE(test::RunQuiet(a + "addr add 10.89.0.1/24 dev twtun0"));
  ASSERT_TRUE(test::RunQuiet(a + "link set twtun0 up"));
  ASSERT_TRUE(test::Eventually([&] { return TableHas("tw2") && TableHas("twtun0"); }, 5000))
      << ReadAll(root_ / "stderr");

  pair_->EnterA();
  const int aBlocked = UdpSocket("0.0.0.0", kBlockedPort);
  const int aAllowed = UdpSocket("0.0.0.0", kAllowedPort);
  const int aSend = UdpSocket("0.0.0.0", 40000);
  pair_->EnterB();
  const int bBlocked = UdpSocket("0.0.0.0", kBlockedPort);
  const int bAllowed = UdpSocket("0.0.0.0", kAllowedPort);
  const int bSend = UdpSocket("0.0.0.0", 40001);
  ASSERT_TRUE(aBlocked >= 0 && aAllowed >= 0 && aSend >= 0 && bBlocked >= 0 && bAllowed >= 0 &&
              bSend >= 0);
  const auto blockedIn = TunnelledUdp(kBlockedPort);
  const auto allowedIn = TunnelledUdp(kAllowedPort);
  // Both ways on each interface in turn, rounds apart by more than the packet list's burst
  // window so that each is listed whole ("tun": the tunnel, else the veth peer's address).
  auto probe = [&](const std::vector<std::string>& peers) {
    for (int i = 0; i < 4; ++i) {
      for (const std::string& peer : peers) {
        if (Exited()) return;
        if (peer == "tun") {
          (void)!write(tun, blockedIn.data(), blockedIn.size());
          (void)!write(tun, allowedIn.data(), allowedIn.size());
          Send(aSend, "10.89.0.2", kBlockedPort);
          Send(aSend, "10.89.0.2", kAllowedPort);
        } else {
          const char* self = peer == "10.78.0.2" ? "10.78.0.1" : "10.79.0.1";
          Send(bSend, self, kBlockedPort);
          Send(bSend, self, kAllowedPort);
          Send(aSend, peer.c_str(), kBlockedPort);
          Send(aSend, peer.c_str(), kAllowedPort);
        }
        std::this_thread::sleep_for(150ms);
      }
    }
  };
  probe({"10.78.0.2", "10.79.0.2", "tun"});
  EXPECT_EQ(Drain(aBlocked), 0);
  EXPECT_EQ(Drain(bBlocked), 0);
  EXPECT_EQ(Drain(aAllowed), 4 * 3);
  EXPECT_EQ(Drain(bAllowed), 4 * 2);
  const std::vector<std::uint16_t> intoTunnel = PortsSentInto(tun);
  EXPECT_EQ(std::count(intoTunnel.begin(), intoTunnel.end(), kBlockedPort), 0);
  EXPECT_EQ(std::count(intoTunnel.begin(), intoTunnel.end(), kAllowedPort), 4);

  // The veth goes; blocking stays in force on the first veth and the tunnel.
  ASSERT_TRUE(test::RunQuiet(a + "link del tw2"));
  ASSERT_TRUE(test::Eventually([&] { return !TableHas("tw2") || Exited(); }, 5000));
  ASSERT_GT(pid_, 0) << "ended when an interface went: " << ReadAll(root_ / "stderr");
  ASSERT_TRUE(TableHas("drop") && TableHas("twtun0") && TableHas("tw0"));
  probe({"10.78.0.2", "tun"});
  EXPECT_EQ(Drain(aBlocked), 0);
  EXPECT_EQ(Drain(bBlocked), 0);
  EXPECT_EQ(Drain(aAllowed), 4 * 2);
  EXPECT_EQ(Drain(bAllowed), 4);
  const std::vector<std::uint16_t> later = PortsSentInto(tun);
  EXPECT_EQ(std::count(later.begin(), later.end(), kBlockedPort), 0);
  EXPECT_EQ(std::count(later.begin(), later.end(), kAllowedPort), 4);
  ASSERT_GT(pid_, 0) << "ended while the probes were sent: " << ReadAll(root_ / "stderr");
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  ASSERT_EQ(Wait(), 128 + SIGTERM) << ReadAll(root_ / "stderr");

  // Every interface's traffic is listed, the blocked port's as "Blocked", both ways.
  const std::string list = ReadAll(root_ / "list.txt");
  // The list writes addresses with three digits a part.
  for (const char* peer : {"010.078.000.002", "010.079.000.002", "010.089.000.002"}) {
    SCOPED_TRACE(peer);
    int blockedInLines = 0, blockedOutLines = 0;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(peer) == std::string::npos ||
          line.find(":" + std::to_string(kBlockedPort)) == std::string::npos)
        continue;
      EXPECT_NE(line.find("Blocked"), std::string::npos) << line;
      (line.find("Incoming") != std::string::npos ? blockedInLines : blockedOutLines)++;
    }
    EXPECT_GT(blockedInLines, 0) << list;
    EXPECT_GT(blockedOutLines, 0) << list;
  }
  // Nothing was lost, and nothing failed to follow the interfaces.
  EXPECT_EQ(ReadAll(root_ / "home" / "Error.txt").find("Live capture"), std::string::npos)
      << ReadAll(root_ / "home" / "Error.txt");
  EXPECT_EQ(ReadAll(root_ / "home" / "Error.txt").find("Blocking"), std::string::npos)
      << ReadAll(root_ / "home" / "Error.txt");
  close(tun);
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
  // The capture helper takes the rules away once it sees the monitor's end of its socket close:
  // at once on an ordinary ending, a moment after the monitor's own end on SIGKILL.
  EXPECT_TRUE(test::Eventually([&] { return !TableHas("drop") && !TableHas("kv_nfilter_"); }, 5000))
      << err;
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
