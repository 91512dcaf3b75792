// Writes the benchmark capture: a busy workstation's traffic, by default 1,000,000 packets.
// 150 TCP conversations run at once (short requests out, mostly full-size segments back) and
// are replaced as they end; a DNS look-up and its answer come before each new conversation,
// and a little UDP and ICMP is mixed in. Time stamps are 10 us apart.
//   make_bench_capture OUT.pcap [PACKETS]
//
// With --steady, a capture for measuring the monitor's memory at a steady number of sessions:
// N TCP conversations (default 200) that all stay busy for SECONDS (default 30), each one
// exchanging a request and a full-size answer about ten times a second, so that a replay at
// the recorded speed keeps exactly N sessions alive for that long.
//   make_bench_capture OUT.pcap --steady [N [SECONDS]]
//
// With --desktop, a desktop's mix where most traffic is new conversations: DNS queries from
// random source ports to four resolvers and their answers, QUIC, NTP and mDNS, the rest TCP
// conversations, ARP and ICMP; about one frame in ten is IPv6. Default 1,000,000 packets
// (some 75,000 conversations); time stamps 46 us apart.
//   make_bench_capture OUT.pcap --desktop [PACKETS]
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kLocalMac[6] = {0x02, 0, 0, 0, 0, 0x10};
constexpr std::uint8_t kRouterMac[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr std::uint32_t kLocal = 0xC0A8010A;     // 192.168.1.10
constexpr std::uint32_t kResolver = 0xC0A80101;  // 192.168.1.1
constexpr int kConversations = 150;

void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}

class Writer {
 public:
  explicit Writer(const char* path) {
    pcap_ = pcap_open_dead(DLT_EN10MB, 65535);
    dumper_ = pcap_dump_open(pcap_, path);
    if (!dumper_) std::fprintf(stderr, "make_bench_capture: %s\n", pcap_geterr(pcap_));
  }
  ~Writer() {
    if (dumper_) pcap_dump_close(dumper_);
    pcap_close(pcap_);
  }
  bool ok() const { return dumper_ != nullptr; }
  std::uint64_t count() const { return count_; }
  // Microseconds from one packet's time stamp to the next.
  void SetStep(std::uint64_t usec) { step_ = usec; }

  // An IPv4 packet with a transport header `l4` and `data` bytes of payload after it.
  void Ip(std::uint32_t src, std::uint32_t dst, std::uint8_t protocol, const Bytes& l4,
          std::size_t dataLen, const Bytes& data = {}) {
    const bool out = src == kLocal;
    const std::uint8_t* dstMac = out ? kRouterMac : kLocalMac;
    const std::uint8_t* srcMac = out ? kLocalMac : kRouterMac;
    Bytes f;
    f.reserve(1600);
    for (int i = 0; i < 6; ++i) f.push_back(dstMac[i]);
    for (int i = 0; i < 6; ++i) f.push_back(srcMac[i]);
    Put16(f, 0x0800);
    const std::size_t total = 20 + l4.size() + dataLen;
    f.push_back(0x45);
    f.push_back(0);
    Put16(f, static_cast<std::uint32_t>(total));
    Put16(f, static_cast<std::uint32_t>(count_));
    Put16(f, 0x4000);
    f.push_back(64);
    f.push_back(protocol);
    Put16(f, 0);
    Put32(f, src);
    Put32(f, dst);
    for (std::uint8_t b : l4) f.push_back(b);
    for (std::uint8_t b : data) f.push_back(b);
    f.resize(14 + total, 0x61);
    if (f.size() < 60) f.resize(60, 0);
    usec_ += step_;
    pcap_pkthdr h{};
    h.ts.tv_sec = static_cast<time_t>(1796115600 + usec_ / 1000000);
    h.ts.tv_usec = static_cast<suseconds_t>(usec_ % 1000000);
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, f.data());
    ++count_;
  }

  // A whole frame as it is, padded to the Ethernet minimum.
  void Frame(Bytes f) {
    if (f.size() < 60) f.resize(60, 0);
    usec_ += step_;
    pcap_pkthdr h{};
    h.ts.tv_sec = static_cast<time_t>(1796115600 + usec_ / 1000000);
    h.ts.tv_usec = static_cast<suseconds_t>(usec_ % 1000000);
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, f.data());
    ++count_;
  }

  void Tcp(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
           std::uint8_t flags, std::size_t dataLen, const Bytes& data = {}) {
    Bytes t;
    Put16(t, sport);
    Put16(t, dport);
    Put32(t, static_cast<std::uint32_t>(count_ * 1460));
    Put32(t, static_cast<std::uint32_t>(count_ * 7));
    t.push_back(0x50);
    t.push_back(flags);
    Put16(t, 64240);
    Put16(t, 0);
    Put16(t, 0);
    Ip(src, dst, 6, t, dataLen, data);
  }

  void Udp(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
           const Bytes& data) {
    Bytes u;
    Put16(u, sport);
    Put16(u, dport);
    Put16(u, static_cast<std::uint32_t>(8 + data.size()));
    Put16(u, 0);
    Ip(src, dst, 17, u, data.size(), data);
  }

 private:
  pcap_t* pcap_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
  std::uint64_t usec_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t step_ = 10;
};

Bytes DnsMessage(std::uint16_t id, const std::string& name, bool answer, std::uint32_t address) {
  Bytes m;
  Put16(m, id);
  Put16(m, answer ? 0x8180 : 0x0100);
  Put16(m, 1);
  Put16(m, answer ? 1 : 0);
  Put16(m, 0);
  Put16(m, 0);
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<std::uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  m.push_back(0);
  Put16(m, 1);
  Put16(m, 1);
  if (answer) {
    Put16(m, 0xC00C);
    Put16(m, 1);
    Put16(m, 1);
    Put32(m, 300);
    Put16(m, 4);
    Put32(m, address);
  }
  return m;
}

struct Conversation {
  std::uint32_t server = 0;
  std::uint16_t port = 0;
  std::uint16_t serverPort = 80;
  int left = 0;
};

// N conversations, each sending a request and getting a full-size answer ten times a second.
int Steady(const char* path, std::uint32_t conversations, std::uint32_t seconds) {
  constexpr std::uint32_t kExchangesPerSecond = 10;
  Writer w(path);
  if (!w.ok()) return 1;
  const std::uint64_t packets = std::uint64_t{conversations} * 2 * kExchangesPerSecond * seconds;
  w.SetStep(std::uint64_t{seconds} * 1000000 / packets);
  for (std::uint32_t c = 0; c < conversations; ++c)
    w.Tcp(kLocal, static_cast<std::uint16_t>(40000 + c), 0x0A010000u + c, 443, 0x02, 0);
  for (std::uint64_t round = 0; round < std::uint64_t{kExchangesPerSecond} * seconds; ++round) {
    for (std::uint32_t c = 0; c < conversations; ++c) {
      const std::uint32_t server = 0x0A010000u + c;
      const auto port = static_cast<std::uint16_t>(40000 + c);
      w.Tcp(kLocal, port, server, 443, 0x18, 300);
      w.Tcp(server, 443, kLocal, port, 0x10, 1460);
    }
  }
  std::printf("%llu packets, %u conversations over %u s\n",
              static_cast<unsigned long long>(w.count()), conversations, seconds);
  return 0;
}

// Ethernet header for a frame from the local host (out) or to it.
Bytes EtherHeader(bool out, std::uint16_t type, const std::uint8_t* broadcast = nullptr) {
  Bytes f;
  f.reserve(1600);
  const std::uint8_t* dst = broadcast ? broadcast : (out ? kRouterMac : kLocalMac);
  const std::uint8_t* src = out ? kLocalMac : kRouterMac;
  for (int i = 0; i < 6; ++i) f.push_back(dst[i]);
  for (int i = 0; i < 6; ++i) f.push_back(src[i]);
  Put16(f, type);
  return f;
}

// An IPv6 UDP or TCP frame between the local host's address and host `peer` of 2001:db8::/32.
Bytes Ip6Frame(bool out, std::uint32_t peer, std::uint8_t next, std::uint16_t localPort,
               std::uint16_t peerPort, std::size_t dataLen) {
  Bytes f = EtherHeader(out, 0x86DD);
  const std::size_t l4 = next == 6 ? 20 : 8;
  Put32(f, 0x60000000);
  Put16(f, static_cast<std::uint32_t>(l4 + dataLen));
  f.push_back(next);
  f.push_back(64);
  auto address = [&f](std::uint32_t host) {
    Put32(f, 0x20010DB8);
    Put32(f, 0);
    Put32(f, 0);
    Put32(f, host);
  };
  address(out ? 1 : peer);
  address(out ? peer : 1);
  Put16(f, out ? localPort : peerPort);
  Put16(f, out ? peerPort : localPort);
  if (next == 6) {
    Put32(f, 1);
    Put32(f, 0);
    Put16(f, 0x5018);
    Put16(f, 64240);
    Put32(f, 0);
  } else {
    Put16(f, static_cast<std::uint32_t>(8 + dataLen));
    Put16(f, 0);
  }
  f.resize(f.size() + dataLen, 0x62);
  return f;
}

Bytes ArpFrame(bool request, std::uint32_t asked) {
  static constexpr std::uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes f = EtherHeader(!request, 0x0806, request ? kBroadcast : nullptr);
  Put16(f, 1);
  Put16(f, 0x0800);
  f.push_back(6);
  f.push_back(4);
  Put16(f, request ? 1 : 2);
  const std::uint8_t* sender = request ? kRouterMac : kLocalMac;
  for (int i = 0; i < 6; ++i) f.push_back(sender[i]);
  Put32(f, request ? kResolver : kLocal);
  for (int i = 0; i < 6; ++i) f.push_back(request ? 0 : kRouterMac[i]);
  Put32(f, request ? asked : kResolver);
  return f;
}

int Desktop(const char* path, std::uint64_t packets) {
  constexpr std::uint32_t kResolvers[4] = {0xC0A80101, 0x08080808, 0x01010101, 0x09090909};
  constexpr int kTcpLive = 40;
  Writer w(path);
  if (!w.ok()) return 1;
  w.SetStep(46);
  std::mt19937 engine(20261217);
  auto random = [&engine] { return static_cast<std::uint32_t>(engine()); };
  auto room = [&](std::uint64_t n) { return w.count() + n <= packets; };
  std::uint16_t dnsId = 1;
  std::uint16_t nextPort = 40000;
  std::uint64_t conversations = 0;
  std::vector<Conversation> tcp(kTcpLive);
  auto openTcp = [&](Conversation& c) {
    c.server = 0x0A000000u | (random() % 0xFFFFFu);
    c.port = nextPort++;
    if (nextPort > 60000) nextPort = 40000;
    c.serverPort = (random() % 4) != 0 ? 443 : 80;
    c.left = 4 + static_cast<int>(random() % 60);
    ++conversations;
    if (room(1)) w.Tcp(kLocal, c.port, c.server, c.serverPort, 0x02, 0);
  };
  for (Conversation& c : tcp) openTcp(c);
  while (room(1)) {
    const unsigned kind = random() % 1000;
    if (kind < 150) {
      // A look-up from a new random port, its answer and, now and then, the same over IPv6.
      if (!room(2)) break;
      const auto port = static_cast<std::uint16_t>(1024 + random() % 64000);
      const std::uint32_t resolver = kResolvers[random() % 4];
      const std::uint32_t answer = 0x0A000000u | (random() % 0xFFFFFu);
      const std::string name = "h" + std::to_string(answer & 0xFFFFF) + ".example.org";
      w.Udp(kLocal, port, resolver, 53, DnsMessage(dnsId, name, false, 0));
      w.Udp(resolver, 53, kLocal, port, DnsMessage(dnsId, name, true, answer));
      ++dnsId;
      ++conversations;
    } else if (kind < 260) {
      // QUIC: a few datagrams each way on a new port.
      const auto port = static_cast<std::uint16_t>(1024 + random() % 64000);
      const std::uint32_t server = 0x0B000000u | (random() % 0xFFFFFu);
      const int n = 2 + static_cast<int>(random() % 5);
      for (int i = 0; i < n && room(1); ++i) {
        const bool out = i % 2 == 0;
        const Bytes data(out ? 1200 : 1250, 0x40);
        if (out)
          w.Udp(kLocal, port, server, 443, data);
        else
          w.Udp(server, 443, kLocal, port, data);
      }
      ++conversations;
    } else if (kind < 285) {
      // NTP: a request and its answer from a new port.
      if (!room(2)) break;
      const auto port = static_cast<std::uint16_t>(1024 + random() % 64000);
      const std::uint32_t server = 0x0C000000u | (random() % 64);
      w.Udp(kLocal, port, server, 123, Bytes(48, 0x23));
      w.Udp(server, 123, kLocal, port, Bytes(48, 0x24));
      ++conversations;
    } else if (kind < 300) {
      // mDNS from a neighbour.
      w.Udp(0xC0A80100u | (20 + random() % 40), 5353, 0xE00000FB, 5353, Bytes(60, 0x55));
    } else if (kind < 400) {
      // IPv6: DNS, QUIC or HTTPS.
      const unsigned which = random() % 3;
      const auto port = static_cast<std::uint16_t>(1024 + random() % 64000);
      const std::uint32_t peer = random();
      const std::uint8_t next = which == 2 ? 6 : 17;
      const std::uint16_t peerPort = which == 0 ? 53 : 443;
      const std::size_t len = which == 0 ? 40 : 1200;
      for (int i = 0; i < 2 && room(1); ++i)
        w.Frame(Ip6Frame(i == 0, peer, next, port, peerPort, len));
    } else if (kind < 410) {
      w.Frame(ArpFrame(random() % 2 == 0, kLocal));
    } else if (kind < 420) {
      // An echo request and its reply.
      if (!room(2)) break;
      const std::uint32_t peer = 0x0D000000u | (random() % 0xFFFFu);
      Bytes echo;
      Put16(echo, 0x0800);
      Put16(echo, 0);
      Put32(echo, random());
      w.Ip(kLocal, peer, 1, echo, 56);
      echo[0] = 0;
      w.Ip(peer, kLocal, 1, echo, 56);
      ++conversations;
    } else {
      Conversation& c = tcp[random() % kTcpLive];
      if (random() % 3 == 0)
        w.Tcp(kLocal, c.port, c.server, c.serverPort, 0x18, 40 + random() % 560);
      else
        w.Tcp(c.server, c.serverPort, kLocal, c.port, 0x10, 1460);
      if (--c.left <= 0 && room(1)) {
        w.Tcp(kLocal, c.port, c.server, c.serverPort, 0x11, 0);
        openTcp(c);
      }
    }
  }
  std::printf("%llu packets, %llu IPv4 conversations\n", static_cast<unsigned long long>(w.count()),
              static_cast<unsigned long long>(conversations));
  return 0;
}

constexpr const char* kUsage =
    "usage: make_bench_capture OUT.pcap [PACKETS]\n"
    "       make_bench_capture OUT.pcap --steady [N [SECONDS]]\n"
    "       make_bench_capture OUT.pcap --desktop [PACKETS]\n";

}  // namespace

int main(int argc, char** argv) {
  // An option where the file name goes (--help, say) would otherwise become a 1 GB file.
  if (argc >= 2 && argv[1][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (argc >= 3 && std::string(argv[2]) == "--steady" && argc <= 5) {
    const unsigned long n = argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 200;
    const unsigned long seconds = argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 30;
    if (n == 0 || n > 20000 || seconds == 0 || seconds > 3600) {
      std::fprintf(stderr, "make_bench_capture: N must be 1-20000 and SECONDS 1-3600\n");
      return 2;
    }
    return Steady(argv[1], static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(seconds));
  }
  if (argc >= 3 && std::string(argv[2]) == "--desktop" && argc <= 4) {
    const unsigned long long n = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 1000000;
    if (n == 0) {
      std::fprintf(stderr, "make_bench_capture: PACKETS must be a positive number\n");
      return 2;
    }
    return Desktop(argv[1], n);
  }
  if (argc < 2 || argc > 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::uint64_t packets = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  if (packets == 0) {
    std::fprintf(stderr, "make_bench_capture: PACKETS must be a positive number\n");
    return 2;
  }
  Writer w(argv[1]);
  if (!w.ok()) return 1;

  std::mt19937 engine(20261216);
  auto random = [&engine] { return static_cast<std::uint32_t>(engine()); };
  std::uint16_t nextPort = 40000;
  std::uint16_t dnsId = 1;
  std::vector<Conversation> live(kConversations);
  auto open = [&](Conversation& c) {
    c.server = 0x0A000000u | (random() % 0xFFFFu);  // 10.0.x.y
    c.port = nextPort++;
    if (nextPort > 60000) nextPort = 40000;
    const std::uint16_t ports[] = {80, 443, 443, 443, 8080, 25, 22};
    c.serverPort = ports[random() % 7];
    c.left = 20 + static_cast<int>(random() % 400);
    const std::string name = "host" + std::to_string(c.server & 0xFFFF) + ".example.net";
    if (w.count() + 3 > packets) return;
    w.Udp(kLocal, 53000, kResolver, 53, DnsMessage(dnsId, name, false, 0));
    w.Udp(kResolver, 53, kLocal, 53000, DnsMessage(dnsId, name, true, c.server));
    ++dnsId;
    w.Tcp(kLocal, c.port, c.server, c.serverPort, 0x02, 0);
  };
  for (Conversation& c : live) open(c);
  while (w.count() < packets) {
    Conversation& c = live[random() % kConversations];
    const unsigned kind = random() % 100;
    if (kind < 2) {
      w.Udp(kLocal, 5353, 0xE00000FB, 5353, Bytes(40, 0x55));
    } else if (kind < 35) {
      w.Tcp(kLocal, c.port, c.server, c.serverPort, 0x18, 40 + random() % 560);
    } else {
      w.Tcp(c.server, c.serverPort, kLocal, c.port, 0x10, 1460);
    }
    if (--c.left <= 0) {
      if (w.count() + 1 > packets) break;
      w.Tcp(kLocal, c.port, c.server, c.serverPort, 0x11, 0);
      open(c);
    }
  }
  std::printf("%llu packets\n", static_cast<unsigned long long>(w.count()));
  return 0;
}
