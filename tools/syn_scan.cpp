// A SYN scan as one sender makes it: `syn_scan INTERFACE COUNT [RATE]` sends COUNT TCP SYN
// frames from 10.79.0.1 to 10.79.0.2 straight onto INTERFACE (a packet socket past the queueing
// discipline), each from another source and destination port pair, so that every probe is a
// conversation of its own. RATE probes a second, each sent on its own, or as fast as it goes
// (in batches of 32) when left out or 0.
// The frames go to a MAC address nobody has, so the receiving stack drops them without an
// answer: what a capture on the other end sees is exactly the probes. Prints the probes sent
// and the rate achieved. Needs CAP_NET_RAW.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned kBatch = 32;
constexpr unsigned kFrameLength = 60;  // 14 Ethernet + 20 IPv4 + 20 TCP, padded to the minimum
constexpr std::uint32_t kPortsPerSource = 50000;

std::uint16_t Checksum(const std::uint8_t* data, std::size_t length, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < length; i += 2)
    sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2 != 0) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Probe `n`: source port 20000 + n / 50000, destination port 1 + n % 50000.
void MakeProbe(std::uint8_t* f, std::uint64_t n) {
  static const std::uint8_t kTemplate[54] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99,  // to nobody
                                             0x02, 0x00, 0x00, 0x00, 0x00, 0x01,  // from
                                             0x08, 0x00,                          // IPv4
                                             0x45, 0x00, 0x00, 40,   0x00, 0x00, 0x40, 0x00, 64, 6,
                                             0,    0,    10,   79,   0,    1,    10,   79,   0,  2,
                                             0,    0,    0,    0,    0,    0,    0,    1,    0,  0,
                                             0,    0,    0x50, 0x02, 0xFA, 0xF0, 0,    0,    0,  0};
  std::memset(f, 0, kFrameLength);
  std::memcpy(f, kTemplate, sizeof kTemplate);
  const auto source = static_cast<std::uint16_t>(20000 + n / kPortsPerSource);
  const auto destination = static_cast<std::uint16_t>(1 + n % kPortsPerSource);
  std::uint8_t* ip = f + 14;
  std::uint8_t* tcp = ip + 20;
  const std::uint16_t id = static_cast<std::uint16_t>(n);
  ip[4] = static_cast<std::uint8_t>(id >> 8);
  ip[5] = static_cast<std::uint8_t>(id);
  const std::uint16_t ipSum = Checksum(ip, 20);
  ip[10] = static_cast<std::uint8_t>(ipSum >> 8);
  ip[11] = static_cast<std::uint8_t>(ipSum);
  tcp[0] = static_cast<std::uint8_t>(source >> 8);
  tcp[1] = static_cast<std::uint8_t>(source);
  tcp[2] = static_cast<std::uint8_t>(destination >> 8);
  tcp[3] = static_cast<std::uint8_t>(destination);
  // The pseudo-header: addresses, protocol and TCP length.
  std::uint32_t pseudo = 0;
  for (int i = 12; i < 20; i += 2) pseudo += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
  pseudo += 6 + 20;
  const std::uint16_t tcpSum = Checksum(tcp, 20, pseudo);
  tcp[16] = static_cast<std::uint8_t>(tcpSum >> 8);
  tcp[17] = static_cast<std::uint8_t>(tcpSum);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s INTERFACE COUNT [RATE]\n", argv[0]);
    return 2;
  }
  const unsigned index = if_nametoindex(argv[1]);
  const std::uint64_t count = std::strtoull(argv[2], nullptr, 10);
  const double rate = argc > 3 ? std::strtod(argv[3], nullptr) : 0;
  if (index == 0 || count == 0 || count > std::uint64_t{kPortsPerSource} * 40000) {
    std::fprintf(stderr, "syn_scan: no interface %s, or a count out of range\n", argv[1]);
    return 2;
  }
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("syn_scan: packet socket");
    return 1;
  }
  int one = 1;
  (void)setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(index);
  to.sll_halen = 6;

  static std::uint8_t frames[kBatch][kFrameLength];
  iovec iov[kBatch];
  mmsghdr messages[kBatch] = {};
  for (unsigned i = 0; i < kBatch; ++i) {
    iov[i] = {frames[i], kFrameLength};
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &to;
    messages[i].msg_hdr.msg_namelen = sizeof to;
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  while (sent < count) {
    if (rate > 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(sent) / rate));
      while (Clock::now() < due) {
      }
    }
    // Paced, each probe goes on its own, as a scan spreads them; flat out, in batches.
    const auto n =
        static_cast<unsigned>(std::min<std::uint64_t>(rate > 0 ? 1 : kBatch, count - sent));
    for (unsigned i = 0; i < n; ++i) MakeProbe(frames[i], sent + i);
    const int done = sendmmsg(fd, messages, n, 0);
    if (done < 0) {
      if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) continue;
      std::perror("syn_scan: send");
      close(fd);
      return 1;
    }
    // A short send leaves the rest to be made again at the front of the next batch.
    sent += static_cast<unsigned>(done);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  std::printf("%llu probes in %.3f s, %.0f probes/s\n", static_cast<unsigned long long>(count),
              seconds, static_cast<double>(count) / seconds);
  return 0;
}
