/*
 * Tests the capture helper program, which is started from a child of this process with one end of
 * a Unix socket pair as descriptor 3. StartHelper forks and execs it, ExitOf and Running watch the
 * child, and Ask sends one encoded request and waits, through NextReply, for the next reply, which
 * may carry a passed descriptor. The tests without root check which starts the helper refuses and
 * what it does with its environment. The root tests run it inside namespace A of a NetnsPair and
 * compare the output of `nft list ruleset` before and after each step. They check that bad
 * requests change nothing, that the ring it passes back can only be read, that blocking works
 * through HelperCaptureDevice, and that the helper's rules go away whenever its parent's end of
 * the socket closes.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DeviceReader.h"
#include "NetnsPair.h"
#include "platform/CaptureHelperProtocol.h"
#include "platform/HelperCaptureDevice.h"
#include "rules/RuleParser.h"
#include "support/Eventually.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;

// BlockPort compiles this port into the rule table, so its traffic is blocked.
constexpr std::uint16_t kBlockedPort = 5611;
// No rule matches this port, so its traffic passes and serves as the control for the blocked port.
constexpr std::uint16_t kAllowedPort = 5612;

// Starts the helper as the monitor does, with `theirs` as its descriptor 3 (-1: none), from a
// child of this process. Only calls that are safe after fork in the child.
pid_t StartHelper(int theirs, const std::vector<std::string>& args = {},
                  const std::vector<std::string>& env = {}) {
  // argv and envp are built before fork, so the child calls nothing but dup2, close, execve and
  // _exit. Their char pointers point into argStrings and envStrings, which live until this
  // function returns.
  std::vector<std::string> argStrings = {kCaptureHelperName};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // envp holds only `env`, so the helper starts with exactly the given environment, which is empty
  // by default.
  std::vector<std::string> envStrings = env;
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (theirs >= 0) {
      // dup2 clears close-on-exec on the new descriptor, so descriptor 3 survives execve while the
      // SOCK_CLOEXEC originals close. The exit codes 120 and 121 keep a failed dup2 or execve
      // apart from the helper's own statuses.
      if (dup2(theirs, kCaptureHelperFd) < 0) _exit(120);
    } else {
      // Closes any inherited descriptor 3, so the helper sees none.
      close(kCaptureHelperFd);
    }
    execve(TW_CAPTURE_HELPER, argv.data(), envp.data());
    _exit(121);
  }
  return pid;
}

// The exit status, or -1 - signal when killed; -1000 when it did not end within `limit`.
int ExitOf(pid_t pid, std::chrono::milliseconds limit = 10s) {
  // Polls with WNOHANG every 2 ms. On timeout it kills and reaps the child, so no zombie is left.
  // A child ended by SIGKILL (9) gives -1 - 9 = -10.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1000;
    }
    std::this_thread::sleep_for(2ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1 - WTERMSIG(status);
}

bool Running(pid_t pid) {
  // A child that has already ended is reaped by this call, so a later waitpid on it no longer
  // finds it.
  return waitpid(pid, nullptr, WNOHANG) == 0;
}

// One end, mine, stays with the test and the other, theirs, goes to the helper. Both are
// SOCK_CLOEXEC, so only the copy that dup2 makes reaches the helper. The destructor closes each
// field that is still >= 0, which is why the tests set a field to -1 after closing it or handing
// it on. If socketpair fails, both fields stay -1, and StartHelper(-1) then starts a helper with
// no descriptor 3.
struct Pair {
  int mine = -1;
  int theirs = -1;
  explicit Pair(int type = SOCK_SEQPACKET) {
    int fds[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == 0) {
      mine = fds[0];
      theirs = fds[1];
    }
  }
  ~Pair() {
    if (mine >= 0) close(mine);
    if (theirs >= 0) close(theirs);
  }
};

// The helper's next reply, skipping batch notes; `passed` gets a descriptor that came with it.
std::optional<HelperMessage> NextReply(int fd, int* passed = nullptr) {
  // Returns nullopt after 10 seconds with nothing to read, or on end of file or error. Otherwise
  // it loops until a message decodes as a Reply.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return std::nullopt;
    std::vector<std::byte> buffer(kHelperMaxMessage);
    iovec io{buffer.data(), buffer.size()};
    // Room for exactly one passed descriptor.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC keeps a received ring descriptor from leaking into helpers that are started
    // later.
    const ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      int got = -1;
      // A descriptor that comes with a message is handed to the caller when `passed` is given, and
      // is closed otherwise.
      if (c->cmsg_type == SCM_RIGHTS) std::memcpy(&got, CMSG_DATA(c), sizeof got);
      if (passed != nullptr && got >= 0)
        *passed = got;
      else if (got >= 0)
        close(got);
    }
    auto message = DecodeHelperMessage({buffer.data(), static_cast<std::size_t>(n)});
    // Messages that fail to decode or are not replies, such as batch notes, are skipped and the
    // loop reads again.
    if (message && message->kind == HelperMessageKind::Reply) return message;
  }
}

std::optional<HelperMessage> Ask(int fd, const Bytes& request, int* passed = nullptr) {
  // MSG_NOSIGNAL makes sending to a helper that has ended return an error instead of raising
  // SIGPIPE in the test process.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return std::nullopt;
  return NextReply(fd, passed);
}

// Compiles two UDP rules, one on the local port and one on the remote port, so traffic on the port
// matches in either direction. A failed compile is reported through EXPECT_TRUE, and the table is
// returned anyway.
RuleTableImage BlockPort(std::uint16_t port) {
  RuleTableImage table{};
  const std::string text = "INCLUDED\r\nProtocol==UDP and LocalPort==" + std::to_string(port) +
                           "\r\nProtocol==UDP and RemotePort==" + std::to_string(port) + "\r\n";
  EXPECT_TRUE(CompileRuleText(text, table).Ok());
  return table;
}

// Who may talk to the helper: only the parent that made its socket, on a sequenced-packet
// socket; and it serves nobody at all once that parent's end is closed.
TEST(CaptureHelperStartTest, ServesOnlyTheParentThatMadeItsSocket) {
  struct Case {
    const char* what;
    std::function<pid_t()> start;
    int status;
  };
  // Each lambda's Pair is destroyed when the lambda returns, after the helper has its own copy of
  // theirs. The expected status therefore comes from the helper's start-up checks, and 0 means it
  // accepted the socket and then ended because its peer was closed.
  const std::vector<Case> cases = {
      {"an argument",
       [] {
         Pair pair;
         return StartHelper(pair.theirs, {"--interface=eth0"});
       },
       64},
      {"no descriptor 3", [] { return StartHelper(-1); }, 65},
      {"a pipe",
       [] {
         int p[2];
         if (pipe2(p, O_CLOEXEC) != 0) return pid_t{-1};
         const pid_t pid = StartHelper(p[0]);
         close(p[0]);
         close(p[1]);
         return pid;
       },
       65},
      {"a stream socket",
       [] {
         Pair pair(SOCK_STREAM);
         return StartHelper(pair.theirs);
       },
       65},
      {"a socket made by another process than its parent",
       [] {
         // The helper's parent here is the middle child, while the socket was made by this
         // process. The middle child passes on the helper's exit status, or 99 if the helper was
         // killed by a signal.
         Pair pair;
         // This process makes the socket; a child of it starts the helper and waits for it.
         const pid_t middle = fork();
         if (middle == 0) {
           const pid_t helper = StartHelper(pair.theirs);
           int status = 0;
           waitpid(helper, &status, 0);
           _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
         }
         return middle;
       },
       65},
      {"the parent's end closed before it started",
       [] {
         Pair pair;
         close(pair.mine);
         pair.mine = -1;
         return StartHelper(pair.theirs);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ExitOf waits up to 10 seconds for each case, so a helper that keeps serving shows up as
    // -1000.
    const pid_t pid = c.start();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ExitOf(pid), c.status);
  }
}

TEST(CaptureHelperStartTest, ReadsNothingOfTheEnvironmentItWasGiven) {
  Pair pair;
  const pid_t pid = StartHelper(pair.theirs, {},
                                {"QT_PLUGIN_PATH=/tmp/x", "GTK_MODULES=evil", "NFT_DEBUG=all",
                                 "LD_LIBRARY_PATH=/nonexistent", "HOME=/root"});
  ASSERT_GT(pid, 0);
  // From here on only the helper holds its end of the pair.
  close(pair.theirs);
  pair.theirs = -1;
  // Still serving: it answers, and by then it has cleared its environment.
  const auto reply = Ask(pair.mine, EncodeBareRequest(HelperOp::StartCapture, 5));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, 0u);
  EXPECT_EQ(reply->text, "refused: capture is not open");
  // The environment block keeps its size, so the test expects it to be all NUL bytes, or empty,
  // rather than missing.
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(environ)), {});
  EXPECT_EQ(text, std::string(text.size(), '\0')) << "wiped";
  close(pair.mine);
  pair.mine = -1;
  // Closing the test's end ends the helper with status 0.
  EXPECT_EQ(ExitOf(pid), 0);
}

// What a user sees when the helper cannot be started: the reason in words they can act on.
// (A file without an execute bit is refused even to root, as the helper's mode 0750 refuses
// everyone outside its group.)
TEST(CaptureHelperStartTest, AHelperThatCannotBeStartedIsSaidWhy) {
  // mkdtemp replaces the XXXXXX in place and creates the folder. The first case names a file that
  // does not exist; the second names a file with mode 0640, so it has no execute bit.
  char folder[] = "/tmp/tw-helper-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string notRunnable = std::string(folder) + "/tarnwatch-capture";
  std::ofstream(notRunnable) << "not a program\n";
  ASSERT_EQ(chmod(notRunnable.c_str(), 0640), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(folder) + "/missing", "is missing"},
      {notRunnable, "you may not run the capture helper " + notRunnable +
                        ": the machine's owner adds you to the group \"tarnwatch\""},
  };
  for (const auto& [path, says] : cases) {
    SCOPED_TRACE(path);
    HelperCaptureOptions options;
    options.helperPath = path;
    HelperCaptureDevice device(options);
    EXPECT_FALSE(device.Open());
    EXPECT_NE(device.Error().find(says), std::string::npos) << device.Error();
    // No process was started, so the device reports no helper pid.
    EXPECT_EQ(device.HelperPid(), -1);
  }
  std::filesystem::remove_all(folder);
}

class CaptureHelperRootTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, capture, nftables); runs in CI";
    pair_ = std::make_unique<test::NetnsPair>("hlp");
    if (!pair_->Unavailable().empty()) GTEST_SKIP() << pair_->Unavailable();
    ASSERT_TRUE(test::RunQuiet("ip -n " + pair_->NameA() + " addr add 10.78.0.1/24 dev " +
                               test::NetnsPair::kIfA + " && ip -n " + pair_->NameB() +
                               " addr add 10.78.0.2/24 dev " + test::NetnsPair::kIfB));
  }
  void TearDown() override {
    // Kills and reaps a helper that a test left running. Tests that saw the helper end set helper_
    // to -1 so this step is skipped.
    if (helper_ > 0) {
      kill(helper_, SIGKILL);
      waitpid(helper_, nullptr, 0);
    }
    // Tests switch into namespace A or B, so the pair is torn down from the home namespace.
    if (pair_) pair_->EnterHome();
    pair_.reset();
  }

  std::string Ruleset() {
    std::string text;
    // Lists the rules of namespace A. stderr is merged in, so an nft error shows up in the text
    // that is compared.
    FILE* p = popen(("ip netns exec " + pair_->NameA() + " nft list ruleset 2>&1").c_str(), "r");
    if (p == nullptr) return text;
    char buffer[512];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
    pclose(p);
    return text;
  }

  // A helper serving this process in namespace A, capture open on tw0; the ring's descriptor.
  int StartOpened() {
    // The helper is forked while this process is in namespace A, so its rules and its capture land
    // there.
    pair_->EnterA();
    Pair pair;
    helper_ = StartHelper(pair.theirs);
    fd_ = pair.mine;
    // Moves the test's end to fd_, so Pair's destructor closes only theirs.
    pair.mine = -1;
    int ring = -1;
    // The reply to the Open request must have value 1 and carry the ring descriptor. If no
    // descriptor came, ring stays -1.
    const auto reply = Ask(fd_, EncodeOpenRequest(1, {test::NetnsPair::kIfA}), &ring);
    EXPECT_TRUE(reply && reply->value == 1) << (reply ? reply->text : "no answer");
    return ring;
  }

  std::unique_ptr<test::NetnsPair> pair_;
  pid_t helper_ = -1;
  // The test's end of the helper's socket. Closing it is what ends the helper.
  int fd_ = -1;
};

TEST_F(CaptureHelperRootTest, BadRequestsAreRefusedWithoutACrashOrAChangeToTheKernelsRules) {
  const int ring = StartOpened();
  ASSERT_GE(ring, 0);
  close(ring);
  const RuleTableImage table = BlockPort(kBlockedPort);
  auto reply = Ask(fd_, EncodeBlockingRequest(2, table));
  ASSERT_TRUE(reply && reply->value == 1) << (reply ? reply->text : "no answer");
  const std::string rules = Ruleset();
  // The helper's tables are recognised by the "kv_nfilter_" prefix in their names.
  ASSERT_NE(rules.find("kv_nfilter_"), std::string::npos) << rules;

  RuleTableImage bent = table;
  // hasRemotePort set to 7 is a value the rule compiler never writes, so the helper has to refuse
  // the table.
  bent.rules[0].hasRemotePort = 7;
  Bytes huge(kHelperMaxRequest + 100, std::byte{0});
  // Starts with the magic value, so the request gets past that first check and is refused for its
  // length.
  std::memcpy(huge.data(), &kHelperMagic, sizeof kHelperMagic);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"junk", Bytes(200, std::byte{0x5A})},
      {"a byte", Bytes(1, std::byte{1})},
      {"longer than any request", huge},
      {"a blocking request cut short",
       [&] {
         Bytes b = EncodeBlockingRequest(3, table);
         // Drops the last 4 bytes, so the request is cut short.
         b.resize(b.size() - 4);
         return b;
       }()},
      {"a rule table the compiler never writes", EncodeBlockingRequest(4, bent)},
      {"a second open (a second client)", EncodeOpenRequest(5, {test::NetnsPair::kIfA})},
      {"an unsafe interface name",
       [] {
         Bytes b = EncodeOpenRequest(6, {"tw0"});
         // Byte 24 of this encoding falls in the interface name, and a '/' there makes the name
         // unsafe.
         b[24] = std::byte{'/'};
         return b;
       }()},
      {"a release of a slot the monitor does not hold", EncodeReleaseRequest(7, 1, 1)},
      {"a release past the ring", EncodeReleaseRequest(8, kHelperSlotCount + 5, 1)},
      {"an unknown operation", EncodeBareRequest(static_cast<HelperOp>(77), 9)},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    reply = Ask(fd_, bytes);
    ASSERT_TRUE(reply) << "no answer: the helper ended";
    EXPECT_EQ(reply->value, 0u);
    // rfind(..., 0) == 0 checks that the reply starts with the prefix.
    EXPECT_EQ(reply->text.rfind("refused: ", 0), 0u) << reply->text;
    EXPECT_TRUE(Running(helper_));
    // The ruleset must be byte-for-byte what it was after the good blocking request.
    EXPECT_EQ(Ruleset(), rules);
  }
  // Still whole: it answers a good request, and the end of its parent's socket ends it cleanly,
  // its rules with it.
  reply = Ask(fd_, EncodeBareRequest(HelperOp::LossReport, 10));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, 1u);
  close(fd_);
  EXPECT_EQ(ExitOf(helper_), 0);
  // Cleared so TearDown does not kill the helper that has already been reaped.
  helper_ = -1;
  EXPECT_EQ(Ruleset().find("kv_nfilter_"), std::string::npos) << Ruleset();
}

// The monitor reads the ring and can neither write it, nor map it writable, nor resize it, by
// the descriptor it was given or by opening that descriptor's file again.
TEST_F(CaptureHelperRootTest, TheMonitorCannotWriteTheRing) {
  const int ring = StartOpened();
  ASSERT_GE(ring, 0);
  // The descriptor was passed read-only, so a shared writable mapping fails. A read-only mapping
  // cannot be raised to writable either.
  EXPECT_EQ(fcntl(ring, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(mmap(nullptr, kHelperRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, ring, 0),
            MAP_FAILED);
  void* map = mmap(nullptr, kHelperRingBytes, PROT_READ, MAP_SHARED, ring, 0);
  ASSERT_NE(map, MAP_FAILED);
  EXPECT_NE(mprotect(map, kHelperRingBytes, PROT_READ | PROT_WRITE), 0);
  munmap(map, kHelperRingBytes);
  const char byte = 1;
  EXPECT_LT(pwrite(ring, &byte, 1, 0), 0);
  EXPECT_NE(ftruncate(ring, 0), 0);

  const std::string again = "/proc/self/fd/" + std::to_string(ring);
  // Opening the file again through /proc succeeds with write access, so every refusal below comes
  // from the file's seals and not from its permissions.
  const int writable = open(again.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writable, 0) << "the file itself is this user's; the seals must hold";
  EXPECT_LT(pwrite(writable, &byte, 1, 0), 0);
  EXPECT_EQ(mmap(nullptr, kHelperRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, writable, 0),
            MAP_FAILED);
  EXPECT_NE(ftruncate(writable, 1), 0);
  // Adding another seal fails as well.
  EXPECT_EQ(fcntl(writable, F_ADD_SEALS, F_SEAL_WRITE), -1) << "the seals are sealed";
  close(writable);
  close(ring);
}

// The monitor's device: capture and blocking through the helper, both ways, and the rules go
// with the helper when the device closes.
TEST_F(CaptureHelperRootTest, TheMonitorsDeviceCapturesAndBlocksThroughTheHelper) {
  pair_->EnterA();
  // Both receiving sockets are bound in namespace A and the sender is bound in namespace B. Each
  // socket keeps the namespace it was made in when the thread switches.
  const int aBlocked = test::UdpSocket("10.78.0.1", kBlockedPort);
  const int aAllowed = test::UdpSocket("10.78.0.1", kAllowedPort);
  pair_->EnterB();
  const int bSend = test::UdpSocket("10.78.0.2", 40001);
  ASSERT_TRUE(aBlocked >= 0 && aAllowed >= 0 && bSend >= 0);
  pair_->EnterA();
  HelperCaptureOptions options;
  options.interfaces = {test::NetnsPair::kIfA};
  options.helperPath = TW_CAPTURE_HELPER;
  HelperCaptureDevice device(options);
  ASSERT_TRUE(device.Open()) << device.Error();
  const RuleTableImage table = BlockPort(kBlockedPort);
  // The rule table is passed as the raw bytes of the RuleTableImage object.
  ASSERT_TRUE(device.SetBlockingTable({reinterpret_cast<const std::byte*>(&table), sizeof table}))
      << device.Error();
  test::DeviceReader reader(device);
  ASSERT_TRUE(reader.QueueAll());
  // Before StartCapture there is no headroom; after it the helper's ring is empty, so headroom is
  // reported.
  EXPECT_FALSE(device.HasHeadroom()) << "nothing captured yet holds traffic back";
  ASSERT_TRUE(device.StartCapture()) << device.Error();
  EXPECT_TRUE(device.HasHeadroom()) << "the helper's ring is empty";
  pair_->EnterB();
  for (int i = 0; i < 5; ++i) {
    test::Send(bSend, "10.78.0.1", kBlockedPort);
    test::Send(bSend, "10.78.0.1", kAllowedPort);
  }
  // Counts captured records for `port` with the given blocked flag. dstPort is compared in network
  // byte order, hence htons.
  auto count = [&](std::uint16_t port, std::uint32_t blocked) {
    int n = 0;
    for (const auto& r : reader.records)
      n += r.header.dstPort == htons(port) && r.header.blocked == blocked;
    return n;
  };
  // Pumps records until both counts reach 5, or 5 seconds pass.
  reader.Pump([&] { return count(kBlockedPort, 1) >= 5 && count(kAllowedPort, 0) >= 5; }, 5000ms);
  EXPECT_EQ(count(kBlockedPort, 1), 5);
  EXPECT_EQ(count(kBlockedPort, 0), 0);
  EXPECT_EQ(count(kAllowedPort, 0), 5);
  // The blocked datagrams are captured and marked as blocked, yet none of them reaches the socket.
  // All 5 allowed datagrams are delivered.
  EXPECT_EQ(test::Drain(aBlocked), 0);
  EXPECT_EQ(test::Drain(aAllowed), 5);
  ASSERT_TRUE(device.StopCapture());
  EXPECT_FALSE(device.HasHeadroom()) << "stopped: nothing more is held back";
  ASSERT_TRUE(reader.CancelAndWait(2000ms));
  // Stopping capture leaves the rules in place; only Close removes them.
  EXPECT_NE(Ruleset().find("kv_nfilter_"), std::string::npos);
  const pid_t helper = device.HelperPid();
  device.Close();
  EXPECT_EQ(Ruleset().find("kv_nfilter_"), std::string::npos) << Ruleset();
  EXPECT_NE(kill(helper, 0), 0) << "the helper ended with the device";
  for (const int fd : {aBlocked, aAllowed, bSend}) close(fd);
}

// A monitor killed outright closes its end of the socket with it: the helper takes the rules
// away and ends by itself.
TEST_F(CaptureHelperRootTest, AMonitorKilledOutrightLeavesNoRule) {
  // When the monitor child is killed, the helper it started is reparented to this process, so
  // ExitOf can wait for it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphaned helper comes back to us
  pair_->EnterA();
  int ready[2];
  // The monitor child writes the helper's pid to this pipe only after Open and SetBlockingTable
  // have succeeded, so the read below also waits for the rules to be installed.
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t monitor = fork();
  if (monitor == 0) {
    HelperCaptureOptions options;
    options.interfaces = {test::NetnsPair::kIfA};
    options.helperPath = TW_CAPTURE_HELPER;
    HelperCaptureDevice device(options);
    const RuleTableImage table = BlockPort(kBlockedPort);
    if (!device.Open() ||
        !device.SetBlockingTable({reinterpret_cast<const std::byte*>(&table), sizeof table}))
      _exit(1);
    const pid_t helper = device.HelperPid();
    (void)!write(ready[1], &helper, sizeof helper);
    // Keeps the device open until SIGKILL arrives, so no destructor runs and only the closing of
    // the socket tells the helper.
    pause();
    _exit(0);
  }
  // With the write end closed here, a monitor that exits early gives end of file, and the read
  // assertion fails instead of blocking.
  close(ready[1]);
  pid_t helper = -1;
  ASSERT_EQ(read(ready[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  close(ready[0]);
  EXPECT_NE(Ruleset().find("kv_nfilter_"), std::string::npos);
  kill(monitor, SIGKILL);
  waitpid(monitor, nullptr, 0);
  // The helper sees its socket close when the monitor dies, removes its rules and exits with 0.
  EXPECT_EQ(ExitOf(helper), 0) << "the helper ends cleanly, not by a signal";
  EXPECT_EQ(Ruleset().find("kv_nfilter_"), std::string::npos) << Ruleset();
  // Turns subreaping off again for the tests that follow.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace tw
