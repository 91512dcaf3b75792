#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tw::test {

// Two throwaway network namespaces joined by a veth pair ("tw0" in the first, "tw1" in the
// second), both up, IPv6 off so the kernel sends nothing of its own. The calling thread can step
// into either; the destructor brings it home and deletes both namespaces.
class NetnsPair {
 public:
  explicit NetnsPair(const std::string& tag);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // Empty when the pair is ready, else why not (no root, no namespaces, no veth).
  [[nodiscard]] const std::string& Unavailable() const { return unavailable_; }

  void EnterA();
  void EnterB();
  void EnterHome();

  [[nodiscard]] const std::string& NameA() const { return nameA_; }
  [[nodiscard]] const std::string& NameB() const { return nameB_; }
  static constexpr const char* kIfA = "tw0";
  static constexpr const char* kIfB = "tw1";

 private:
  void Enter(const std::string& name);

  std::string nameA_, nameB_;
  std::string unavailable_;
  int home_ = -1;
  bool createdA_ = false, createdB_ = false;
};

// Runs a shell command quietly; true when it exited with 0.
bool RunQuiet(const std::string& command);

// A non-blocking UDP socket bound to address:port in the current namespace; -1 on failure.
int UdpSocket(const char* address, std::uint16_t port);
// One small datagram to to:port. An egress drop may come back as an error; what the peer
// receives is what counts, so the result is ignored.
void Send(int fd, const char* to, std::uint16_t port);
// How many datagrams were waiting on the socket.
int Drain(int fd);

// A non-blocking TCP socket listening on address:port (IPv4 or IPv6 by `family`) in the current
// namespace; -1 on failure.
int TcpListener(int family, const char* address, std::uint16_t port);
// Whether a TCP connection from `from` (port `localPort`, 0: any) to to:port is made within `ms`
// milliseconds in the current namespace.
bool TcpConnects(int family, const char* from, std::uint16_t localPort, const char* to,
                 std::uint16_t port, int ms);

// A whole file as text ("" when it cannot be read).
std::string ReadAll(const std::filesystem::path& path);
// Starts a command in the background with its output in two files; its process id.
pid_t Spawn(const std::vector<std::string>& command, const std::filesystem::path& out,
            const std::filesystem::path& err);
// Waits for a process; its exit status, or -1 when a signal ended it.
int WaitFor(pid_t pid);

}  // namespace tw::test
