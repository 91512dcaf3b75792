/*
 * Builds a pair of network namespaces joined by a veth link, and supplies the process, socket and
 * file helpers that platform tests run against them. The constructor never throws: it stores the
 * reason the pair cannot be used in unavailable_, so a test checks Unavailable() first. Enter
 * switches only the calling thread's network namespace, so sockets made after EnterA or EnterB
 * belong to that namespace. The destructor returns the thread to its starting namespace before
 * deleting the namespaces it created.
 */
#include "NetnsPair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace tw::test {

bool RunQuiet(const std::string& command) {
  // std::system runs the command through the shell, so shell builtins such as "command -v" work;
  // the result is true only on exit status 0.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

NetnsPair::NetnsPair(const std::string& tag) {
  if (geteuid() != 0) {
    unavailable_ = "needs root (network namespaces, nftables, raw sockets); runs in CI as root";
    return;
  }
  // Opened before any setns, so EnterHome and the destructor can always get back to the namespace
  // this thread started in.
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  // Tag plus pid keeps names apart between concurrent test processes and between pairs; tag "s" in
  // pid 4242 gives twas4242 and twbs4242.
  const std::string suffix = tag + std::to_string(getpid());
  nameA_ = "twa" + suffix;
  nameB_ = "twb" + suffix;
  createdA_ = RunQuiet("ip netns add " + nameA_);
  // B is tried only after A succeeds, so createdB_ implies createdA_, and the destructor deletes
  // exactly what was made.
  createdB_ = createdA_ && RunQuiet("ip netns add " + nameB_);
  if (home_ < 0 || !createdB_) {
    unavailable_ = "cannot create network namespaces here (ip netns add failed)";
    return;
  }
  const std::string a = "ip -n " + nameA_ + ' ';
  const std::string b = "ip -n " + nameB_ + ' ';
  // The chain stops at the first failing step. The veth is created in A with its peer moved into
  // B, and IPv6 is switched off in both namespaces.
  const bool ok =
      RunQuiet(a + "link add " + kIfA + " type veth peer name " + kIfB + " netns " + nameB_) &&
      RunQuiet("ip netns exec " + nameA_ + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1") &&
      RunQuiet("ip netns exec " + nameB_ + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1") &&
      RunQuiet("ip netns exec " + nameA_ + " sysctl -qw net.ipv6.conf.default.disable_ipv6=1") &&
      RunQuiet("ip netns exec " + nameB_ + " sysctl -qw net.ipv6.conf.default.disable_ipv6=1") &&
      RunQuiet(a + "link set " + kIfA + " up") && RunQuiet(b + "link set " + kIfB + " up") &&
      RunQuiet(a + "link set lo up") && RunQuiet(b + "link set lo up");
  if (!ok) unavailable_ = "cannot create a veth pair between network namespaces here";
}

NetnsPair::~NetnsPair() {
  // Leaves the namespace first, so the thread is not left inside one that is about to be deleted.
  if (home_ >= 0) {
    EnterHome();
    close(home_);
  }
  if (createdA_) RunQuiet("ip netns del " + nameA_);
  if (createdB_) RunQuiet("ip netns del " + nameB_);
}

void NetnsPair::Enter(const std::string& name) {
  // ip netns add keeps each named namespace as a file under /run/netns, which setns can enter
  // through an open descriptor.
  const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot enter network namespace " + name);
  }
  close(fd);
}

void NetnsPair::EnterA() {
  Enter(nameA_);
}
void NetnsPair::EnterB() {
  Enter(nameB_);
}
void NetnsPair::EnterHome() {
  if (home_ >= 0) setns(home_, CLONE_NEWNET);
}

int UdpSocket(const char* address, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  inet_pton(AF_INET, address, &local.sin_addr);
  // A failed socket() returns -1 unchanged; a failed bind also yields -1.
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Send(int fd, const char* to, std::uint16_t port) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  inet_pton(AF_INET, to, &remote.sin_addr);
  (void)sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
}

namespace {

// address:port as a socket address of `family`; its length.
socklen_t SocketAddress(int family, const char* address, std::uint16_t port, sockaddr_storage& a) {
  // Zeroing the whole storage clears unused fields; the length returned fits the family: 16 bytes
  // for IPv4, 28 for IPv6.
  a = {};
  if (family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&a);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    inet_pton(AF_INET6, address, &in->sin6_addr);
    return sizeof(sockaddr_in6);
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&a);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  inet_pton(AF_INET, address, &in->sin_addr);
  return sizeof(sockaddr_in);
}

}  // namespace

int TcpListener(int family, const char* address, std::uint16_t port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_storage a;
  const socklen_t length = SocketAddress(family, address, port, a);
  if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || listen(fd, 8) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool TcpConnects(int family, const char* from, std::uint16_t localPort, const char* to,
                 std::uint16_t port, int ms) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int one = 1;
  // Lets a fixed localPort be bound again while an earlier connection on it is still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage local, remote;
  // A connection refused for want of its own port would read as one the firewall stopped.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local),
           SocketAddress(family, from, localPort, local)) != 0) {
    const int error = errno;
    close(fd);
    throw std::runtime_error(std::string("cannot bind ") + from + " port " +
                             std::to_string(localPort) + ": " + std::strerror(error));
  }
  // With a non-blocking connect, waits up to ms for writability, then SO_ERROR tells success from
  // refusal; a timeout counts as not connected.
  bool made = false;
  if ((connect(fd, reinterpret_cast<sockaddr*>(&remote), SocketAddress(family, to, port, remote)) ==
           0 ||
       errno == EINPROGRESS)) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    made = poll(&p, 1, ms) > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
           error == 0;
  }
  close(fd);
  return made;
}

int Drain(int fd) {
  char buffer[64];
  int n = 0;
  while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++n;
  return n;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

pid_t Spawn(const std::vector<std::string>& command, const std::filesystem::path& out,
            const std::filesystem::path& err) {
  // execvp needs mutable char pointers, so a copy is taken that lives through the fork.
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = fork();
  if (pid == 0) {
    // Exit codes 120 and 121 mark a failed redirection and a failed exec.
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(120);
    execvp(argv[0], argv.data());
    _exit(121);
  }
  close(o);
  close(e);
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A failed wait or a death by signal both give -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tw::test
