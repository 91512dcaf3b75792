#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/IpEnds.h"
#include "rules/RuleFile.h"
#include "rules/RuleParser.h"
#include "support/RecordBuilder.h"

namespace tw {
namespace {

using test::RecordBuilder;

std::unique_ptr<RuleTableImage> Compile(const std::string& text) {
  auto image = std::make_unique<RuleTableImage>();
  const RuleTextResult result = CompileRuleText(text, *image);
  EXPECT_TRUE(result.Ok()) << text;
  return image;
}

CaptureRecordHeader Arp() {
  CaptureRecordHeader h =
      RecordBuilder().From("10.0.0.1").To("10.0.0.2").EtherType(kEtherArp).Header();
  // What a driver leaves in the IPv4 fields of other frames is not fixed.
  h.srcAddr = test::Addr("10.0.0.1");
  return h;
}

TEST(EvaluateRuleTableTest, Table) {
  const auto incomingTcp =
      RecordBuilder().From("10.0.0.5", 1234).To("192.168.1.2", 80).Tcp().Header();
  const auto outgoingTcp =
      RecordBuilder().From("10.0.0.5", 1234).To("192.168.1.2", 80).Tcp().Outgoing().Header();
  const auto udp = RecordBuilder().From("10.0.0.5", 1234).To("192.168.1.2", 80).Udp().Header();
  const auto ipv6 = RecordBuilder().EtherType(0x86DD).Header();
  const auto rarp = RecordBuilder().EtherType(kEtherRarp).Header();
  const auto gre = RecordBuilder().From("10.0.0.5").To("192.168.1.2").IpProtocol(47).Header();
  auto icmp = RecordBuilder().From("10.0.0.5").To("192.168.1.2").Icmp().Header();
  icmp.dstPort = htons(80);  // ports of an ICMP record are ignored
  auto arpWithTcpByte = Arp();
  arpWithTcpByte.ipProtocol = kIpTcp;  // the port terms look at ipProtocol only
  arpWithTcpByte.dstPort = htons(80);
  auto oddDirection = outgoingTcp;
  oddDirection.direction = 7;  // neither incoming nor outgoing; remote end is the destination
  auto reservedSet = incomingTcp;
  reservedSet.reserved = 0xFF;

  struct Case {
    const char* text;
    CaptureRecordHeader record;
    bool selected;
  };
  const Case cases[] = {
      {"INCLUDED", incomingTcp, false},
      {"EXCLUDED", incomingTcp, true},
      {"INCLUDED\nAddress!=10.0.0.1", Arp(), true},
      {"INCLUDED\nAddress==10.0.0.1", Arp(), false},
      {"INCLUDED\nAddress(<10.0.0.1 or >10.0.0.1)", Arp(), true},
      {"INCLUDED\nLocalPort==80", icmp, false},
      {"INCLUDED\nLocalPort!=80", icmp, true},
      {"INCLUDED\nLocalPort==80", arpWithTcpByte, true},
      // Local and remote ends follow the direction.
      {"INCLUDED\nAddress==10.0.0.5 LocalPort==80 RemotePort==1234", incomingTcp, true},
      {"INCLUDED\nAddress==10.0.0.5 LocalPort==80 RemotePort==1234", outgoingTcp, false},
      {"INCLUDED\nAddress==192.168.1.2 LocalPort==1234 RemotePort==80", outgoingTcp, true},
      {"INCLUDED\nAddress==192.168.1.2 LocalPort==1234 RemotePort==80", incomingTcp, false},
      {"INCLUDED\nAddress==192.168.1.2 LocalPort==1234 RemotePort==80", oddDirection, true},
      {"INCLUDED\nDirection==Incoming", incomingTcp, true},
      {"INCLUDED\nDirection==Incoming", outgoingTcp, false},
      {"INCLUDED\nDirection==Outgoing", outgoingTcp, true},
      {"INCLUDED\nDirection==Outgoing", oddDirection, false},
      {"INCLUDED\nDirection==Incoming", oddDirection, false},
      {"INCLUDED\nDirection==Both", oddDirection, true},
      // Protocols.
      {"INCLUDED\nProtocol==IP", incomingTcp, true},
      {"INCLUDED\nProtocol==IP", udp, true},
      {"INCLUDED\nProtocol==IP", Arp(), false},
      {"INCLUDED\nProtocol==TCP", udp, false},
      {"INCLUDED\nProtocol==UDP", udp, true},
      {"INCLUDED\nProtocol==ICMP", icmp, true},
      // IPv6 is IP now; only its link upkeep is still OTHER (Ipv6Frames below).
      {"INCLUDED\nProtocol==OTHER", ipv6, false},
      {"INCLUDED\nProtocol==IP", ipv6, true},
      {"INCLUDED\nProtocol==OTHER", gre, false},
      {"INCLUDED\nProtocol==RARP", rarp, true},
      {"INCLUDED\nProtocol!=TCP", Arp(), true},
      {"INCLUDED\nProtocol!=TCP", incomingTcp, false},
      // Ranges, the bounds inclusive; with the bounds swapped IN never holds, NOT IN always.
      {"INCLUDED\nAddress(>=10.0.0.5 and <=10.0.0.5)", incomingTcp, true},
      {"INCLUDED\nAddress(>=10.0.0.6 and <=10.0.0.9)", incomingTcp, false},
      {"INCLUDED\nAddress(>=9.255.255.255 and <=10.0.0.4)", incomingTcp, false},
      {"INCLUDED\nAddress(>=10.0.0.9 and <=10.0.0.1)", incomingTcp, false},
      {"INCLUDED\nAddress(<10.0.0.9 or >10.0.0.1)", incomingTcp, true},
      {"INCLUDED\nAddress(<10.0.0.9 or >10.0.0.1)", ipv6, true},
      {"INCLUDED\nAddress(<10.0.0.1 or >10.0.0.9)", incomingTcp, false},
      // All terms of a rule must hold; any rule may match.
      {"INCLUDED\nProtocol==TCP Direction==Outgoing", incomingTcp, false},
      {"INCLUDED\nProtocol==UDP\nProtocol==ARP\nRemotePort==1234", incomingTcp, true},
      {"EXCLUDED\nProtocol==UDP\nProtocol==ARP\nRemotePort==1234", incomingTcp, false},
      // Selectors win over rules.
      {"INCLUDED\nANY\nProtocol==ARP", incomingTcp, true},
      {"EXCLUDED\nANY\nProtocol==ARP", incomingTcp, false},
      {"INCLUDED\nNONE\nProtocol==TCP", incomingTcp, false},
      {"EXCLUDED\nNONE\nProtocol==TCP", incomingTcp, true},
      {"INCLUDED\nProtocol==TCP", reservedSet, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EvaluateRuleTable(*Compile(c.text), c.record), c.selected) << c.text;
  }
}

TEST(EvaluateRuleTableTest, WorkedExample) {
  const auto image = Compile("INCLUDED\nProtocol==UDP and Direction==Both and RemotePort==53");
  EXPECT_TRUE(EvaluateRuleTable(
      *image, RecordBuilder().From("8.8.8.8", 53).To("10.0.0.2", 40000).Udp().Header()));
  EXPECT_TRUE(EvaluateRuleTable(
      *image, RecordBuilder().From("10.0.0.2", 40000).To("8.8.8.8", 53).Udp().Outgoing().Header()));
  EXPECT_FALSE(EvaluateRuleTable(
      *image, RecordBuilder().From("10.0.0.2", 53).To("8.8.8.8", 1025).Udp().Outgoing().Header()));
}

// Images that the compiler never writes: the matcher stays inside the table and reads the
// header as documented.
TEST(EvaluateRuleTableTest, ForeignImages) {
  const auto tcp = RecordBuilder().From("10.0.0.5", 1234).To("192.168.1.2", 80).Tcp().Header();
  auto image = std::make_unique<RuleTableImage>();
  std::memset(image.get(), 0, sizeof *image);

  image->count = 0xFFFFFFFFu;  // read as 500: all slots empty, so each matches
  image->mode = 2;             // any nonzero mode is INCLUDED
  EXPECT_TRUE(EvaluateRuleTable(*image, tcp));

  image->selector = 77;  // unknown selectors let the rules decide
  image->count = 1;
  image->rules[0].hasProtocol = 1;
  image->rules[0].protocol = 9;  // no such protocol: the term never holds
  EXPECT_FALSE(EvaluateRuleTable(*image, tcp));
  image->rules[0].protocolNegated = 1;
  EXPECT_TRUE(EvaluateRuleTable(*image, tcp));

  image->rules[0] = CompiledRule{};
  image->rules[0].hasDirection = 1;
  image->rules[0].directionCode = 3;
  EXPECT_FALSE(EvaluateRuleTable(*image, tcp));
  image->rules[0].directionNegated = 1;  // never consulted
  EXPECT_FALSE(EvaluateRuleTable(*image, tcp));
}

// The Reset defaults as a black list of what is not displayed.
TEST(EvaluateRuleTableTest, DefaultDisplayingRules) {
  std::string text;
  for (std::string_view line : kDefaultDisplayingRules) text += std::string(line) + "\r\n";
  const auto image = Compile(text);
  ASSERT_EQ(image->count, 11u);
  ASSERT_EQ(image->mode, 0);
  struct Case {
    const char* what;
    CaptureRecordHeader record;
    bool displayed;
  };
  const Case cases[] = {
      {"arp", Arp(), false},
      {"rarp", RecordBuilder().EtherType(kEtherRarp).Header(), false},
      {"igmp", RecordBuilder().IpProtocol(kIpIgmp).Header(), false},
      // IPv6 other than its link upkeep is no longer OTHER (Ipv6Frames below).
      {"ipv6 in", RecordBuilder().EtherType(0x86DD).Header(), true},
      {"ipv6 out", RecordBuilder().EtherType(0x86DD).Outgoing().Header(), true},
      {"netbios ns", RecordBuilder().From("10.0.0.9", 137).To("10.0.0.2", 137).Udp().Header(),
       false},
      {"netbios dgm", RecordBuilder().From("10.0.0.9", 138).To("10.0.0.2", 138).Udp().Header(),
       false},
      {"smb out",
       RecordBuilder().From("10.0.0.2", 50000).To("10.0.0.9", 139).Tcp().Outgoing().Header(),
       false},
      {"smb in", RecordBuilder().From("10.0.0.9", 50000).To("10.0.0.2", 139).Tcp().Header(), false},
      {"bootp", RecordBuilder().From("10.0.0.1", 67).To("10.0.0.2", 68).Udp().Header(), false},
      {"dns", RecordBuilder().From("10.0.0.2", 5353).To("8.8.8.8", 53).Udp().Outgoing().Header(),
       false},
      {"dns served", RecordBuilder().From("10.0.0.9", 5353).To("10.0.0.2", 53).Udp().Header(),
       true},
      {"web", RecordBuilder().From("10.0.0.2", 50000).To("1.1.1.1", 443).Tcp().Outgoing().Header(),
       true},
      {"udp 137 over tcp", RecordBuilder().From("10.0.0.9", 1).To("10.0.0.2", 137).Tcp().Header(),
       true},
      {"ping", RecordBuilder().From("10.0.0.9").To("10.0.0.2").Icmp().Header(), true},
  };
  for (const Case& c : cases) EXPECT_EQ(EvaluateRuleTable(*image, c.record), c.displayed) << c.what;
}

// An IPv6 frame as the capture device records it, with the bytes the matcher reads.
struct Frame {
  std::vector<std::byte> bytes;
  explicit Frame(std::vector<std::byte> b) : bytes(std::move(b)) {}
  explicit Frame(const RecordBuilder& b) : bytes(b.Build()) {}
  [[nodiscard]] CaptureRecord View() const {
    CaptureRecord r;
    EXPECT_TRUE(CaptureRecord::View(bytes, r));
    return r;
  }
};

// An ICMPv6 message of `type`, behind a Hop-by-Hop header when `hopByHop` (as listener
// reports come, with their router alert).
Frame Icmpv6(std::uint8_t type, bool outgoing = false, bool hopByHop = false) {
  const std::vector<std::uint8_t> data =
      hopByHop
          ? std::vector<std::uint8_t>{kIpIcmpv6, 0, 5, 2, 0, 0, 1, 0, type, 0, 0, 0, 0, 0, 0, 0}
          : std::vector<std::uint8_t>{type, 0, 0, 0, 0, 0, 0, 0};
  auto b = RecordBuilder()
               .From6("fe80::1")
               .To6("ff02::1:ff00:2")
               .IpProtocol(hopByHop ? 0 : kIpIcmpv6)
               .Outgoing(outgoing)
               .Data(data);
  auto bytes = b.Build();
  // The capture device gives the protocol after the extension headers.
  bytes[offsetof(CaptureRecordHeader, ipProtocol)] = std::byte{kIpIcmpv6};
  return Frame(std::move(bytes));
}

TEST(EvaluateRuleTableTest, Ipv6Frames) {
  const Frame tcpIn(RecordBuilder().From6("2001:db8::5", 1234).To6("2001:db8::2", 80).Tcp());
  const Frame tcpOut(
      RecordBuilder().From6("2001:db8::2", 1234).To6("2001:db8::5", 80).Tcp().Outgoing());
  const Frame udpIn(RecordBuilder().From6("2001:db8::5", 53).To6("2001:db8::2", 40000).Udp());
  const Frame v4Tcp(RecordBuilder().From("10.0.0.5", 1234).To("10.0.0.2", 80).Tcp());
  const Frame echo = Icmpv6(128);
  const Frame solicitation = Icmpv6(135);
  const Frame listenerReport = Icmpv6(143, true, true);
  const Frame listenerQuery = Icmpv6(130);
  const Frame beyondUpkeep = Icmpv6(138);
  const Frame belowUpkeep = Icmpv6(129);
  // Cut inside the fixed header: IPv6 by its EtherType, but no addresses to compare.
  Frame cut(RecordBuilder().From6("2001:db8::5", 1).To6("2001:db8::2", 2).Udp().FrameLength(40));

  struct Case {
    const char* text;
    const Frame& frame;
    bool selected;
  };
  const Case cases[] = {
      // An Address term holds for the family it is written in.
      {"INCLUDED\nAddress==2001:db8::5", tcpIn, true},
      {"INCLUDED\nAddress==2001:DB8:0:0:0:0:0:5", tcpIn, true},
      {"INCLUDED\nAddress==2001:db8::5", tcpOut, true},
      {"INCLUDED\nAddress==2001:db8::2", tcpIn, false},
      {"INCLUDED\nAddress==2001:db8::2", tcpOut, false},
      {"INCLUDED\nAddress==2001:db8::5", v4Tcp, false},
      {"INCLUDED\nAddress==10.0.0.5", tcpIn, false},
      {"INCLUDED\nAddress==0.0.0.0", tcpIn, false},
      {"INCLUDED\nAddress==::", tcpIn, false},
      {"INCLUDED\nAddress==::ffff:10.0.0.5", v4Tcp, false},
      {"INCLUDED\nAddress!=2001:db8::5", tcpIn, false},
      {"INCLUDED\nAddress!=2001:db8::5", v4Tcp, true},
      {"INCLUDED\nAddress!=10.0.0.5", tcpIn, true},
      {"INCLUDED\nAddress!=2001:db8::5", cut, true},
      {"INCLUDED\nAddress==::", cut, false},
      // Ranges compare the 128 bits, most significant first, bounds included.
      {"INCLUDED\nAddress(>=2001:db8::5 and <=2001:db8::5)", tcpIn, true},
      {"INCLUDED\nAddress(>=2001:db8:: and <=2001:db8::4)", tcpIn, false},
      {"INCLUDED\nAddress(>=2001:db8::6 and <=2001:db9::)", tcpIn, false},
      {"INCLUDED\nAddress(>=2001:db7:ffff:ffff:ffff:ffff:ffff:ffff and <=2001:db8::5)", tcpIn,
       true},
      {"INCLUDED\nAddress(>=2001:db8::1:0 and <=2001:db8::1)", tcpIn, false},
      {"INCLUDED\nAddress(<2001:db8::6 or >2001:db8::ffff)", tcpIn, true},
      {"INCLUDED\nAddress(<2001:db8::1 or >2001:db8::ffff)", tcpIn, false},
      {"INCLUDED\nAddress(<2001:db8::1 or >2001:db8::ffff)", v4Tcp, true},
      {"INCLUDED\nAddress(>=10.0.0.0 and <=10.255.255.255)", tcpIn, false},
      // All of IPv6, and nothing else.
      {"INCLUDED\nAddress(>=:: and <=ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff)", solicitation, true},
      {"INCLUDED\nAddress(>=:: and <=ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff)", v4Tcp, false},
      // A rule without an address applies to both families.
      {"INCLUDED\nProtocol==TCP and RemotePort==80", tcpOut, true},
      {"INCLUDED\nProtocol==TCP and LocalPort==80", tcpIn, true},
      {"INCLUDED\nProtocol==TCP and RemotePort==80", tcpIn, false},
      {"INCLUDED\nProtocol==UDP and RemotePort==53", udpIn, true},
      {"INCLUDED\nProtocol==TCP", udpIn, false},
      {"INCLUDED\nProtocol==IP", udpIn, true},
      {"INCLUDED\nProtocol==IP", solicitation, true},
      {"INCLUDED\nProtocol==IGMP", listenerReport, false},
      {"INCLUDED\nLocalPort!=80", echo, true},
      {"INCLUDED\nDirection==Outgoing", tcpOut, true},
      // ICMP covers ICMPv6; OTHER covers the link upkeep only, which stays ICMP and IP too.
      {"INCLUDED\nProtocol==ICMP", echo, true},
      {"INCLUDED\nProtocol==ICMP", solicitation, true},
      {"INCLUDED\nProtocol==OTHER", echo, false},
      {"INCLUDED\nProtocol==OTHER", tcpIn, false},
      {"INCLUDED\nProtocol==OTHER", solicitation, true},
      {"INCLUDED\nProtocol==OTHER", listenerQuery, true},
      {"INCLUDED\nProtocol==OTHER", listenerReport, true},
      {"INCLUDED\nProtocol==OTHER", beyondUpkeep, false},
      {"INCLUDED\nProtocol==OTHER", belowUpkeep, false},
      {"INCLUDED\nProtocol!=OTHER", solicitation, false},
      // A white list of ARP, RARP and OTHER keeps the machine on its IPv6 link but no longer
      // passes its IPv6 conversations.
      {"EXCLUDED\nProtocol==ARP\nProtocol==RARP\nProtocol==OTHER", solicitation, false},
      {"EXCLUDED\nProtocol==ARP\nProtocol==RARP\nProtocol==OTHER", tcpIn, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EvaluateRuleTable(*Compile(c.text), c.frame.View()), c.selected) << c.text;
  }
  // Without its frame an IPv6 record has no address and no upkeep.
  EXPECT_FALSE(EvaluateRuleTable(*Compile("INCLUDED\nAddress==2001:db8::5"), tcpIn.View().header));
  EXPECT_FALSE(
      EvaluateRuleTable(*Compile("INCLUDED\nProtocol==OTHER"), solicitation.View().header));
}

// The upkeep is found the way the kernel finds the transport header: past extension headers,
// never in a later fragment, never in bytes the record does not hold.
TEST(IsIpv6LinkUpkeepTest, Table) {
  auto withFragment = [](std::uint16_t offsetAndFlags) {
    const std::vector<std::uint8_t> data = {kIpIcmpv6,
                                            0,
                                            static_cast<std::uint8_t>(offsetAndFlags >> 8),
                                            static_cast<std::uint8_t>(offsetAndFlags),
                                            0,
                                            0,
                                            0,
                                            1,
                                            135,
                                            0,
                                            0,
                                            0};
    auto bytes = RecordBuilder().From6("fe80::1").To6("ff02::2").IpProtocol(44).Data(data).Build();
    bytes[offsetof(CaptureRecordHeader, ipProtocol)] = std::byte{kIpIcmpv6};
    return Frame(std::move(bytes));
  };
  Frame cutType = Icmpv6(135);
  cutType.bytes.resize(cutType.bytes.size() - 8);
  CaptureRecordHeader h;
  std::memcpy(&h, cutType.bytes.data(), sizeof h);
  h.payloadLen -= 8;
  std::memcpy(cutType.bytes.data(), &h, sizeof h);
  Frame v4 = Frame(RecordBuilder()
                       .From("10.0.0.1")
                       .To("10.0.0.2")
                       .IpProtocol(kIpIcmpv6)
                       .Data(std::vector<std::uint8_t>{135, 0, 0, 0}));
  struct Case {
    const char* name;
    Frame frame;
    bool upkeep;
  };
  const Case cases[] = {
      {"neighbour solicitation", Icmpv6(135), true},
      {"router advertisement", Icmpv6(134), true},
      {"redirect", Icmpv6(137), true},
      {"listener report v2 behind Hop-by-Hop", Icmpv6(143, false, true), true},
      {"echo reply", Icmpv6(129), false},
      {"first fragment", withFragment(0x0001), true},
      {"later fragment", withFragment(0x00B9), false},
      {"type byte not stored", cutType, false},
      {"ICMPv6 number over IPv4", v4, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsIpv6LinkUpkeep(c.frame.View()), c.upkeep) << c.name;
}

TEST(ResetToAnyTest, SelectsEverythingWithZeroSlots) {
  auto image = std::make_unique<RuleTableImage>();
  std::memset(image.get(), 0xCC, sizeof *image);
  ResetToAny(*image);
  EXPECT_EQ(image->selector, kSelectAny);
  EXPECT_EQ(image->mode, 1);
  EXPECT_EQ(image->count, 0u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(image.get());
  EXPECT_EQ(std::count(bytes + 12, bytes + sizeof *image, 0),
            static_cast<long>(sizeof *image - 12));
  EXPECT_TRUE(EvaluateRuleTable(*image, Arp()));
}

}  // namespace
}  // namespace tw
