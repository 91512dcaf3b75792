/*
 * Tests the rule language compiler. ParseRuleLine fills one CompiledRule slot, or a slot of an
 * image at a given index, together with its IPv6 bounds. ParseKeywordLine handles the ANY, NONE,
 * INCLUDED and EXCLUDED lines. CompileRuleText runs a whole text, line by line, into a
 * RuleTableImage, which EvaluateRuleTable then applies to a record. Expected slots are compared
 * byte by byte, so field layout, byte order and untouched zero bytes all count. Address and port
 * parsing are checked against the C library's inet_addr and strtoul behaviour.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rules/RuleParser.h"
#include "support/RecordBuilder.h"

namespace tw {
namespace {

// Expected slots, written field by field.
struct Slot {
  // Starts zero-initialised, so each field a case does not set must stay zero in the parsed slot.
  CompiledRule rule{};
  // Sets a field's value, its negation flag and its presence flag together, because the parser
  // sets all three for each term it reads.
  Slot& Protocol(ProtocolIndex p, bool negated = false) {
    rule.protocol = static_cast<std::uint32_t>(p);
    rule.protocolNegated = negated;
    rule.hasProtocol = 1;
    return *this;
  }
  Slot& Address(std::uint32_t a, bool negated = false) {
    rule.address = a;
    rule.addressNegated = negated;
    rule.hasAddress = 1;
    return *this;
  }
  // A range reuses the single-address fields for its low end and for its "not in" flag, and adds
  // the high end and the range flag.
  Slot& Range(std::uint32_t low, std::uint32_t high, bool notIn = false) {
    Address(low, notIn);
    rule.addressHigh = high;
    rule.addressIsRange = 1;
    return *this;
  }
  // Ports are expected in network byte order, as the parser stores them.
  Slot& LocalPort(std::uint16_t port, bool negated = false) {
    rule.localPort = htons(port);
    rule.localPortNegated = negated;
    rule.hasLocalPort = 1;
    return *this;
  }
  Slot& RemotePort(std::uint16_t port, bool negated = false) {
    rule.remotePort = htons(port);
    rule.remotePortNegated = negated;
    rule.hasRemotePort = 1;
    return *this;
  }
  // Direction has no negation flag, since "Direction!=" is refused.
  Slot& Direction(RuleDirection d) {
    rule.directionCode = d;
    rule.hasDirection = 1;
    return *this;
  }
};

// Hex-dumps every byte of the slot, so a mismatch shows which byte differs instead of just failing
// a struct comparison.
std::string Hex(const CompiledRule& rule) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&rule);
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < sizeof rule; ++i) {
    std::snprintf(buf, sizeof buf, "%02x ", bytes[i]);
    out += buf;
  }
  return out;
}

// The value stored for an address that the dotted conversion rejects, the same as inet_addr's
// failure value.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

TEST(RuleLineTest, CompilesExactlyAsTheLexicalRulesSay) {
  struct Case {
    std::string line;
    bool valid;
    Slot expect;
  };
  using P = ProtocolIndex;
  // "80" plus 27 letters makes a 29-character value, the longest a port value may have; the case
  // that adds one more letter must fail.
  const std::string glued = "LocalPort==80" + std::string(27, 'a');  // a 29-character value
  // Among the cases: "and" is optional and may touch either neighbouring token, and only spaces
  // separate tokens. A short dotted address fills its last part into the remaining bits (10.1 is
  // 0x0A000001), a leading 0 means octal, and a port keeps the low 16 bits of strtoul (70000 gives
  // 70000 - 65536 = 4464, and -1 gives 65535).
  const Case cases[] = {
      // Letter case, optional "and", the spaces allowed.
      {"protocol == udp and remoteport == 53", true, Slot().Protocol(P::UDP).RemotePort(53)},
      {"Protocol==UDP and RemotePort==53", true, Slot().Protocol(P::UDP).RemotePort(53)},
      {"Protocol==TCP LocalPort==80", true, Slot().Protocol(P::TCP).LocalPort(80)},
      {"andProtocol==TCP", true, Slot().Protocol(P::TCP)},
      {"Protocol==TCP andLocalPort==80", true, Slot().Protocol(P::TCP).LocalPort(80)},
      {"Protocol==TCP AND LocalPort==80", true, Slot().Protocol(P::TCP).LocalPort(80)},
      {"Protocol ==TCP", true, Slot().Protocol(P::TCP)},
      {"Protocol==  TCP", true, Slot().Protocol(P::TCP)},
      {"Protocol!=ARP", true, Slot().Protocol(P::ARP, true)},
      {"PROTOCOL==other", true, Slot().Protocol(P::OTHER)},
      {"Protocol==IGMP and Direction==Both", true,
       Slot().Protocol(P::IGMP).Direction(kDirectionBoth)},
      {"direction==OUTGOING", true, Slot().Direction(kDirectionOutgoing)},
      {"Direction==Incoming", true, Slot().Direction(kDirectionIncoming)},
      {"Protocol==TCP and", false, {}},
      {"Protocol==TCP an", false, {}},
      {"Protocol==", false, {}},
      {"Protocol = = TCP", false, {}},
      {"Direction!=Incoming", false, {}},
      {"Direction==In", false, {}},
      {"Protocol==TCP)", false, {}},
      {"Protocol==TCP\tLocalPort==80", false, {}},  // a tab is part of the token
      {std::string("Protocol==TCP\0", 14), false, {}},
      {"Proto==TCP", false, {}},
      {"and", false, {}},
      {"Protocol", false, {}},
      // Address terms and the two range forms.
      {"Address(>=10.0.0.1 and <=10.0.0.255)", true, Slot().Range(0x0A000001, 0x0A0000FF)},
      {"Address ( >= 10.0.0.1 and <= 10.0.0.255 )", true, Slot().Range(0x0A000001, 0x0A0000FF)},
      {"Address(>=10.0.0.1and<=10.0.0.255)", true, Slot().Range(0x0A000001, 0x0A0000FF)},
      {"Address(<10.0.0.1 or >10.0.0.255)", true, Slot().Range(0x0A000001, 0x0A0000FF, true)},
      {"Address(<10.0.0.1 OR>10.0.0.255)", true, Slot().Range(0x0A000001, 0x0A0000FF, true)},
      {"Address(>=10.0.0.9 and <=10.0.0.1)", true, Slot().Range(0x0A000009, 0x0A000001)},
      {"Address>=10.0.0.1", false, {}},
      {"Address(<10.0.0.1 and >10.0.0.255)", false, {}},
      {"Address(>=10.0.0.1 or <=10.0.0.255)", false, {}},
      {"Address(>=10.0.0.1 and < =10.0.0.255)", false, {}},
      {"Address(>=10.0.0.1 and <=10.0.0.255", false, {}},
      {"Address(>=10.0.0.1 and <=10.0.0.255))", false, {}},
      {"Address(>=10.0.0.1 and <=)", false, {}},
      {"Address((>=10.0.0.1 and <=10.0.0.2)", false, {}},
      {"Address==10.0.0.1", true, Slot().Address(0x0A000001)},
      {"Address == 10.0.0.1", true, Slot().Address(0x0A000001)},
      {"Address!=10.0.0.1", true, Slot().Address(0x0A000001, true)},
      {"Address==10.0.0.1.5", true, Slot().Address(kNone)},
      {"Address==10.1", true, Slot().Address(0x0A000001)},
      {"Address==010.0.0.1", true, Slot().Address(0x08000001)},
      {"Address==10.0.0.256", true, Slot().Address(kNone)},
      {"Address==123456789012345", true, Slot().Address(kNone)},  // 15 characters
      {"Address==1234567890123456", false, {}},                   // 16 characters
      {"Address==0x0A000001", false, {}},                         // the address ends at the x
      {"Address==", false, {}},
      {"Address==x", false, {}},
      {"Address=10.0.0.1", false, {}},
      {"Address==10.0.0.1)", false, {}},
      // Ports: strtoul in base 10, low 16 bits, 29 characters at most.
      {"LocalPort==ftp", false, {}},
      {"LocalPort==80abc", true, Slot().LocalPort(80)},
      {"LocalPort!=80", true, Slot().LocalPort(80, true)},
      {"RemotePort==65536", true, Slot().RemotePort(0)},
      {"RemotePort==70000", true, Slot().RemotePort(4464)},
      {"RemotePort==-1", true, Slot().RemotePort(65535)},
      {"RemotePort==+443", true, Slot().RemotePort(443)},
      {"RemotePort==-", false, {}},
      {"RemotePort==4294967295", true, Slot().RemotePort(65535)},
      {"RemotePort==99999999999999999999", true, Slot().RemotePort(65535)},
      {glued, true, Slot().LocalPort(80)},
      {glued + "a", false, {}},  // a 30th character
      // The last occurrence of a field counts; a stale high bound stays but is not a range.
      {"Protocol==TCP and Protocol==UDP", true, Slot().Protocol(P::UDP)},
      {"LocalPort==1 LocalPort!=2", true, Slot().LocalPort(2, true)},
  };
  // Checks validity first, and compares the slot bytes only for lines that must compile.
  for (const Case& c : cases) {
    CompiledRule slot{};
    EXPECT_EQ(ParseRuleLine(c.line, slot), c.valid) << c.line;
    if (c.valid && ParseRuleLine(c.line, slot)) {
      EXPECT_EQ(Hex(slot), Hex(c.expect.rule)) << c.line;
    }
  }
}

// IPv6 addresses wherever dotted ones stand; the slot marks the term IPv6 and its bounds go to
// the slot's IPv6 entry.
TEST(RuleLineTest, Ipv6Addresses) {
  struct Case {
    std::string line;
    bool valid;
    Slot expect;
    // Expected IPv6 bounds as text. Left null for IPv4 results, whose bounds must stay all zero.
    const char* low = nullptr;
    const char* high = nullptr;
  };
  // Marks an expected slot as IPv6. Such slots keep 0 in the IPv4 address fields, since the
  // addresses go to the separate bounds.
  auto v6 = [](Slot s) {
    s.rule.addressIpv6 = 1;
    return s;
  };
  const Case cases[] = {
      {"Address==2001:db8::1", true, v6(Slot().Address(0)), "2001:db8::1", "2001:db8::1"},
      {"Address == 2001:DB8::1", true, v6(Slot().Address(0)), "2001:db8::1", "2001:db8::1"},
      {"Address!=fe80::1", true, v6(Slot().Address(0, true)), "fe80::1", "fe80::1"},
      {"Address==::", true, v6(Slot().Address(0)), "::", "::"},
      {"Address==::1 LocalPort==80", true, v6(Slot().Address(0).LocalPort(80)), "::1", "::1"},
      {"Address==::1and LocalPort==80", false, {}},  // "::1a" is an address of its own
      {"Address==::ffff:10.0.0.1", true, v6(Slot().Address(0)), "::ffff:10.0.0.1",
       "::ffff:10.0.0.1"},
      {"Address==ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", true, v6(Slot().Address(0)),
       "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
       "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"},
      {"Address==0ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", false, {}},  // 46 characters
      {"Address(>=2001:db8:: and <=2001:db8::ffff)", true, v6(Slot().Range(0, 0)),
       "2001:db8::", "2001:db8::ffff"},
      {"Address ( >= fe80:: and <= fe80::ff )", true, v6(Slot().Range(0, 0)), "fe80::", "fe80::ff"},
      {"Address(<fe80:: or >febf::)", true, v6(Slot().Range(0, 0, true)), "fe80::", "febf::"},
      {"Address(<::2 OR>::1)", true, v6(Slot().Range(0, 0, true)), "::2", "::1"},
      {"Address(>=2001:db8:: and <=10.0.0.1)", false, {}},
      {"Address(>=10.0.0.1 and <=2001:db8::)", false, {}},
      {"Address(>=2001:db8::and <=2001:db8::1)", false, {}},
      {"Address==2001:db8::1::2", false, {}},
      {"Address==2001:db8:::1", false, {}},
      {"Address==12345::", false, {}},
      {"Address==fe80::1%eth0", false, {}},
      {"Address==fe80::g", false, {}},
      {"Address==:", false, {}},
      {"Address==1.2.3.4:80", false, {}},
      {"Address==abc", false, {}},  // no colon: a dotted address, and none is there
      {"Address=!fe80::1", false, {}},
      {"Address>=fe80::1", false, {}},
      {"Address(=fe80::1", false, {}},
      // The last Address term counts, family and all.
      {"Address==::1 Address==10.0.0.1", true, Slot().Address(0x0A000001)},
      {"Address==10.0.0.1 Address==::1", true, v6(Slot().Address(0)), "::1", "::1"},
  };
  for (const Case& c : cases) {
    CompiledRule slot{};
    Ipv6AddressRange bounds{};
    // This overload writes the IPv6 low and high bounds beside the slot. A single address sets
    // both bounds to the same value.
    EXPECT_EQ(ParseRuleLine(c.line, slot, bounds), c.valid) << c.line;
    if (!c.valid) continue;
    EXPECT_EQ(Hex(slot), Hex(c.expect.rule)) << c.line;
    Ipv6AddressRange expected{};
    if (c.low != nullptr) {
      test::Addr6(c.low, expected.low);
      test::Addr6(c.high, expected.high);
    }
    // The whole bounds structure is compared, so an IPv4 line that writes any bound byte fails
    // here.
    EXPECT_EQ(0, std::memcmp(&bounds, &expected, sizeof bounds)) << c.line;
  }
}

// Every IPv6 entry of a table is zero but those of IPv6 Address terms, which sit at their
// slot's index after the 500 slots.
TEST(RuleLineTest, Ipv6PartFollowsTheSlots) {
  // INCLUDED is a keyword line and takes no slot. So the rule lines fill slots 0 to 3, and only
  // slots 1 and 3 have IPv6 terms.
  auto image = std::make_unique<RuleTableImage>();
  ASSERT_TRUE(CompileRuleText("INCLUDED\nAddress==10.0.0.1\nAddress(>=::1 and <=::2)\n"
                              "Protocol==TCP\nAddress!=2001:db8::9",
                              *image)
                  .Ok());
  const auto* bytes = reinterpret_cast<const unsigned char*>(image.get());
  // The IPv6 entries follow the IPv4 part as 32 bytes per slot, 16 for the low bound and 16 for
  // the high bound. For example, slot 3's entry starts at byte 96 of this region.
  std::vector<unsigned char> expected(sizeof(RuleTableImage) - kRuleTableIpv4PartSize, 0);
  expected[32 * 1 + 15] = 1;       // low ::1 of slot 1
  expected[32 * 1 + 16 + 15] = 2;  // high ::2
  // A single address fills both halves of the entry with the same address.
  for (std::size_t half : {0, 16}) {
    expected[32 * 3 + half + 0] = 0x20;
    expected[32 * 3 + half + 1] = 0x01;
    expected[32 * 3 + half + 2] = 0x0d;
    expected[32 * 3 + half + 3] = 0xb8;
    expected[32 * 3 + half + 15] = 0x09;
  }
  EXPECT_EQ(0, std::memcmp(bytes + kRuleTableIpv4PartSize, expected.data(), expected.size()));
  // Slots start 12 bytes into the image and are 32 bytes each, and byte 31 of a slot is its
  // addressIpv6 flag.
  EXPECT_EQ(bytes[12 + 32 * 1 + 31], 1);  // addressIpv6 of slot 1
  EXPECT_EQ(bytes[12 + 32 * 0 + 31], 0);
  EXPECT_EQ(image->rules[3].addressNegated, 1);
  EXPECT_EQ(image->rules[3].addressIpv6, 1);
}

TEST(RuleLineTest, StaleRangeBoundIsKeptButNoRange) {
  CompiledRule slot{};
  // The later single Address term wins. The earlier range leaves its high bound behind, but
  // without the range flag it is not read as a range.
  ASSERT_TRUE(ParseRuleLine("Address(>=1.0.0.0 and <=2.0.0.0) Address==3.3.3.3", slot));
  Slot expect = Slot().Address(0x03030303);
  expect.rule.addressHigh = 0x02000000;
  EXPECT_EQ(Hex(slot), Hex(expect.rule));
}

TEST(RuleLineTest, WorkedExampleSlotBytes) {
  RuleTableImage image{};
  // Writes into slot 7 of a whole table, at byte 12 + 32 * 7 = 236 of the image.
  ASSERT_TRUE(ParseRuleLine("Protocol==UDP and Direction==Both and RemotePort==53", image, 7));
  const unsigned char expect[32] = {
      0x02, 0x00, 0x00, 0x00,        // protocol UDP
      0x00, 0x00, 0x00, 0x00,        // address
      0x00, 0x00, 0x00, 0x00,        // addressHigh
      0x00, 0x00,                    // localPort
      0x00, 0x35,                    // remotePort 53, network order
      0x00, 0x00, 0x00, 0x00,        // directionCode Both
      0x00, 0x00, 0x00, 0x00, 0x00,  // negations
      0x01, 0x00, 0x00, 0x01, 0x01,  // presence: Protocol, RemotePort, Direction
      0x00, 0x00,
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(&image);
  // The 32-bit fields are compared as little-endian bytes, while the ports are in network order:
  // 53 is 0x0035, bytes 0x00 0x35.
  EXPECT_EQ(0, std::memcmp(bytes + 12 + 32 * 7, expect, sizeof expect));
  // Nothing else of the table was written.
  for (std::size_t i = 0; i < sizeof image; ++i) {
    if (i >= 12 + 32 * 7 && i < 12 + 32 * 8) continue;
    ASSERT_EQ(bytes[i], 0) << "byte " << i;
  }
}

TEST(RuleLineTest, AddressBytesHaveTheFirstOctetMostSignificant) {
  CompiledRule slot{};
  ASSERT_TRUE(ParseRuleLine("Address(>=10.0.0.1 and <=10.0.0.255) LocalPort==80", slot));
  const auto* bytes = reinterpret_cast<const unsigned char*>(&slot);
  const unsigned char address[8] = {0x01, 0x00, 0x00, 0x0A, 0xFF, 0x00, 0x00, 0x0A};
  EXPECT_EQ(0, std::memcmp(bytes + 4, address, 8));
  // Local port 80 sits at bytes 12 and 13 in network order, 0x00 0x50.
  EXPECT_EQ(bytes[12], 0x00);
  EXPECT_EQ(bytes[13], 0x50);
}

TEST(RuleLineTest, SlotIndexMustLieInsideTheImage) {
  SingleRuleImage single{};
  EXPECT_TRUE(ParseRuleLine("Protocol==TCP", single, 0));
  EXPECT_EQ(single.rules[0].hasProtocol, 1);
  EXPECT_EQ(single.rules[0].protocol, 1u);
  // A SingleRuleImage has only index 0, and a table has indexes 0 to 499. An index past the end
  // makes the parse return false.
  EXPECT_FALSE(ParseRuleLine("Protocol==TCP", single, 1));

  RuleTableImage table{};
  EXPECT_TRUE(ParseRuleLine("Protocol==TCP", table, 499));
  EXPECT_FALSE(ParseRuleLine("Protocol==TCP", table, 500));
}

// Keyword lines match whole, in any letter case: ANY and NONE set only the selector, INCLUDED sets
// mode 1 and EXCLUDED mode 0. The sentinel values 9 and 7 show that every other line leaves both
// fields as they were.
TEST(KeywordLineTest, SetsSelectorOrModeAndNothingElse) {
  struct Case {
    const char* line;
    bool keyword;
    std::uint32_t selector;
    std::uint8_t mode;
  };
  const Case cases[] = {
      {"ANY", true, kSelectAny, 7}, {"any", true, kSelectAny, 7},   {"None", true, kSelectNone, 7},
      {"INCLUDED", true, 9, 1},     {"excluded", true, 9, 0},       {"ANY ", false, 9, 7},
      {"ANYTHING", false, 9, 7},    {"Protocol==TCP", false, 9, 7}, {"", false, 9, 7},
  };
  for (const Case& c : cases) {
    RuleTableImage image{};
    image.selector = 9;
    image.mode = 7;
    EXPECT_EQ(ParseKeywordLine(c.line, image), c.keyword) << c.line;
    EXPECT_EQ(image.selector, c.selector) << c.line;
    EXPECT_EQ(image.mode, c.mode) << c.line;
  }
}

// DottedAddressValue must give the same number as ntohl(inet_addr()) for hand-picked edge cases
// and for random texts.
TEST(DottedAddressTest, AgreesWithTheCLibrary) {
  std::vector<std::string> texts = {
      "1",
      "1.2",
      "1.2.3",
      "1.2.3.4",
      "0x7f.1",
      "0X7F.0.0.1",
      "0377.0.0.1",
      "08.0.0.1",
      "0.0.0.0",
      "00",
      "1.2.3.4.",
      "1..2",
      ".1",
      "256.0.0.1",
      "1.2.3.256",
      "1.16777215",
      "1.16777216",
      "1.2.65535",
      "1.2.65536",
      "4294967295",
      "4294967296",
      "0x",
      "0x1g",
      "",
      ".",
      "1.2.3.4 ",
      "1.2.3.4 junk",
      "1.2.3.4x",
      "99999999999999999999",
      "0xffffffff",
      "0x100000000",
      "010.010.010.010",
      "1.2.3.4.5",
      "255.255.255.255",
      "0x.1",
      "1.0x",
      "1.0xg",
      "-1",
      " 1",
  };
  // And random texts over the characters an address may hold.
  std::mt19937 random(20261216);
  // '.' and '0' appear twice so that they are drawn more often. sizeof minus 1 leaves out the
  // terminating null from the draw.
  const char alphabet[] = "0123456789.x.0";
  for (int n = 0; n < 5000; ++n) {
    std::string text;
    // The fixed seed makes the random texts repeat on every run. Lengths run from 0 to 15
    // characters.
    const int length = static_cast<int>(random() % 16);
    for (int i = 0; i < length; ++i) text += alphabet[random() % (sizeof alphabet - 1)];
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    const std::uint32_t libc = ntohl(inet_addr(text.c_str()));
    ASSERT_EQ(DottedAddressValue(text), libc) << '"' << text << '"';
  }
}

// PortValue behaves like strtoul with a 32-bit unsigned long, keeping the low 16 bits. "-65536"
// wraps to 0xFFFF0000, whose low bits are 0, while overflow in either direction saturates to
// 0xFFFFFFFF, giving 65535. Text with no digits gives nothing.
TEST(PortValueTest, ReadsAsStrtoulOfAThirtyTwoBitUnsignedLong) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"80", 80},
      {"0080", 80},
      {"65535", 65535},
      {"65536", 0},
      {"70000", 4464},
      {"-1", 65535},
      {"-65536", 0},
      {"+7", 7},
      {"4294967295", 65535},
      {"4294967296", 65535},
      {"-4294967296", 65535},
      {"12ab", 12},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"ftp", std::nullopt},
      {"\t80", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PortValue(c.text), c.port) << c.text;
}

// Texts: selector and mode lines, comments, the rule ordinal and the limit.
TEST(RuleTextTest, SelectorsModesAndErrors) {
  // A TCP record that EvaluateRuleTable is asked to select, so each case shows the effect of its
  // selector, mode and rules.
  const auto tcp = test::RecordBuilder().From("10.0.0.1", 1).To("10.0.0.2", 2).Tcp().Header();
  struct Case {
    std::string text;
    RuleTextError error;
    std::uint32_t ordinal;
    std::uint32_t count;
    bool selectsTcp;
  };
  // Among the cases: a rule-free text selects the record under EXCLUDED and not under INCLUDED.
  // ANY reverses that, the last keyword line wins, and a text without a mode line behaves as
  // EXCLUDED. On failure the ordinal is the 1-based number of the failing rule line, counting
  // neither comments nor keyword lines, and count is 0.
  const Case cases[] = {
      {"", RuleTextError::None, 0, 0, true},
      {"INCLUDED", RuleTextError::None, 0, 0, false},
      {"EXCLUDED", RuleTextError::None, 0, 0, true},
      {"INCLUDED\nANY", RuleTextError::None, 0, 0, true},
      {"EXCLUDED\nANY", RuleTextError::None, 0, 0, false},
      {"NONE\nEXCLUDED", RuleTextError::None, 0, 0, true},
      {"ANY\nINCLUDED\nNONE", RuleTextError::None, 0, 0, false},
      {"INCLUDED\nEXCLUDED\nProtocol==TCP", RuleTextError::None, 0, 1, false},
      {"Protocol==TCP", RuleTextError::None, 0, 1, false},  // EXCLUDED without a mode line
      {"INCLUDED\r\nProtocol==UDP\r\nProtocol==TCP\r\n", RuleTextError::None, 0, 2, true},
      {"INCLUDED\nANY\nProtocol==ARP", RuleTextError::None, 0, 1, true},
      {"  ; comment\n\t;x\n\n   \nINCLUDED\n\t Protocol==TCP \t", RuleTextError::None, 0, 1, true},
      {"INCLUDED\nANY\nbogus", RuleTextError::BadRule, 1, 0, true},
      {"EXCLUDED\n;one\n;two\nProtocol==TCP\nProtocol==UDP\nProtocol==TCPX\nbogus",
       RuleTextError::BadRule, 3, 0, true},
      {"INCLUDED\rProtocol==TCP", RuleTextError::BadRule, 1, 0, true},  // CR alone ends nothing
  };
  for (const Case& c : cases) {
    RuleTableImage image;
    // Filling the image with 0xCC first shows that CompileRuleText itself zeroes every slot it
    // leaves unused.
    std::memset(&image, 0xCC, sizeof image);
    const RuleTextResult result = CompileRuleText(c.text, image);
    EXPECT_EQ(result.error, c.error) << c.text;
    EXPECT_EQ(result.ordinal, c.ordinal) << c.text;
    EXPECT_EQ(image.count, c.count) << c.text;
    if (result.Ok()) {
      EXPECT_EQ(EvaluateRuleTable(image, tcp), c.selectsTcp) << c.text;
      // Every slot from count on is zero.
      const auto* bytes = reinterpret_cast<const unsigned char*>(&image.rules[image.count]);
      const std::size_t rest = (kMaxRules - image.count) * sizeof(CompiledRule);
      EXPECT_EQ(std::count(bytes, bytes + rest, 0), static_cast<long>(rest)) << c.text;
    }
  }
}

// n rule lines with LocalPort 0 to n-1, each ended by CRLF.
std::string RuleLines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "Protocol==TCP and LocalPort==" + std::to_string(i) + "\r\n";
  return text;
}

TEST(RuleTextTest, FiveHundredRulesAndNoMore) {
  RuleTableImage image;
  std::string text = "INCLUDED\r\n";
  // 40 groups of comment, blank, ANY and NONE lines take no slot, so they do not count toward the
  // limit.
  for (int i = 0; i < 40; ++i) text += "; comment\r\n\r\nANY\r\nNONE\r\n";
  text += RuleLines(500);
  RuleTextResult result = CompileRuleText(text, image);
  ASSERT_TRUE(result.Ok());
  EXPECT_EQ(image.count, 500u);
  EXPECT_EQ(image.rules[499].localPort, htons(499));

  // The 501st rule line fails on the count; the line itself is not examined.
  result = CompileRuleText(text + "this is no rule\r\n", image);
  EXPECT_EQ(result.error, RuleTextError::TooManyRules);
  EXPECT_EQ(image.count, 0u);
}

}  // namespace
}  // namespace tw
