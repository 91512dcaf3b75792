/*
 * Tests InfoExtractor. It picks a kind of text from the first record of a session: a DNS query
 * name, a whois query, a mail recipient, a server's host name, or nothing. It then fills a fixed
 * text buffer from that record and later ones until it reports done. Session drives an extractor
 * the way a capture session would. First calls ChooseKind and then Extract on the same record, and
 * Next calls Extract until done. Records come from RecordBuilder, are viewed through
 * CaptureRecord::View over ExactBytes, and after each call the buffer's last character must still
 * be NUL. The cases cover truncated frames, header lengths past the frame, IPv6 extension headers,
 * the 9600-byte mail buffer and random garbage.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "display/InfoExtractor.h"
#include "display/NameCache.h"
#include "support/DnsMessage.h"
#include "support/ExactBytes.h"
#include "support/RecordBuilder.h"
#include "support/RecordingNotifier.h"

namespace tw::test {
namespace {

// TCP header flags byte within the frame (IP header of 20 bytes).
constexpr std::size_t kTcpFlagsAt = 14 + 20 + 13;
// 14 Ethernet + 20 IP + 12 = byte 46 of the frame. Its high nibble is the TCP header length in
// 32-bit words, so 0xF0 claims a 60-byte header.
constexpr std::size_t kTcpDataOffsetAt = 14 + 20 + 12;
// ACK alone, so writing it over the flags byte clears PSH while the segment keeps its data.
constexpr std::uint8_t kAck = 0x10;

// frameOffset counts from the start of the frame, past the record header; at() throws if the
// offset lies outside the record. The record is taken by value, so callers get a patched copy.
std::vector<std::byte> Patch(std::vector<std::byte> record, std::size_t frameOffset,
                             std::uint8_t value) {
  record.at(kRecordHeaderSize + frameOffset) = std::byte{value};
  return record;
}

// The part of a session the extraction works on: its extractor, text and finished flag.
class Session {
 public:
  // With names null, host-name lookups have nowhere to look, and the host-name tests expect an
  // empty text.
  explicit Session(const NameLookup* names = nullptr)
      : names_(names), extractor_(std::make_unique<InfoExtractor>()) {}

  // The kind is chosen once, from this record only; Next never chooses again.
  void First(const std::vector<std::byte>& record) {
    View(record, [&](const CaptureRecord& r) {
      extractor_->ChooseKind(r);
      done_ = extractor_->Extract(r, text_, names_);
    });
  }
  // Once done, later records are ignored, as a session stops feeding a finished extractor.
  void Next(const std::vector<std::byte>& record) {
    if (done_) return;
    View(record, [&](const CaptureRecord& r) { done_ = extractor_->Extract(r, text_, names_); });
  }

  [[nodiscard]] bool Done() const { return done_; }
  [[nodiscard]] std::string Text() const { return text_.data(); }
  [[nodiscard]] InfoKind Kind() const { return extractor_->Kind(); }
  [[nodiscard]] std::uint32_t MailUsed() const { return extractor_->MailUsed(); }

 private:
  // If CaptureRecord::View rejects the record, ASSERT_TRUE fails the test and returns from this
  // helper before use runs. The NUL check makes Text() safe to read with data().
  template <typename F>
  void View(const std::vector<std::byte>& record, F&& use) {
    const ExactBytes bytes(record);
    CaptureRecord r;
    ASSERT_TRUE(CaptureRecord::View(bytes.Span(), r));
    use(r);
    ASSERT_EQ(text_[kInfoTextSize - 1], '\0');
  }

  const NameLookup* names_;
  // On the heap so that AddressSanitizer sees a read past the mail buffer.
  std::unique_ptr<InfoExtractor> extractor_;
  // Zero-initialized, so the text starts empty and an extraction that writes nothing leaves "".
  std::array<char, kInfoTextSize> text_{};
  bool done_ = false;
};

RecordBuilder ToServer(std::uint16_t port) {
  return RecordBuilder().From("192.168.0.2", 40000).To("10.0.0.9", port).Outgoing();
}

RecordBuilder ToServer6(std::uint16_t port) {
  return RecordBuilder().From6("2001:db8::2", 40000).To6("2001:db8::9", port).Outgoing();
}

// A query message from DnsMessage followed by the raw question bytes, so a question can be cut
// short or left without its closing zero label.
std::vector<std::byte> DnsQuery(const Bytes& question) {
  return ToServer(53).Udp().Data(DnsMessage().Query().Append({}).Build() + question).Build();
}

std::vector<std::byte> Segment(std::uint16_t port, std::string_view data) {
  return ToServer(port).Tcp().Data(data).Build();
}

// Only UDP to 53 gives DnsQuery, and TCP to 53 falls through to HostName like any other TCP port
// except 43 and 25. ICMP, ICMPv6 and an EtherType other than IP give None.
TEST(InfoExtractor, ChoosesTheKindFromTheFirstRecord) {
  struct Case {
    const char* what;
    RecordBuilder record;
    InfoKind kind;
  };
  const Case cases[] = {
      {"UDP to 53", ToServer(53).Udp(), InfoKind::DnsQuery},
      {"UDP to 5353", ToServer(5353).Udp(), InfoKind::None},
      {"TCP to 43", ToServer(43).Tcp(), InfoKind::WhoisQuery},
      {"TCP to 25", ToServer(25).Tcp(), InfoKind::MailRecipient},
      {"TCP to 80", ToServer(80).Tcp(), InfoKind::HostName},
      {"TCP to 53", ToServer(53).Tcp(), InfoKind::HostName},
      {"ICMP", ToServer(0).Icmp(), InfoKind::None},
      {"not IP", ToServer(25).Tcp().EtherType(0x88CC), InfoKind::None},
      {"UDP to 53 over IPv6", ToServer6(53).Udp(), InfoKind::DnsQuery},
      {"TCP to 43 over IPv6", ToServer6(43).Tcp(), InfoKind::WhoisQuery},
      {"TCP to 25 over IPv6", ToServer6(25).Tcp(), InfoKind::MailRecipient},
      {"TCP to 443 over IPv6", ToServer6(443).Tcp(), InfoKind::HostName},
      {"ICMPv6", ToServer6(0).IpProtocol(58), InfoKind::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    s.First(c.record.Build());
    EXPECT_EQ(s.Kind(), c.kind);
  }
}

TEST(InfoExtractor, NoneLeavesTheTextAloneAndIsDoneAtOnce) {
  // ChooseKind is never called here, so the kind stays None; Extract reports done and the 'k'
  // already in the buffer survives.
  InfoExtractor extractor;  // a session started from outside keeps the kind of a new one
  std::array<char, kInfoTextSize> text{};
  text[0] = 'k';
  const ExactBytes bytes(Segment(25, "RCPT TO:<bob@example.com>\r\n"));
  CaptureRecord r;
  ASSERT_TRUE(CaptureRecord::View(bytes.Span(), r));
  EXPECT_TRUE(extractor.Extract(r, text, nullptr));
  EXPECT_EQ(std::string(text.data()), "k");
}

TEST(InfoExtractor, DnsQueryName) {
  const std::string longName = NameOfLength(150);
  struct Case {
    const char* what;
    std::vector<std::byte> record;
    std::string text;
  };
  // For the long name, "Query " takes 6 characters, so 93 of the 150 fit before the NUL ends the
  // 100-byte buffer. A label length of 5 with only 2 bytes left yields "ab". Patching byte 14 to
  // 0x4F claims a 60-byte IP header, which ends at byte 74 of a 59-byte frame; only the prefix
  // "Query " is written.
  const Case cases[] = {
      {"three labels", DnsQuery(Labels("www.example.com") + Bytes{0, 1, 0, 1}),
       "Query www.example.com"},
      {"the root name drops the prefix's blank", DnsQuery(Labels("")), "Query"},
      {"a long name is cut at 99 characters", DnsQuery(Labels(longName)),
       ("Query " + longName).substr(0, 99)},
      {"the frame ends inside a label", DnsQuery(Bytes{5, 'a', 'b'}), "Query ab"},
      {"the frame ends after a label", DnsQuery(Bytes{3, 'a', 'b', 'c'}), "Query abc."},
      {"no question", DnsQuery(Bytes{}), "Query "},
      {"the frame ends before the IP header", ToServer(53).Udp().FrameLength(14).Build(), "Query "},
      {"an IP header length past the frame", Patch(DnsQuery(Labels("a.b")), 14, 0x4F), "Query "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    s.First(c.record);
    EXPECT_TRUE(s.Done());
    EXPECT_EQ(s.Text(), c.text);
  }
}

TEST(InfoExtractor, WhoisQueryWaitsForPushedData) {
  struct Case {
    const char* what;
    std::vector<std::byte> record;
    bool done;
    std::string text;
  };
  // Only a segment with PSH set and data is taken. "Look up " is 8 characters, so 91 'q's fill the
  // remaining room.
  const Case cases[] = {
      {"the query line", Segment(43, "192.0.2.1\r\n"), true, "Look up 192.0.2.1\r\n"},
      {"a long query is cut", Segment(43, std::string(200, 'q')), true,
       "Look up " + std::string(91, 'q')},
      {"an acknowledgement without PSH", Patch(Segment(43, "192.0.2.1\r\n"), kTcpFlagsAt, kAck),
       false, ""},
      {"PSH without data", Segment(43, ""), false, ""},
      {"a data offset past the frame", Patch(Segment(43, "x"), kTcpDataOffsetAt, 0xF0), false, ""},
      {"the frame ends inside the TCP header", ToServer(43).Tcp().FrameLength(14 + 20 + 10).Build(),
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    s.First(ToServer(43).Tcp().Build());  // the handshake's first segment carries no data
    EXPECT_FALSE(s.Done());
    s.Next(c.record);
    EXPECT_EQ(s.Done(), c.done);
    EXPECT_EQ(s.Text(), c.text);
  }
}

struct MailStep {
  std::vector<std::byte> record;
  bool done;
  std::string text;
};

// The first segment carries no data, so mail extraction must still be waiting before any step
// runs.
void RunMail(const std::vector<MailStep>& steps) {
  Session s;
  s.First(ToServer(25).Tcp().Build());
  ASSERT_FALSE(s.Done());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    s.Next(steps[i].record);
    EXPECT_EQ(s.Done(), steps[i].done);
    EXPECT_EQ(s.Text(), steps[i].text);
  }
}

TEST(InfoExtractor, MailRecipientAcrossSegments) {
  const std::string to = "Email to <bob@example.com>";
  struct Case {
    const char* what;
    std::vector<MailStep> steps;
  };
  // Segments are appended to one buffer, so a RCPT TO split three ways is still found. If the
  // ACK-only segment were collected, the buffer would already hold the whole address at that step
  // and done would turn true too early. For the cut address, "Email to " (9) plus '<' plus 89 'r's
  // makes 99 characters.
  const Case cases[] = {
      {"MAIL FROM, then RCPT TO in a later segment",
       {{Segment(25, "MAIL FROM:<alice@example.org>\r\n"), false, ""},
        {Segment(25, "RCPT TO:<bob@example.com>\r\n"), true, to}}},
      {"RCPT TO split over three segments",
       {{Segment(25, "RCPT T"), false, ""},
        {Segment(25, "O:<bob@exa"), false, ""},
        {Segment(25, "mple.com>\r\n"), true, to}}},
      {"the first < after RCPT TO, not an earlier one",
       {{Segment(25, "MAIL FROM:<alice@example.org>\r\nRCPT TO:<bob@example.com>\r\n"), true, to}}},
      {"a bare acknowledgement is not collected",
       {{Segment(25, "RCPT TO:<bob@"), false, ""},
        {Patch(Segment(25, "example.com>"), kTcpFlagsAt, kAck), false, ""},
        {Segment(25, "example.com>\r\n"), true, to}}},
      {"an address longer than the room is cut",
       {{Segment(25, "RCPT TO:<" + std::string(200, 'r') + ">\r\n"), true,
         "Email to <" + std::string(89, 'r')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunMail(c.steps);
  }
}

// 8 segments of 1200 bytes give exactly 9600. The next segment would overflow the buffer, so it is
// not appended: MailUsed stays 9600, and the text gets only its prefix.
TEST(InfoExtractor, MailGivesUpAfter9600Bytes) {
  Session s;
  s.First(ToServer(25).Tcp().Build());
  // Exactly 9600 bytes without a recipient are still collected and searched.
  for (int i = 0; i < 8; ++i) {
    s.Next(Segment(25, std::string(1200, 'x')));
    ASSERT_FALSE(s.Done());
    ASSERT_EQ(s.Text(), "");
  }
  EXPECT_EQ(s.MailUsed(), 9600u);
  // One byte more gives up for good, even with the recipient in it.
  s.Next(Segment(25, "RCPT TO:<late@example.com>\r\n"));
  EXPECT_TRUE(s.Done());
  EXPECT_EQ(s.Text(), "Email to ");
  EXPECT_EQ(s.MailUsed(), 9600u);
}

// 7 × 1200 plus a last segment of 1200 bytes ending in the recipient puts its closing '>' at the
// buffer's final byte, 9600. The search must reach that byte without going past it.
TEST(InfoExtractor, MailRecipientInTheLastBytesOfTheBuffer) {
  Session s;
  s.First(ToServer(25).Tcp().Build());
  const std::string rcpt = "RCPT TO:<bob@example.com>";
  for (int i = 0; i < 7; ++i) s.Next(Segment(25, std::string(1200, 'x')));
  s.Next(Segment(25, std::string(1200 - rcpt.size(), 'x') + rcpt));
  EXPECT_EQ(s.MailUsed(), 9600u);
  EXPECT_TRUE(s.Done());
  EXPECT_EQ(s.Text(), "Email to <bob@example.com>");
}

TEST(InfoExtractor, HostNameFromTheNameCache) {
  RecordingNotifier notifier;
  NameCache cache(notifier);
  const std::string longName = NameOfLength(200);
  cache.RememberName(Addr("10.0.0.9"), "www.example.com");
  cache.RememberName(Addr("10.0.0.10"), longName);
  struct Case {
    const char* what;
    const NameLookup* names;
    const char* server;
    std::string text;
  };
  // "Access " takes 7 characters, leaving 92 of the 200-character name. An unknown server or no
  // cache still counts as done, with nothing written.
  const Case cases[] = {
      {"a known server", &cache, "10.0.0.9", "Access www.example.com"},
      {"a long name is cut", &cache, "10.0.0.10", "Access " + longName.substr(0, 92)},
      {"an unknown server", &cache, "10.0.0.11", ""},
      {"no cache", nullptr, "10.0.0.9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(c.names);
    s.First(RecordBuilder().From("192.168.0.2", 40000).To(c.server, 80).Outgoing().Tcp().Build());
    EXPECT_TRUE(s.Done());
    EXPECT_EQ(s.Text(), c.text);
  }

  // The answer came after the connection's first packet: the text stays empty.
  Session late(&cache);
  // The lookup happens only when the first record is extracted; done is already true, so Next does
  // nothing.
  late.First(
      RecordBuilder().From("192.168.0.2", 40001).To("10.0.0.12", 80).Outgoing().Tcp().Build());
  cache.RememberName(Addr("10.0.0.12"), "late.example.com");
  late.Next(
      RecordBuilder().From("192.168.0.2", 40001).To("10.0.0.12", 80).Outgoing().Tcp().Build());
  EXPECT_EQ(late.Text(), "");
}

// Over IPv6 the texts are found past the IPv6 header and its extension headers; a later
// fragment has no transport header and so no text yet.
TEST(InfoExtractor, TextsOverIpv6) {
  RecordingNotifier notifier;
  NameCache cache(notifier);
  // RememberName6 takes an Ipv6Address, so the 16 parsed bytes are copied into one.
  Ipv6Address server{};
  std::uint8_t raw[16];
  Addr6("2001:db8::9", raw);
  std::memcpy(server.data(), raw, 16);
  cache.RememberName6(server, "www6.example.org");
  cache.RememberName(Addr("10.0.0.9"), "www4.example.org");
  const Bytes question = Labels("www6.example.org") + Bytes{0, 28, 0, 1};
  const auto query = ToServer6(53).Udp().Data(DnsMessage().Query().Append({}).Build() + question);
  const Bytes hopByHop = {0, 0, 1, 4, 0, 0, 0, 0};
  const Bytes firstFragment = {44, 0, 0, 1, 0, 0, 0, 9};
  const Bytes laterFragment = {44, 0, 0, 0x08, 0, 0, 0, 9};
  struct Case {
    const char* what;
    std::vector<std::byte> record;
    bool done;
    std::string text;
  };
  const Case cases[] = {
      {"DNS query", query.Build(), true, "Query www6.example.org"},
      {"DNS query behind a Hop-by-Hop header", WithIpv6Extension(query.Build(), hopByHop), true,
       "Query www6.example.org"},
      {"DNS query in a first fragment", WithIpv6Extension(query.Build(), firstFragment), true,
       "Query www6.example.org"},
      {"whois query", ToServer6(43).Tcp().Data("example.org\r\n").Build(), true,
       "Look up example.org\r\n"},
      {"whois query behind Destination Options",
       WithIpv6Extension(ToServer6(43).Tcp().Data("example.org\r\n").Build(),
                         {60, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       true, "Look up example.org\r\n"},
      {"whois query in a later fragment",
       WithIpv6Extension(ToServer6(43).Tcp().Data("example.org\r\n").Build(), laterFragment), false,
       ""},
      {"mail recipient", ToServer6(25).Tcp().Data("RCPT TO:<carol@example.org>\r\n").Build(), true,
       "Email to <carol@example.org>"},
      {"host name of the IPv6 server", ToServer6(443).Tcp().Build(), true,
       "Access www6.example.org"},
      {"an IPv6 server the cache has no name for",
       RecordBuilder()
           .From6("2001:db8::2", 40000)
           .To6("::ffff:10.0.0.9", 443)
           .Outgoing()
           .Tcp()
           .Build(),
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(&cache);
    s.First(c.record);
    EXPECT_EQ(s.Done(), c.done);
    EXPECT_EQ(s.Text(), c.text);
  }
}

// Random frames with any payloadLen claim, fed to every kind: no read past the bytes, and the
// text always ends within its 100 characters.
TEST(InfoExtractor, GarbageNeverReadsPastTheRecord) {
  RecordingNotifier notifier;
  NameCache cache(notifier);
  cache.RememberName(Addr("10.0.0.9"), NameOfLength(255));
  // A fixed seed makes every run feed the same frames, so any failure can be repeated.
  std::mt19937 random(4);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> length(0, 1600);
  // One UDP kind (53) and three TCP kinds: whois on 43, mail on 25 and host name on 80.
  for (const std::uint16_t port : std::array<std::uint16_t, 4>{53, 43, 25, 80}) {
    SCOPED_TRACE(port);
    for (int i = 0; i < 300; ++i) {
      Session s(&cache);
      // The first record is well formed so the kind follows the port; only the later records are
      // garbage.
      s.First(port == 53 ? ToServer(53).Udp().Build() : ToServer(port).Tcp().Build());
      for (int k = 0; k < 10; ++k) {
        std::vector<std::byte> record = Segment(port, "");
        const std::size_t frame = length(random);
        // The frame is cut or grown to a random length between 0 and 1600 bytes, and every frame
        // byte is replaced by a random one.
        record.resize(kRecordHeaderSize + frame);
        for (std::size_t j = kRecordHeaderSize; j < record.size(); ++j)
          record[j] = std::byte(byte(random));
        // On even rounds the claim matches the frame; on odd rounds 1514 + k claims more bytes
        // than any frame here holds. It is written over the 4 record-header bytes at offset 32.
        const auto claimed = static_cast<std::uint32_t>(k % 2 == 0 ? frame : 1514 + k);
        std::memcpy(record.data() + 32, &claimed, 4);
        s.Next(record);
      }
    }
  }
}

}  // namespace
}  // namespace tw::test
