/*
 * Tests the DNS answer parser and the name cache. The parser reads answers out of captured records
 * and reports address–name pairs to a sink; the cache keeps those pairs in separate IPv4 and IPv6
 * lists of fixed size. Messages are built with DnsMessage, wrapped in a UDP record and handed to
 * the parser through ExactBytes. Cache tests use a subclass that counts and fails entry
 * allocations, notifiers that record or react to messages, and a second thread that looks up names
 * while RememberName runs.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "display/DnsAnswerParser.h"
#include "display/NameCache.h"
#include "support/DnsMessage.h"
#include "support/ExactBytes.h"
#include "support/RecordBuilder.h"
#include "support/RecordingNotifier.h"

namespace tw::test {
namespace {

// netAddr is in network order, so its bytes in memory are already the octets from first to last.
std::string Dotted(std::uint32_t netAddr) {
  unsigned char b[4];
  std::memcpy(b, &netAddr, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

struct Learned {
  std::string address;
  std::string name;
  bool operator==(const Learned&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Learned& l) {
  return os << l.address << " " << l.name;
}

// inet_ntop writes the compressed text, the same form the expected cases use.
std::string Ipv6(const Ipv6Address& address) {
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, address.data(), text, sizeof text);
}

Ipv6Address Ipv6(const char* text) {
  Ipv6Address address{};
  // inet_pton returns 1 only for valid text, so a typo in a case fails the test here.
  EXPECT_EQ(inet_pton(AF_INET6, text, address.data()), 1) << text;
  return address;
}

// Both families land in one list of text pairs, so each case can compare the whole sequence in
// order.
class RecordingSink final : public NameSink {
 public:
  void RememberName(std::uint32_t address, std::string_view name) override {
    learned.push_back({Dotted(address), std::string(name)});
  }
  void RememberName6(const Ipv6Address& address, std::string_view name) override {
    learned.push_back({Ipv6(address), std::string(name)});
  }
  std::vector<Learned> learned;
};

// Wraps a message as UDP from port 53 to a client port: the one kind of record the parser reads
// answers from.
std::vector<std::byte> DnsResponseRecord(const Bytes& message) {
  return RecordBuilder()
      .From("192.168.0.1", 53)
      .To("192.168.0.10", 40000)
      .Udp()
      .Data(message)
      .Build();
}

// LearnNames returns how many names it reported, and that count must match what reached the sink.
std::vector<Learned> Parse(std::span<const std::byte> recordBytes) {
  CaptureRecord record;
  EXPECT_TRUE(CaptureRecord::View(recordBytes, record));
  RecordingSink sink;
  const int count = LearnNames(record, sink);
  EXPECT_EQ(count, static_cast<int>(sink.learned.size()));
  return sink.learned;
}

std::vector<Learned> ParseMessage(const Bytes& message) {
  const ExactBytes bytes(DnsResponseRecord(message));
  return Parse(bytes.Span());
}

struct DnsCase {
  const char* what;
  Bytes message;
  std::vector<Learned> expected;
};

// Pointer(12) points at the question name, which starts right after the 12-byte DNS header.
std::vector<DnsCase> DnsCases() {
  std::vector<DnsCase> cases;
  {
    DnsMessage m;
    m.Question("www.example.com").A(Pointer(12), 93, 184, 216, 34).A(Pointer(12), 93, 184, 216, 35);
    cases.push_back({"two address records for one name",
                     m.Build(),
                     {{"93.184.216.34", "www.example.com"}, {"93.184.216.35", "www.example.com"}}});
  }
  {
    DnsMessage m;
    m.Question("www.example.com");
    // The alias target's name starts after the 2-byte pointer owner and the 10 fixed bytes of
    // type, class, TTL and data length. A later pointer to aliasAt therefore reads the target
    // name.
    const std::uint16_t aliasAt = static_cast<std::uint16_t>(m.Offset() + 2 + 10);
    // Type 5 is CNAME, which gives no pair of its own; only the A record owned by its target does.
    m.Answer(Pointer(12), 5, Labels("edge.cdn.example.net")).A(Pointer(aliasAt), 10, 1, 2, 3);
    cases.push_back({"name record then address record under the alias target",
                     m.Build(),
                     {{"10.1.2.3", "edge.cdn.example.net"}}});
  }
  {
    // LabelsOpen leaves off the closing zero byte, so the pointer ends the name. The next answer
    // must be read from right after the two pointer bytes, not from where the pointer led.
    DnsMessage m;
    m.Question("example.com")
        .A(LabelsOpen("mail") + Pointer(12), 10, 0, 0, 25)
        .A(Pointer(12), 10, 0, 0, 26);
    cases.push_back({"label then pointer; the answer goes on right after the pointer",
                     m.Build(),
                     {{"10.0.0.25", "mail.example.com"}, {"10.0.0.26", "example.com"}}});
  }
  {
    DnsMessage m;
    m.Question("example.com");
    // mailAt is where the first answer's owner begins, so the second owner chains x, then mail,
    // then the question name through two pointers.
    const std::uint16_t mailAt = m.Offset();
    m.A(LabelsOpen("mail") + Pointer(12), 10, 0, 0, 25)
        .A(LabelsOpen("x") + Pointer(mailAt), 10, 0, 0, 26)
        .A(Pointer(12), 10, 0, 0, 27);
    cases.push_back({"two pointers in one name; the answer goes on after the first",
                     m.Build(),
                     {{"10.0.0.25", "mail.example.com"},
                      {"10.0.0.26", "x.mail.example.com"},
                      {"10.0.0.27", "example.com"}}});
  }
  {
    DnsMessage m;
    m.Question("example.org")
        .A(Labels("ns1.example.org"), 10, 0, 0, 53)
        .A(Pointer(12), 10, 0, 0, 54);
    cases.push_back({"owner written out in full",
                     m.Build(),
                     {{"10.0.0.53", "ns1.example.org"}, {"10.0.0.54", "example.org"}}});
  }
  {
    DnsMessage m;
    // Type 28 with 16 bytes is learned as IPv6. A type 1 record must carry 4 bytes, so one with 6
    // is skipped by its data length and the next answer is still read.
    m.Question("v6.example.com")
        .Answer(Pointer(12), 28, Bytes(16, 0x20))
        .Answer(Pointer(12), 1, Bytes{1, 2, 3, 4, 5, 6})
        .A(Pointer(12), 10, 6, 6, 6);
    cases.push_back({"an AAAA record is learned, an address record of 6 bytes skipped",
                     m.Build(),
                     {{"2020:2020:2020:2020:2020:2020:2020:2020", "v6.example.com"},
                      {"10.6.6.6", "v6.example.com"}}});
  }
  {
    // 255 characters is the longest name kept. At 256 the parser stops, so nothing from that
    // message is learned, not even the later short owner.
    const std::string name = NameOfLength(255);
    DnsMessage m;
    m.Question(name).A(Pointer(12), 10, 2, 5, 5);
    cases.push_back({"a name of 255 characters is kept", m.Build(), {{"10.2.5.5", name}}});
  }
  {
    DnsMessage m;
    m.Question(NameOfLength(256))
        .A(Pointer(12), 10, 2, 5, 6)
        .A(Labels("short.example"), 10, 2, 5, 7);
    cases.push_back({"a name of 256 characters ends the packet", m.Build(), {}});
  }
  {
    DnsMessage m;
    // Labels("") is the lone zero byte of the root name, reported as an empty name.
    m.Question("example.com").A(Labels(""), 10, 0, 0, 1);
    cases.push_back({"the root name stays empty", m.Build(), {{"10.0.0.1", ""}}});
  }
  {
    DnsMessage m;
    // Query() marks the message as a query, which is ignored even though it comes from port 53.
    m.Question("www.example.com").A(Pointer(12), 10, 0, 0, 1).Query();
    cases.push_back({"a query from port 53 stores nothing", m.Build(), {}});
  }
  {
    DnsMessage m;
    m.Question("www.example.com").A(Pointer(12), 10, 0, 0, 1).AnswerCount(0);
    cases.push_back({"an answer count of 0 stores nothing", m.Build(), {}});
  }
  {
    DnsMessage m;
    // With 40 answers claimed and one present, the parser stops at the message end and keeps what
    // it read.
    m.Question("www.example.com").A(Pointer(12), 10, 0, 0, 1).AnswerCount(40);
    cases.push_back(
        {"more answers counted than present", m.Build(), {{"10.0.0.1", "www.example.com"}}});
  }
  {
    DnsMessage m;
    m.Question("loop.example");
    // The owner points back to its own start, so following it only grows the name until the length
    // limit ends the message with nothing learned.
    const std::uint16_t self = m.Offset();
    m.A(LabelsOpen("a") + Pointer(self), 10, 0, 0, 2).A(Pointer(12), 10, 0, 0, 3);
    cases.push_back({"a pointer loop ends by the length limit", m.Build(), {}});
  }
  {
    DnsMessage m;
    // 0x3FFF is the largest 14-bit pointer offset, far past this short message.
    m.Question("far.example").A(Pointer(0x3FFF), 10, 0, 0, 4);
    cases.push_back({"a pointer past the message", m.Build(), {}});
  }
  {
    DnsMessage m;
    m.Question("far.example").A(LabelsOpen("x") + Pointer(0x3FFF), 10, 0, 0, 4);
    cases.push_back({"a pointer after a label past the message", m.Build(), {}});
  }
  {
    DnsMessage m;
    m.Question("big.example").A(Pointer(12), 10, 0, 0, 5).Answer(Pointer(12), 1, Bytes{});
    Bytes b = m.Build();
    // The second answer's data is empty, so the last two bytes of the message are its data length.
    b[b.size() - 2] = 0xFF;  // the second answer's data length runs far past the message
    b[b.size() - 1] = 0xFF;
    cases.push_back({"a data length past the message", b, {{"10.0.0.5", "big.example"}}});
  }
  return cases;
}

TEST(DnsAnswerParser, Cases) {
  for (const DnsCase& c : DnsCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseMessage(c.message), c.expected);
  }
}

// Only the first case is an incoming UDP response from source port 53. Direction, protocol, a
// different source port or 53 as the destination each stop parsing.
TEST(DnsAnswerParser, OnlyIncomingUdpFromPort53IsParsed) {
  DnsMessage m;
  m.Question("www.example.com").A(Pointer(12), 10, 0, 0, 1);
  struct Case {
    const char* what;
    RecordBuilder builder;
    std::size_t expected;
  };
  const Case cases[] = {
      {"incoming UDP from 53", RecordBuilder().From("10.0.0.53", 53).To("10.0.0.2", 4000).Udp(), 1},
      {"outgoing UDP from 53",
       RecordBuilder().From("10.0.0.53", 53).To("10.0.0.2", 4000).Udp().Outgoing(), 0},
      {"TCP from 53", RecordBuilder().From("10.0.0.53", 53).To("10.0.0.2", 4000).Tcp(), 0},
      {"UDP from 5353", RecordBuilder().From("10.0.0.53", 5353).To("10.0.0.2", 4000).Udp(), 0},
      {"UDP to 53", RecordBuilder().From("10.0.0.53", 4000).To("10.0.0.2", 53).Udp(), 0},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    const ExactBytes bytes(c.builder.Data(m.Build()).Build());
    EXPECT_EQ(Parse(bytes.Span()).size(), c.expected);
  }
}

TEST(DnsAnswerParser, MessageStartFollowsTheIpHeaderLength) {
  DnsMessage m;
  m.Question("opt.example").A(Pointer(12), 10, 9, 9, 9);
  std::vector<std::byte> record = DnsResponseRecord(m.Build());
  // Four bytes of IP options after the 20-byte IP header, and the header length raised to 6.
  record.insert(record.begin() + 36 + 14 + 20, 4, std::byte{1});
  // A record starts with 36 header bytes and then 14 Ethernet bytes, so this is the first IP byte:
  // version 4 with a header length of 6 four-byte words. payloadLen grows by the four inserted
  // bytes so the frame stays whole.
  record[36 + 14] = std::byte{0x46};
  CaptureRecordHeader h;
  std::memcpy(&h, record.data(), sizeof h);
  h.payloadLen += 4;
  std::memcpy(record.data(), &h, sizeof h);

  const ExactBytes bytes(record);
  EXPECT_EQ(Parse(bytes.Span()), (std::vector<Learned>{{"10.9.9.9", "opt.example"}}));
}

// Answers carried over IPv6 give their A and AAAA names alike; the message is found past the
// extension headers, and a later fragment carries no UDP header to find it by.
TEST(DnsAnswerParser, AnswersOverIpv6) {
  DnsMessage m;
  m.Question("dual.example")
      .Answer(Pointer(12), 28, Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80})
      .A(Pointer(12), 10, 8, 8, 8);
  const std::vector<std::byte> plain = RecordBuilder()
                                           .From6("2001:db8::53", 53)
                                           .To6("2001:db8::2", 40000)
                                           .Udp()
                                           .Data(m.Build())
                                           .Build();
  // The AAAA answer comes first in the message, so its pair comes first.
  const std::vector<Learned> both = {{"2001:db8::80", "dual.example"},
                                     {"10.8.8.8", "dual.example"}};
  struct Case {
    const char* what;
    std::vector<std::byte> record;
    std::vector<Learned> expected;
  };
  const Case cases[] = {
      {"no extension header", plain, both},
      {"behind a Hop-by-Hop header", WithIpv6Extension(plain, {0, 0, 1, 4, 0, 0, 0, 0}), both},
      {"behind sixteen bytes of Destination Options",
       WithIpv6Extension(plain, {60, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), both},
      {"first fragment", WithIpv6Extension(plain, {44, 0, 0x00, 0x01, 0, 0, 0, 7}), both},
      {"later fragment", WithIpv6Extension(plain, {44, 0, 0x00, 0x08, 0, 0, 0, 7}), {}},
      {"TCP from 53",
       RecordBuilder()
           .From6("2001:db8::53", 53)
           .To6("2001:db8::2", 4000)
           .Tcp()
           .Data(m.Build())
           .Build(),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExactBytes bytes(c.record);
    EXPECT_EQ(Parse(bytes.Span()), c.expected);
  }
}

TEST(DnsAnswerParser, ReadsOnlyWhatPayloadLenAndTheBytesAllow) {
  DnsMessage m;
  m.Question("two.example").A(Pointer(12), 10, 0, 0, 1);
  // firstEnds counts frame bytes up to the end of the first answer: 14 Ethernet, 20 IPv4, 8 UDP,
  // then the message so far. Either limit, payloadLen or the real byte count, must stop the parser
  // there.
  const std::size_t firstEnds = 14 + 20 + 8 + m.Offset();
  m.A(Pointer(12), 10, 0, 0, 2);
  const std::vector<std::byte> full = DnsResponseRecord(m.Build());

  {
    SCOPED_TRACE("payloadLen ends after the first answer; the bytes go on");
    std::vector<std::byte> record = full;
    const auto len = static_cast<std::uint32_t>(firstEnds);
    // payloadLen is the 4-byte field at offset 32 of the 36-byte record header.
    std::memcpy(record.data() + 32, &len, 4);
    const ExactBytes bytes(record);
    EXPECT_EQ(Parse(bytes.Span()).size(), 1u);
  }
  {
    SCOPED_TRACE("payloadLen claims the whole message; the bytes end after the first answer");
    // 36 + firstEnds keeps the record header and the frame up to the end of the first answer.
    const ExactBytes bytes(std::span<const std::byte>(full).first(36 + firstEnds));
    EXPECT_EQ(Parse(bytes.Span()).size(), 1u);
  }
}

// Every cut of a good response, with payloadLen either claiming the whole frame or matching
// the cut: never a read past the bytes, and names appear only as their answers become whole.
TEST(DnsAnswerParser, TruncatedResponsesNeverReadPastTheRecord) {
  DnsMessage m;
  m.Question("www.example.com");
  const std::uint16_t aliasAt = static_cast<std::uint16_t>(m.Offset() + 2 + 10);
  m.Answer(Pointer(12), 5, Labels("edge.example.net"))
      .A(LabelsOpen("x") + Pointer(aliasAt), 10, 0, 0, 1)
      .A(Pointer(12), 10, 0, 0, 2);
  const std::vector<std::byte> full = DnsResponseRecord(m.Build());
  // previous carries across every cut and both payloadLen settings, so the number of names may
  // only grow as more bytes are kept. The CNAME gives none, so the full record ends with two.
  std::size_t previous = 0;
  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE(cut);
    for (bool claimWhole : {true, false}) {
      std::vector<std::byte> record(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
      // With claimWhole false, payloadLen is set to the bytes left after the header, matching the
      // cut.
      if (!claimWhole && cut >= 36) {
        const auto len = static_cast<std::uint32_t>(cut - 36);
        std::memcpy(record.data() + 32, &len, 4);
      }
      const ExactBytes bytes(record);
      CaptureRecord view;
      // Cuts too short for View to accept are skipped.
      if (!CaptureRecord::View(bytes.Span(), view)) continue;
      RecordingSink sink;
      ParseDnsResponse(view, sink);
      EXPECT_GE(sink.learned.size(), previous);
      previous = sink.learned.size();
    }
  }
  EXPECT_EQ(previous, 2u);
}

TEST(DnsAnswerParser, GarbageNeverReadsPastTheRecord) {
  // A fixed seed gives the same frames on every run.
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> length(0, 1600);
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::byte> record = DnsResponseRecord(Bytes{});
    const std::size_t frame = length(random);
    record.resize(36 + frame);
    for (std::size_t k = 36; k < record.size(); ++k) record[k] = std::byte(byte(random));
    // Steer most frames past the first checks so the answer loop sees garbage.
    const std::size_t m =
        14 + 4 * (frame > 14 ? (std::to_integer<std::size_t>(record[36 + 14]) & 15) : 5) + 8;
    // Three frames in four are steered and every fourth stays wholly random. The top bit of DNS
    // byte 2 marks a response, and bytes 6 and 7 give an answer count of 1 to 8.
    if (i % 4 != 0 && frame > m + 7) {
      record[36 + m + 2] |= std::byte{0x80};
      record[36 + m + 6] = std::byte{0};
      record[36 + m + 7] = std::byte(1 + byte(random) % 8);
    }
    // Every third frame claims 1514 bytes of payload whatever its real length, so the parser must
    // also bound its reads by the bytes.
    const auto claimed = static_cast<std::uint32_t>(i % 3 == 0 ? 1514 : frame);
    std::memcpy(record.data() + 32, &claimed, 4);
    const ExactBytes bytes(record);
    CaptureRecord view;
    ASSERT_TRUE(CaptureRecord::View(bytes.Span(), view));
    RecordingSink sink;
    ParseDnsResponse(view, sink);
    for (const Learned& l : sink.learned) ASSERT_LE(l.name.size(), 255u);
  }
}

// Counts allocations and fails the ones it is told to.
class TestNameCache final : public NameCache {
 public:
  using NameCache::NameCache;
  int allocations = 0;
  int failFrom = -1;  // the allocation with this number and later ones fail
  int failUntil = -1;

 protected:
  NameCacheEntry* NewEntry() override {
    const int n = allocations++;
    // Allocation n fails when failFrom <= n and, if failUntil is set, n < failUntil. For example,
    // 2 and 3 fail allocation 2 alone.
    if (n >= failFrom && failFrom >= 0 && (failUntil < 0 || n < failUntil)) return nullptr;
    return NameCache::NewEntry();
  }
};

std::uint32_t HostAddr(std::uint32_t i) {
  // The address 10.0.0.i, in network order.
  return HostToNet32(0x0A000000u + i);
}

std::string LookUp(const NameCache& cache, std::uint32_t address) {
  char buffer[kCachedNameSize];
  if (!cache.LookUpName(address, buffer, sizeof buffer)) return "(none)";
  return buffer;
}

// The IPv4 list holds 500 entries. Once full, each new name overwrites the entry at FillPosition
// and moves it on, wrapping to 0.
TEST(NameCache, FiveHundredEntriesThenOverwritesInListOrder) {
  RecordingNotifier notifier;
  TestNameCache cache(notifier);
  for (std::uint32_t i = 1; i <= 500; ++i)
    cache.RememberName(HostAddr(i), "host" + std::to_string(i));
  EXPECT_EQ(cache.EntryCount(), 500u);
  EXPECT_TRUE(cache.Full());
  EXPECT_EQ(cache.FillPosition(), 0);
  EXPECT_EQ(LookUp(cache, HostAddr(1)), "host1");
  EXPECT_EQ(LookUp(cache, HostAddr(500)), "host500");

  cache.RememberName(HostAddr(9001), "fresh1");  // overwrites the head
  EXPECT_EQ(LookUp(cache, HostAddr(1)), "(none)");
  EXPECT_EQ(LookUp(cache, HostAddr(9001)), "fresh1");
  EXPECT_EQ(cache.FillPosition(), 1);

  cache.RememberName(HostAddr(9002), "fresh2");  // overwrites the second entry
  EXPECT_EQ(LookUp(cache, HostAddr(2)), "(none)");
  EXPECT_EQ(LookUp(cache, HostAddr(3)), "host3");

  // The last entry's address now also stands in the third entry, which is nearer the head.
  cache.RememberName(HostAddr(500), "renamed");
  EXPECT_EQ(LookUp(cache, HostAddr(500)), "renamed");
  EXPECT_EQ(LookUp(cache, HostAddr(3)), "(none)");

  // After the three overwrites the position is 3, and 997 more bring it to 1000, which wraps to 0.
  for (std::uint32_t i = 0; i < 997; ++i) cache.RememberName(HostAddr(20000 + i), "later");
  EXPECT_EQ(cache.FillPosition(), 0);
  EXPECT_EQ(cache.EntryCount(), 500u);
  // Overwrites reuse entries, so only the first 500 names allocated.
  EXPECT_EQ(cache.allocations, 500);
  EXPECT_TRUE(notifier.Messages().empty());
}

Ipv6Address HostAddr6(std::uint32_t i) {
  // 2001:db8:: with i in network order as its last four bytes.
  Ipv6Address a = Ipv6("2001:db8::");
  const std::uint32_t net = HostToNet32(i);
  std::memcpy(a.data() + 12, &net, 4);
  return a;
}

std::string LookUp6(const NameCache& cache, const Ipv6Address& address) {
  char buffer[kCachedNameSize];
  if (!cache.LookUpName6(address, buffer, sizeof buffer)) return "(none)";
  return buffer;
}

// AAAA answers fill a list of their own: however many come, every IPv4 name stays, and the
// IPv6 list overwrites its own oldest as the IPv4 one does.
TEST(NameCache, Ipv6NamesNeverPushOutIpv4Names) {
  RecordingNotifier notifier;
  TestNameCache cache(notifier);
  for (std::uint32_t i = 1; i <= 500; ++i) {
    cache.RememberName(HostAddr(i), "host" + std::to_string(i));
    cache.RememberName6(HostAddr6(i), "six" + std::to_string(i));
  }
  for (std::uint32_t i = 501; i <= 700; ++i)
    cache.RememberName6(HostAddr6(i), "six" + std::to_string(i));

  // The IPv6 list filled to 500 and overwrote its 200 oldest, while the IPv4 list and its
  // FillPosition are untouched.
  EXPECT_EQ(cache.EntryCount(), 500u);
  EXPECT_EQ(cache.FillPosition(), 0);
  EXPECT_EQ(cache.Ipv6EntryCount(), 500u);
  EXPECT_TRUE(cache.Ipv6Full());
  for (std::uint32_t i = 1; i <= 500; ++i)
    ASSERT_EQ(LookUp(cache, HostAddr(i)), "host" + std::to_string(i)) << i;
  EXPECT_EQ(LookUp6(cache, HostAddr6(200)), "(none)");
  EXPECT_EQ(LookUp6(cache, HostAddr6(201)), "six201");
  EXPECT_EQ(LookUp6(cache, HostAddr6(700)), "six700");
  // The families never answer for each other, even where the bytes agree.
  Ipv6Address mapped = Ipv6("::ffff:0.0.0.0");
  const std::uint32_t v4 = HostAddr(7);
  std::memcpy(mapped.data() + 12, &v4, 4);
  EXPECT_EQ(LookUp6(cache, mapped), "(none)");
  // 500 IPv4 and 500 IPv6 allocations; the last 200 IPv6 names reused entries.
  EXPECT_EQ(cache.allocations, 1000);
  EXPECT_TRUE(notifier.Messages().empty());
}

// The name is cut to size - 1 characters and NUL-terminated, the rest of the first size bytes are
// zeroed, and nothing past size is written. A size of 1 gives the empty string.
TEST(NameCache, LookUpCutsToTheBuffer) {
  RecordingNotifier notifier;
  NameCache cache(notifier);
  const std::string name = "abcdefghij.klmno.com";  // 20 characters
  cache.RememberName(HostAddr(7), name);
  struct Case {
    std::size_t size;
    std::string expected;
  };
  for (const Case& c : {Case{10, "abcdefghi"}, Case{20, name.substr(0, 19)}, Case{21, name},
                        Case{64, name}, Case{1, ""}}) {
    SCOPED_TRACE(c.size);
    char buffer[80];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_TRUE(cache.LookUpName(HostAddr(7), buffer, c.size));
    EXPECT_EQ(std::string(buffer), c.expected);
    for (std::size_t k = c.expected.size(); k < c.size; ++k) EXPECT_EQ(buffer[k], '\0') << k;
    for (std::size_t k = c.size; k < sizeof buffer; ++k) ASSERT_EQ(buffer[k], 'x') << k;
  }

  char untouched[10];
  std::memset(untouched, 'x', sizeof untouched);
  // An unknown address returns false and leaves the buffer as it was.
  EXPECT_FALSE(cache.LookUpName(HostAddr(8), untouched, sizeof untouched));
  EXPECT_EQ(std::string(untouched, sizeof untouched), std::string(10, 'x'));
}

TEST(NameCache, KeepsAtMost255Characters) {
  RecordingNotifier notifier;
  NameCache cache(notifier);
  cache.RememberName(HostAddr(1), std::string(300, 'n'));
  // A 300-character name is kept as its first 255.
  EXPECT_EQ(LookUp(cache, HostAddr(1)), std::string(255, 'n'));
}

// Allocations 0 and 2 fail, and each failure drops only its own name and shows one message.
// Allocations 1 and 3 succeed, so two entries stand and FillPosition is 2. The first failure's
// text differs from the later one.
TEST(NameCache, AllocationFailureLosesOneNameWithAMessage) {
  RecordingNotifier notifier;
  TestNameCache cache(notifier);
  cache.failFrom = 0;
  cache.failUntil = 1;
  cache.RememberName(HostAddr(1), "lost1");
  EXPECT_EQ(cache.EntryCount(), 0u);
  cache.RememberName(HostAddr(2), "kept2");
  cache.failFrom = 2;
  cache.failUntil = 3;
  cache.RememberName(HostAddr(3), "lost3");
  cache.RememberName(HostAddr(4), "kept4");

  EXPECT_EQ(LookUp(cache, HostAddr(1)), "(none)");
  EXPECT_EQ(LookUp(cache, HostAddr(2)), "kept2");
  EXPECT_EQ(LookUp(cache, HostAddr(3)), "(none)");
  EXPECT_EQ(LookUp(cache, HostAddr(4)), "kept4");
  EXPECT_EQ(cache.EntryCount(), 2u);
  EXPECT_EQ(cache.FillPosition(), 2);

  const std::vector<Message> messages = notifier.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "Unable to allocate the first DNS buffers!");
  EXPECT_EQ(messages[1].text, "Unable to allocate the DNS buffers!");
  for (const Message& msg : messages) {
    EXPECT_EQ(msg.caption, "Error");
    EXPECT_EQ(msg.icon, MessageIcon::Error);
    EXPECT_TRUE(msg.ownedByFrame);
  }
}

// The box waits for the user-interface thread; if the cache's lock were still held, a lookup
// there (under the session lock) would wait for the helper thread for ever.
class LookingUpNotifier final : public Notifier {
 public:
  // Set after the cache is built, because the cache takes the notifier in its constructor.
  const NameCache* cache = nullptr;
  bool lookupFinished = false;
  std::thread uiThread;

  // Runs a lookup on another thread and waits up to five seconds for it. lookupFinished stays
  // false if the lookup was still blocked then.
  MessageAnswer Show(const Message&) override {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // The thread is kept in uiThread so the test can join it even after a timeout.
    uiThread = std::thread([this, done] {
      (void)LookUp(*cache, HostAddr(1));
      done->set_value();
    });
    lookupFinished = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    return MessageAnswer::Ok;
  }
};

TEST(NameCache, MessageIsShownWithoutHoldingTheLock) {
  LookingUpNotifier notifier;
  TestNameCache cache(notifier);
  notifier.cache = &cache;
  // failUntil stays -1, so every allocation fails and the first RememberName shows the box.
  cache.failFrom = 0;
  cache.RememberName(HostAddr(1), "lost");
  notifier.uiThread.join();
  EXPECT_TRUE(notifier.lookupFinished);
}

TEST(NameCache, LookupsRunWhileTheHelperRemembers) {
  RecordingNotifier notifier;
  NameCache cache(notifier);
  // The helper cycles through 700 addresses, more than the 500 entries, so lookups run against
  // constant overwrites. Any name found must start with 'h'.
  std::thread helper([&] {
    for (std::uint32_t i = 0; i < 3000; ++i)
      cache.RememberName(HostAddr(i % 700), "h" + std::to_string(i));
  });
  for (std::uint32_t i = 0; i < 3000; ++i) {
    char buffer[32];
    if (cache.LookUpName(HostAddr(i % 700), buffer, sizeof buffer)) {
      ASSERT_EQ(buffer[0], 'h');
    }
  }
  helper.join();
  EXPECT_EQ(cache.EntryCount(), 500u);
  // The last write, number 2999, went to address 2999 % 700 = 199, and must be the name found
  // there.
  EXPECT_EQ(LookUp(cache, HostAddr(2999 % 700)), "h2999");
}

}  // namespace
}  // namespace tw::test
