// Writes the demo capture: one minute of a workstation's traffic with the conversations the
// monitor explains (DNS look-ups, web, mail, whois, IRC, ping, ARP) and a few suspect ports.
//   make_demo_capture OUT.pcap
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Six bytes of a hardware address, kept as an aggregate so the constants below can be built at
// compile time and passed by reference to Frame.
struct Mac {
  std::uint8_t b[6];
};
constexpr Mac kLocalMac{{0x02, 0x00, 0x00, 0x00, 0x00, 0x10}};
constexpr Mac kRouterMac{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr Mac kBroadcast{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// Packs four dotted-decimal parts with the most significant first: Ip(192, 168, 1, 10) gives
// 0xC0A8010A.
std::uint32_t Ip(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a << 24 | b << 16 | c << 8 | d);
}

// Ipv4 compares a packet's source with kLocal to choose the frame's MAC addresses; kResolver is
// the DNS server and the address the ARP frames ask about.
const std::uint32_t kLocal = Ip(192, 168, 1, 10);
const std::uint32_t kResolver = Ip(192, 168, 1, 1);

// Appends the low 16 bits of v in big-endian order and drops any higher bits, so 0x12345 is
// written as 0x23 0x45.
void Put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void Put32(Bytes& out, std::uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v & 0xFFFF);
}

// Sums big-endian 16-bit words onto `sum`, which a caller can seed. An odd last byte is padded
// with a zero low byte, carries are folded back into 16 bits and the complement is returned. The
// checksum field must be zero while it is summed. For example, words 0xFFFF and 0x0001 sum to
// 0x10000, fold to 0x0001 and return 0xFFFE.
std::uint16_t Checksum(const std::uint8_t* data, std::size_t len, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < len; i += 2)
    sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (len % 2) sum += static_cast<std::uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Each builder wraps its payload in the next layer down (Udp, Tcp or Icmp, then Ipv4, then Frame),
// so time keeping and file output happen only in Frame.
class Writer {
 public:
  // A dead handle has no interface; it only supplies the link type and snapshot length for the
  // file header. A failed open leaves ok() false, and the destructor still closes the handle.
  explicit Writer(const char* path) {
    pcap_ = pcap_open_dead(DLT_EN10MB, 65535);
    dumper_ = pcap_dump_open(pcap_, path);
    if (!dumper_) std::fprintf(stderr, "make_demo_capture: %s\n", pcap_geterr(pcap_));
  }
  ~Writer() {
    if (dumper_) pcap_dump_close(dumper_);
    pcap_close(pcap_);
  }
  bool ok() const { return dumper_ != nullptr; }

  // Time advances by `gapMs` before the frame.
  void Frame(int gapMs, const Mac& dst, const Mac& src, std::uint16_t etherType,
             const Bytes& body) {
    // usec_ counts from kStart and the gaps accumulate, so each gapMs is measured from the
    // previous frame, not from the start.
    usec_ += static_cast<std::uint64_t>(gapMs) * 1000;
    Bytes frame(dst.b, dst.b + 6);
    frame.insert(frame.end(), src.b, src.b + 6);
    Put16(frame, etherType);
    frame.insert(frame.end(), body.begin(), body.end());
    if (frame.size() < 60) frame.resize(60, 0);  // Ethernet minimum without the checksum
    pcap_pkthdr h{};
    h.ts.tv_sec = static_cast<time_t>(kStart + usec_ / 1000000);
    h.ts.tv_usec = static_cast<suseconds_t>(usec_ % 1000000);
    h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, frame.data());
  }

  void Ipv4(int gapMs, std::uint32_t src, std::uint32_t dst, std::uint8_t protocol,
            const Bytes& l4) {
    Bytes ip;
    ip.push_back(0x45);
    ip.push_back(0);
    Put16(ip, static_cast<std::uint32_t>(20 + l4.size()));
    // Pre-increment, so the first datagram carries identification 0x1201 and each later one adds
    // 1, wrapping at 16 bits.
    Put16(ip, ++ipId_);
    Put16(ip, 0x4000);
    ip.push_back(64);
    ip.push_back(protocol);
    Put16(ip, 0);
    Put32(ip, src);
    Put32(ip, dst);
    // The checksum covers only the 20-byte header, computed while bytes 10 and 11 are still zero
    // and then patched into them.
    const std::uint16_t sum = Checksum(ip.data(), ip.size());
    ip[10] = static_cast<std::uint8_t>(sum >> 8);
    ip[11] = static_cast<std::uint8_t>(sum);
    ip.insert(ip.end(), l4.begin(), l4.end());
    // Packets from kLocal go to the router's MAC; every other packet arrives from it.
    const bool out = src == kLocal;
    Frame(gapMs, out ? kRouterMac : kLocalMac, out ? kLocalMac : kRouterMac, 0x0800, ip);
  }

  void Udp(int gapMs, std::uint32_t src, std::uint16_t sport, std::uint32_t dst,
           std::uint16_t dport, const Bytes& data) {
    Bytes u;
    Put16(u, sport);
    Put16(u, dport);
    Put16(u, static_cast<std::uint32_t>(8 + data.size()));
    Put16(u, 0);  // no checksum, allowed for UDP over IPv4
    u.insert(u.end(), data.begin(), data.end());
    Ipv4(gapMs, src, dst, 17, u);
  }

  // seq and ack come from the caller, which tracks them; flags is the raw TCP flag byte.
  void Tcp(int gapMs, std::uint32_t src, std::uint16_t sport, std::uint32_t dst,
           std::uint16_t dport, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
           std::string_view data = {}) {
    Bytes t;
    Put16(t, sport);
    Put16(t, dport);
    Put32(t, seq);
    Put32(t, ack);
    // Data offset of 5 words: a 20-byte header with no options.
    t.push_back(0x50);
    t.push_back(flags);
    Put16(t, 64240);
    Put16(t, 0);
    Put16(t, 0);
    t.insert(t.end(), data.begin(), data.end());
    // Checksum over the pseudo header so analysers show the segments as valid.
    Bytes pseudo;
    // The pseudo header is both addresses, a zero byte and protocol 6 (Put16 writes 0x00 0x06),
    // then the TCP length of header plus data. The checksum is summed while t[16] and t[17] are
    // still zero.
    Put32(pseudo, src);
    Put32(pseudo, dst);
    Put16(pseudo, 6);
    Put16(pseudo, static_cast<std::uint32_t>(t.size()));
    pseudo.insert(pseudo.end(), t.begin(), t.end());
    const std::uint16_t sum = Checksum(pseudo.data(), pseudo.size());
    t[16] = static_cast<std::uint8_t>(sum >> 8);
    t[17] = static_cast<std::uint8_t>(sum);
    Ipv4(gapMs, src, dst, 6, t);
  }

  // Writes type, code 0, the checksum, a fixed identifier, `seq` and 32 payload bytes cycling from
  // 'a' to 'w', 40 bytes in all; the checksum covers the whole message.
  void Icmp(int gapMs, std::uint32_t src, std::uint32_t dst, std::uint8_t type, std::uint16_t seq) {
    Bytes i{type, 0, 0, 0};
    Put16(i, 0x7477);
    Put16(i, seq);
    for (int k = 0; k < 32; ++k) i.push_back(static_cast<std::uint8_t>('a' + k % 23));
    const std::uint16_t sum = Checksum(i.data(), i.size());
    i[2] = static_cast<std::uint8_t>(sum >> 8);
    i[3] = static_cast<std::uint8_t>(sum);
    Ipv4(gapMs, src, dst, 1, i);
  }

  // A request is a broadcast from the local host asking for kResolver, with an all-zero target
  // MAC. A reply goes from the router to the local host's MAC and says kResolver is at kRouterMac.
  void Arp(int gapMs, bool reply) {
    Bytes a;
    Put16(a, 1);
    Put16(a, 0x0800);
    a.push_back(6);
    a.push_back(4);
    Put16(a, reply ? 2 : 1);
    const Mac& sender = reply ? kRouterMac : kLocalMac;
    a.insert(a.end(), sender.b, sender.b + 6);
    Put32(a, reply ? kResolver : kLocal);
    const Mac target = reply ? kLocalMac : Mac{{0, 0, 0, 0, 0, 0}};
    a.insert(a.end(), target.b, target.b + 6);
    Put32(a, reply ? kLocal : kResolver);
    Frame(gapMs, reply ? kLocalMac : kBroadcast, sender, 0x0806, a);
  }

 private:
  static constexpr std::int64_t kStart = 1796115600;  // 2026-12-01 09:00:00 UTC
  pcap_t* pcap_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
  std::uint64_t usec_ = 0;
  std::uint16_t ipId_ = 0x1200;
};

// Each label becomes a length byte followed by its characters, and a zero byte ends the name:
// "mail.example.net" gives 4 mail 7 example 3 net 0, 18 bytes. An empty name gives only the zero
// byte.
Bytes DnsName(std::string_view name) {
  Bytes out;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// Flags 0x0100 ask for recursion; there is one question of type A, class IN, and no other records.
Bytes DnsQuery(std::uint16_t id, std::string_view name) {
  Bytes q;
  Put16(q, id);
  Put16(q, 0x0100);
  Put16(q, 1);
  Put16(q, 0);
  Put16(q, 0);
  Put16(q, 0);
  Bytes n = DnsName(name);
  q.insert(q.end(), n.begin(), n.end());
  Put16(q, 1);
  Put16(q, 1);
  return q;
}

// A response to DnsQuery(id, name): optionally a CNAME from the question to `alias`, then one
// A record per address, owned by the alias (or by the question through a pointer to offset 12).
Bytes DnsAnswer(std::uint16_t id, std::string_view name, std::string_view alias,
                const std::vector<std::uint32_t>& addresses) {
  // Built from the query, so the header and question match it byte for byte; only the flags and
  // the answer count are changed afterwards.
  Bytes r = DnsQuery(id, name);
  r[2] = 0x81;
  r[3] = 0x80;
  // One A record per address, plus the CNAME if there is one, written into ANCOUNT at bytes 6 and
  // 7.
  const std::uint32_t answers =
      static_cast<std::uint32_t>(addresses.size()) + (alias.empty() ? 0 : 1);
  r[6] = static_cast<std::uint8_t>(answers >> 8);
  r[7] = static_cast<std::uint8_t>(answers);
  std::size_t aliasOffset = 0;
  if (!alias.empty()) {
    // The CNAME's owner is a pointer to offset 12, where the question name follows the 12-byte
    // header.
    Put16(r, 0xC00C);
    Put16(r, 5);
    Put16(r, 1);
    Put32(r, 300);
    Bytes a = DnsName(alias);
    Put16(r, static_cast<std::uint32_t>(a.size()));
    // Marks where the alias's encoded name starts, for the A records' pointers. For
    // "news.example.org" the question ends at 34 and the CNAME's fixed fields take 12 bytes, so
    // the alias starts at 46 and the pointers are 0xC02E.
    aliasOffset = r.size();
    r.insert(r.end(), a.begin(), a.end());
  }
  for (std::uint32_t address : addresses) {
    Put16(r, 0xC000 | static_cast<std::uint32_t>(alias.empty() ? 12 : aliasOffset));
    Put16(r, 1);
    Put16(r, 1);
    Put32(r, 300);
    Put16(r, 4);
    Put32(r, address);
  }
  return r;
}

// The answer follows 18 ms after the query and uses the same id and port.
void LookUp(Writer& w, int gapMs, std::uint16_t port, std::uint16_t id, std::string_view name,
            std::string_view alias, const std::vector<std::uint32_t>& addresses) {
  w.Udp(gapMs, kLocal, port, kResolver, 53, DnsQuery(id, name));
  w.Udp(18, kResolver, 53, kLocal, port, DnsAnswer(id, name, alias, addresses));
}

// A short TCP conversation: handshake, the client's segments, the server's answers, close.
struct Exchange {
  // Views into the caller's text, which are string literals in main; an empty side sends nothing.
  std::string_view fromClient;
  std::string_view fromServer;
};
// Sequence numbers start at 1000 for the client and 5000 for the server. SYN and FIN each use one
// number and data advances by its length, so after the handshake the client sends at 1001 and
// acknowledges 5001.
void Conversation(Writer& w, int gapMs, std::uint16_t sport, std::uint32_t server,
                  std::uint16_t dport, const std::vector<Exchange>& exchanges,
                  std::string_view banner = {}) {
  constexpr std::uint8_t SYN = 0x02, ACK = 0x10, PSH = 0x08, FIN = 0x01;
  std::uint32_t c = 1000, s = 5000;
  w.Tcp(gapMs, kLocal, sport, server, dport, c, 0, SYN);
  w.Tcp(25, server, dport, kLocal, sport, s, c + 1, SYN | ACK);
  ++c;
  ++s;
  w.Tcp(1, kLocal, sport, server, dport, c, s, ACK);
  // A server that speaks first sends its banner right after the handshake, before any client data.
  if (!banner.empty()) {
    w.Tcp(30, server, dport, kLocal, sport, s, c, PSH | ACK, banner);
    s += static_cast<std::uint32_t>(banner.size());
  }
  for (const Exchange& e : exchanges) {
    if (!e.fromClient.empty()) {
      w.Tcp(40, kLocal, sport, server, dport, c, s, PSH | ACK, e.fromClient);
      c += static_cast<std::uint32_t>(e.fromClient.size());
    }
    if (!e.fromServer.empty()) {
      w.Tcp(30, server, dport, kLocal, sport, s, c, PSH | ACK, e.fromServer);
      s += static_cast<std::uint32_t>(e.fromServer.size());
      // Only server data gets an ACK of its own; client data is acknowledged by the ack number of
      // the server's next segment.
      w.Tcp(1, kLocal, sport, server, dport, c, s, ACK);
    }
  }
  // The server's FIN acknowledges c + 1 for the client's FIN, and the last ACK covers the server's
  // FIN at s + 1.
  w.Tcp(200, kLocal, sport, server, dport, c, s, FIN | ACK);
  w.Tcp(20, server, dport, kLocal, sport, s, c + 1, FIN | ACK);
  w.Tcp(1, kLocal, sport, server, dport, c + 1, s + 1, ACK);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo_capture OUT.pcap\n");
    return 2;
  }
  Writer w(argv[1]);
  if (!w.ok()) return 1;

  const std::uint32_t web = Ip(93, 184, 216, 34);
  const std::uint32_t cdn = Ip(203, 0, 113, 80);
  const std::uint32_t mail = Ip(198, 51, 100, 25);
  const std::uint32_t whois = Ip(192, 0, 2, 43);
  const std::uint32_t irc = Ip(198, 51, 100, 67);
  const std::uint32_t pinged = Ip(192, 0, 2, 1);
  const std::uint32_t dubious = Ip(203, 0, 113, 70);

  // An ARP request and its reply open the capture, and the same pair closes it.
  w.Arp(0, false);
  w.Arp(2, true);

  LookUp(w, 300, 50001, 0x1a01, "www.example.com", {}, {web});
  Conversation(w, 20, 50100, web, 80,
               {{"GET / HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: demo\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 48\r\n\r\n"
                 "<html><body>Example Domain</body></html>\r\n\r\n"}});

  // This look-up is answered with a CNAME and two A records, both owned by the alias.
  LookUp(w, 2500, 50002, 0x1a02, "news.example.org", "edge.cdn.example.net",
         {cdn, Ip(203, 0, 113, 81)});
  Conversation(w, 20, 50110, cdn, 443,
               {{"\x16\x03\x01\x00\x05hello", "\x16\x03\x03\x00\x05world"}});

  w.Icmp(3000, kLocal, pinged, 8, 1);
  w.Icmp(12, pinged, kLocal, 0, 1);
  w.Icmp(1000, kLocal, pinged, 8, 2);
  w.Icmp(12, pinged, kLocal, 0, 2);

  LookUp(w, 4000, 50003, 0x1a03, "mail.example.net", {}, {mail});
  // The greeting is passed as the banner, so the server's 220 line arrives before EHLO.
  Conversation(w, 20, 50200, mail, 25,
               {{"EHLO workstation.example.org\r\n", "250-mail.example.net\r\n250 OK\r\n"},
                {"MAIL FROM:<me@example.org>\r\n", "250 OK\r\n"},
                {"RCPT TO:<alice@example.net>\r\n", "250 Accepted\r\n"},
                {"DATA\r\n", "354 Go ahead\r\n"},
                {"Subject: Minutes\r\n\r\nSee you on Monday.\r\n.\r\n", "250 Queued\r\n"},
                {"QUIT\r\n", "221 Bye\r\n"}},
               "220 mail.example.net ESMTP\r\n");

  Conversation(
      w, 5000, 50300, whois, 43,
      {{"example.com\r\n", "Domain Name: EXAMPLE.COM\r\nRegistrar: Example Registrar\r\n"}});

  LookUp(w, 4000, 50004, 0x1a04, "irc.example.net", {}, {irc});
  Conversation(w, 20, 50400, irc, 6667,
               {{"NICK watcher\r\nUSER watcher 0 * :Watcher\r\n",
                 ":irc.example.net 001 watcher :Welcome\r\n"},
                {"JOIN #lounge\r\n", ":watcher!w@host JOIN #lounge\r\n"}});

  // Something on this machine keeps knocking at ports that back doors use.
  for (int i = 0; i < 3; ++i) {
    // Each knock is a SYN from a new local port, the first after 6 s and the next two 3 s apart.
    // Sequence 77 + i is answered with RST|ACK (0x14) acknowledging 78 + i.
    w.Tcp(i == 0 ? 6000 : 3000, kLocal, static_cast<std::uint16_t>(50500 + i), dubious, 7000,
          static_cast<std::uint32_t>(77 + i), 0, 0x02);
    w.Tcp(4, dubious, 7000, kLocal, static_cast<std::uint16_t>(50500 + i), 0,
          static_cast<std::uint32_t>(78 + i), 0x14);
  }
  // The last knock, to port 8585, gets no answer.
  w.Tcp(2000, kLocal, 50600, dubious, 8585, 9000, 0, 0x02);

  // Someone outside tries the file sharing port.
  w.Tcp(3000, Ip(198, 51, 100, 200), 41234, kLocal, 445, 1, 0, 0x02);
  // The refusal acknowledges 2, one past the outsider's SYN at sequence 1.
  w.Tcp(1, kLocal, 445, Ip(198, 51, 100, 200), 41234, 0, 2, 0x14);

  LookUp(w, 5000, 50005, 0x1a05, "www.example.com", {}, {web});
  Conversation(w, 20, 50101, web, 80,
               {{"GET /favicon.ico HTTP/1.1\r\nHost: www.example.com\r\n\r\n",
                 "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}});
  w.Arp(8000, false);
  w.Arp(2, true);
  return 0;
}
