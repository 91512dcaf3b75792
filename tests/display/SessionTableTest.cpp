/*
 * Tests for a table of sessions (conversations) built from captured records, and for the records
 * each session keeps. A record either opens a session, whose local and remote ends are set by the
 * record's direction, or is matched by FindSession to an existing session, whose counters,
 * last-seen time and change flag it updates. Each session keeps its newest ten records in
 * fixed-size slots, which are read oldest first between BeginRead and EndRead. Ageing reads the
 * settings store on each call, and FindOldest, DeleteSession and DeleteAll keep the chain of
 * sessions linked. Tests that call MakeSession directly hold SessionLock first.
 */
#include "display/SessionList.h"
#include "display/SessionTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ListFixture.h"
#include "support/RecordBuilder.h"

namespace tw::test {
namespace {

// A table whose records are built and kept alive by the test.
class SessionTableTest : public ::testing::Test {
 protected:
  // Creates a session from the record, links it at the tail of the chain and stores the same bytes
  // as its first record, so every session opened here starts with one stored record. It never
  // looks for an existing session first, which is how some tests put two sessions with the same
  // ends into the table.
  SessionRecord* Open(const std::vector<std::byte>& bytes) {
    const CaptureRecord record = ViewOf(bytes);
    SessionRecord* s = table.Append(table.CreateSession(record));
    table.StoreRecord(*s, bytes);
    return s;
  }
  // FindSession is not a pure lookup: on a match it also adds the frame to the byte counters and
  // updates lastSeen and changed, as SessionMatching checks.
  SessionRecord* Find(const std::vector<std::byte>& bytes) {
    return table.FindSession(ViewOf(bytes));
  }

  // The table reads the auto-delete and minutes settings from this store, and tests write to it to
  // change how ageing behaves.
  MemorySettingsStore settings;
  // Declared after settings, so the store already exists when the table is built with it. The null
  // name lookup means host names never appear in information texts here.
  SessionTable table{settings, nullptr};
};

RecordBuilder TcpOut() {
  return RecordBuilder().From("10.0.0.2", 1025).To("10.0.0.9", 80).Outgoing().Tcp();
}

// The IPv6 twin of TcpOut, with the same ports and direction.
RecordBuilder Tcp6Out() {
  return RecordBuilder().From6("2001:db8::2", 1025).To6("2001:db8::9", 80).Outgoing().Tcp();
}

// Turns the raw bytes from Addr6 into a std::array, so EXPECT_EQ can compare them with the
// localAddr6 and remoteAddr6 fields.
std::array<std::uint8_t, 16> Bytes6(const char* text) {
  std::uint8_t raw[16];
  Addr6(text, raw);
  std::array<std::uint8_t, 16> out;
  std::memcpy(out.data(), raw, 16);
  return out;
}

// The first record opens a session; matches says whether looking up the second record returns that
// session.
struct MatchCase {
  const char* name;
  RecordBuilder first;
  RecordBuilder second;
  bool matches;
};

class SessionMatching : public SessionTableTest, public ::testing::WithParamInterface<MatchCase> {};

// Opens with a 100-byte frame, then clears changed so the test can tell whether the lookup set it.
// For example, TcpReply is incoming, so its 60 bytes land in bytesReceived while bytesSent stays
// at 100.
TEST_P(SessionMatching, FindsTheSessionOfEitherDirection) {
  const MatchCase& c = GetParam();
  SessionRecord* s = Open(RecordBuilder(c.first).FrameLength(100).Build());
  const std::uint64_t sentBefore = s->bytesSent;
  const std::uint64_t receivedBefore = s->bytesReceived;
  s->changed = 0;

  const auto second = RecordBuilder(c.second).FrameLength(60).Time(1000000005).Build();
  // Direction 1 marks an outgoing record; it picks which counter the second frame must be added
  // to.
  const bool outgoing = c.second.Header().direction == 1;
  // 60, or what an IPv6 header says the frame held.
  const std::uint64_t length = FrameLength(ViewOf(second));
  SessionRecord* found = Find(second);
  // A record that matches nothing must leave the session untouched: no bytes are counted, and
  // changed stays 0.
  if (!c.matches) {
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(s->bytesSent, sentBefore);
    EXPECT_EQ(s->bytesReceived, receivedBefore);
    EXPECT_EQ(s->changed, 0u);
    return;
  }
  ASSERT_EQ(found, s);
  EXPECT_EQ(s->bytesSent, sentBefore + (outgoing ? length : 0u));
  EXPECT_EQ(s->bytesReceived, receivedBefore + (outgoing ? 0u : length));
  EXPECT_EQ(s->lastSeen, 1000000005u);
  EXPECT_EQ(s->changed, 1u);
}

// Taken together, the cases show that TCP and UDP match on protocol and both address-port pairs,
// read by direction: a reply, with its ends swapped and incoming, or a repeat, outgoing with the
// same ends, matches. An outgoing record with swapped ends does not. ICMP and other IP protocols
// match on the two addresses alone. Every ARP record matches an ARP session whatever its
// addresses, but RARP does not. An IPv6 session never matches an IPv4 record, even with all-zero
// or mapped addresses. The lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionMatching,
    ::testing::Values(
        MatchCase{"TcpReply", TcpOut(),
                  RecordBuilder().From("10.0.0.9", 80).To("10.0.0.2", 1025).Tcp(), true},
        MatchCase{"TcpSameWayAgain", TcpOut(), TcpOut(), true},
        MatchCase{"TcpOtherLocalPort", TcpOut(),
                  RecordBuilder().From("10.0.0.2", 1026).To("10.0.0.9", 80).Outgoing().Tcp(),
                  false},
        MatchCase{"TcpReplyToOtherPort", TcpOut(),
                  RecordBuilder().From("10.0.0.9", 80).To("10.0.0.2", 1026).Tcp(), false},
        MatchCase{"TcpEndsSwappedByDirection", TcpOut(),
                  RecordBuilder().From("10.0.0.9", 80).To("10.0.0.2", 1025).Outgoing().Tcp(),
                  false},
        MatchCase{"UdpIsNotTcp", TcpOut(),
                  RecordBuilder().From("10.0.0.2", 1025).To("10.0.0.9", 80).Outgoing().Udp(),
                  false},
        MatchCase{"IcmpEchoReply",
                  RecordBuilder().From("10.0.0.2").To("10.0.0.9").Outgoing().Icmp(),
                  RecordBuilder().From("10.0.0.9").To("10.0.0.2").Icmp(), true},
        MatchCase{"IcmpOtherHost",
                  RecordBuilder().From("10.0.0.2").To("10.0.0.9").Outgoing().Icmp(),
                  RecordBuilder().From("10.0.0.8").To("10.0.0.2").Icmp(), false},
        MatchCase{"GreBothAddresses",
                  RecordBuilder().From("10.0.0.2").To("10.0.0.9").Outgoing().IpProtocol(47),
                  RecordBuilder().From("10.0.0.9").To("10.0.0.2").IpProtocol(47), true},
        MatchCase{"ArpFromAnyone",
                  RecordBuilder().From("10.0.0.2").To("10.0.0.9").EtherType(kEtherArp),
                  RecordBuilder().From("192.168.7.7").To("192.168.7.8").EtherType(kEtherArp), true},
        MatchCase{"RarpIsNotArp",
                  RecordBuilder().From("10.0.0.2").To("10.0.0.9").EtherType(kEtherArp),
                  RecordBuilder().From("10.0.0.2").To("10.0.0.9").EtherType(kEtherRarp), false},
        // An IPv6 frame whose header cannot be read goes with the non-IP frames.
        MatchCase{"Ipv6WithoutItsHeader", RecordBuilder().EtherType(0x86DD),
                  RecordBuilder().Outgoing().EtherType(0x88CC), true},
        MatchCase{"Tcp6Reply", Tcp6Out(),
                  RecordBuilder().From6("2001:db8::9", 80).To6("2001:db8::2", 1025).Tcp(), true},
        MatchCase{"Tcp6SameWayAgain", Tcp6Out(), Tcp6Out(), true},
        MatchCase{"Tcp6OtherRemote", Tcp6Out(),
                  RecordBuilder().From6("2001:db8::8", 80).To6("2001:db8::2", 1025).Tcp(), false},
        MatchCase{"Tcp6OtherLocal", Tcp6Out(),
                  RecordBuilder().From6("2001:db8::9", 80).To6("2001:db8:1::2", 1025).Tcp(), false},
        MatchCase{"Tcp6OtherLocalPort", Tcp6Out(),
                  RecordBuilder().From6("2001:db8::9", 80).To6("2001:db8::2", 1026).Tcp(), false},
        MatchCase{
            "Tcp6EndsSwappedByDirection", Tcp6Out(),
            RecordBuilder().From6("2001:db8::9", 80).To6("2001:db8::2", 1025).Outgoing().Tcp(),
            false},
        // The record keeps no IPv6 addresses, so its address fields are 0 as a 0.0.0.0 one's.
        MatchCase{"Tcp6IsNotTcp4OfZeroAddresses",
                  RecordBuilder().From("0.0.0.0", 1025).To("0.0.0.0", 80).Outgoing().Tcp(),
                  RecordBuilder().From6("::", 1025).To6("::", 80).Outgoing().Tcp(), false},
        MatchCase{"Tcp4IsNotTcp6OfZeroAddresses",
                  RecordBuilder().From6("::", 1025).To6("::", 80).Outgoing().Tcp(),
                  RecordBuilder().From("0.0.0.0", 1025).To("0.0.0.0", 80).Outgoing().Tcp(), false},
        MatchCase{"MappedIpv4IsNotIpv4",
                  RecordBuilder()
                      .From6("::ffff:10.0.0.2", 1025)
                      .To6("::ffff:10.0.0.9", 80)
                      .Outgoing()
                      .Tcp(),
                  TcpOut(), false},
        MatchCase{
            "Udp6IsNotTcp6", Tcp6Out(),
            RecordBuilder().From6("2001:db8::2", 1025).To6("2001:db8::9", 80).Outgoing().Udp(),
            false},
        MatchCase{"Icmp6EchoReply",
                  RecordBuilder().From6("2001:db8::2").To6("2001:db8::9").Outgoing().IpProtocol(58),
                  RecordBuilder().From6("2001:db8::9").To6("2001:db8::2").IpProtocol(58), true},
        MatchCase{"Icmp6OtherHost",
                  RecordBuilder().From6("2001:db8::2").To6("2001:db8::9").Outgoing().IpProtocol(58),
                  RecordBuilder().From6("2001:db8::8").To6("2001:db8::2").IpProtocol(58), false},
        MatchCase{"Icmp6IsNotIcmp4",
                  RecordBuilder().From6("::").To6("::").Outgoing().IpProtocol(58),
                  RecordBuilder().From("0.0.0.0").To("0.0.0.0").Outgoing().Icmp(), false},
        MatchCase{"Esp6BothAddresses",
                  RecordBuilder().From6("2001:db8::2").To6("2001:db8::9").Outgoing().IpProtocol(50),
                  RecordBuilder().From6("2001:db8::9").To6("2001:db8::2").IpProtocol(50), true}),
    [](const auto& p) { return std::string(p.param.name); });

// The first record fixes the ends: for an outgoing one the source is local, and for an incoming
// one the destination is local. Its frame length goes to bytesSent or bytesReceived to match.
TEST_F(SessionTableTest, LocalAndRemoteEndsFollowTheFirstRecordsDirection) {
  SessionRecord* out = Open(TcpOut().FrameLength(100).Blocked().Build());
  EXPECT_EQ(out->localAddr, Addr("10.0.0.2"));
  // Ports are kept in network byte order, so the test converts them before comparing.
  EXPECT_EQ(NetToHost16(out->localPort), 1025);
  EXPECT_EQ(out->remoteAddr, Addr("10.0.0.9"));
  EXPECT_EQ(NetToHost16(out->remotePort), 80);
  EXPECT_EQ(out->bytesSent, 100u);
  EXPECT_EQ(out->bytesReceived, 0u);
  // Blocked() on the first record shows up as lastSentBlocked set to 1.
  EXPECT_EQ(out->lastSentBlocked, 1u);
  EXPECT_EQ(out->kind, SessionKind::Tcp);

  SessionRecord* in =
      Open(RecordBuilder().From("10.0.0.7", 4000).To("10.0.0.2", 22).Udp().FrameLength(70).Build());
  EXPECT_EQ(in->localAddr, Addr("10.0.0.2"));
  EXPECT_EQ(NetToHost16(in->localPort), 22);
  EXPECT_EQ(in->remoteAddr, Addr("10.0.0.7"));
  EXPECT_EQ(NetToHost16(in->remotePort), 4000);
  EXPECT_EQ(in->bytesReceived, 70u);
  EXPECT_EQ(in->bytesSent, 0u);
  // A new session starts with firstSeen equal to lastSeen, the time of its first record.
  EXPECT_EQ(in->firstSeen, in->lastSeen);
  // Append adds at the tail, so the first session opened stays the head, and the prev and next
  // links join the two.
  EXPECT_EQ(table.Head(), out);
  EXPECT_EQ(table.Tail(), in);
  EXPECT_EQ(out->next, in);
  EXPECT_EQ(in->prev, out);
}

// The same rule for the ends holds for IPv6, with the addresses in the 16-byte fields and ipv6
// set. ICMPv6 (protocol 58) maps to SessionKind::Icmp, and an IPv4 session leaves localAddr6 all
// zeros.
TEST_F(SessionTableTest, Ipv6EndsFollowTheFirstRecordsDirection) {
  SessionRecord* out = Open(Tcp6Out().FrameLength(100).Build());
  EXPECT_TRUE(out->ipv6);
  EXPECT_EQ(out->localAddr6, Bytes6("2001:db8::2"));
  EXPECT_EQ(out->remoteAddr6, Bytes6("2001:db8::9"));
  EXPECT_EQ(NetToHost16(out->localPort), 1025);
  EXPECT_EQ(NetToHost16(out->remotePort), 80);
  EXPECT_EQ(out->bytesSent, 100u);
  EXPECT_EQ(out->kind, SessionKind::Tcp);

  SessionRecord* in =
      Open(RecordBuilder().From6("fe80::7", 4000).To6("fe80::2", 22).Udp().FrameLength(70).Build());
  EXPECT_TRUE(in->ipv6);
  EXPECT_EQ(in->localAddr6, Bytes6("fe80::2"));
  EXPECT_EQ(in->remoteAddr6, Bytes6("fe80::7"));
  EXPECT_EQ(NetToHost16(in->localPort), 22);
  EXPECT_EQ(NetToHost16(in->remotePort), 4000);
  EXPECT_EQ(in->bytesReceived, 70u);
  EXPECT_EQ(in->kind, SessionKind::Udp);

  SessionRecord* ping =
      Open(RecordBuilder().From6("fe80::2").To6("ff02::1").Outgoing().IpProtocol(58).Build());
  EXPECT_EQ(ping->kind, SessionKind::Icmp);
  SessionRecord* v4 = Open(TcpOut().Build());
  EXPECT_FALSE(v4->ipv6);
  EXPECT_EQ(v4->localAddr6, (std::array<std::uint8_t, 16>{}));
}

// Only the local port differs (1026 against 1025), which is enough for the lookup to fail, so
// opening it adds a second session.
TEST_F(SessionTableTest, SecondTcpConnectionBetweenTheSameHostsIsANewSession) {
  SessionRecord* first = Open(TcpOut().Build());
  const auto second =
      RecordBuilder().From("10.0.0.2", 1026).To("10.0.0.9", 80).Outgoing().Tcp().Build();
  EXPECT_EQ(Find(second), nullptr);
  SessionRecord* other = Open(second);
  EXPECT_NE(other, first);
  EXPECT_EQ(table.Count(), 2);
}

TEST_F(SessionTableTest, EveryArpRecordGathersInTheFirstArpSession) {
  SessionRecord* arp =
      Open(RecordBuilder().From("10.0.0.2").To("10.0.0.9").EtherType(kEtherArp).Build());
  Open(RecordBuilder().From("10.0.0.2").To("10.0.0.9").Outgoing().Icmp().Build());
  const auto later =
      RecordBuilder().From("172.16.0.1").To("172.16.0.2").EtherType(kEtherArp).Build();
  EXPECT_EQ(Find(later), arp);
  EXPECT_EQ(arp->remoteAddr, Addr("10.0.0.2"));
  EXPECT_EQ(arp->localAddr, Addr("10.0.0.9"));
}

// The class and icon a session must get from its first record.
struct ClassCase {
  const char* name;
  RecordBuilder first;
  PortClass portClass;
  std::uint32_t icon;
};

class SessionClass : public SessionTableTest, public ::testing::WithParamInterface<ClassCase> {};

// Class and icon are set when the session is made, and a new session always starts Active.
TEST_P(SessionClass, FollowsTheRemotePortAndEtherType) {
  SessionRecord* s = Open(RecordBuilder(GetParam().first).Build());
  EXPECT_EQ(s->portClass, GetParam().portClass);
  EXPECT_EQ(s->icon, GetParam().icon);
  EXPECT_EQ(s->idleState, IdleState::Active);
}

// The cases show that TCP to remote port 6667 or 80 is Suspect, while port 443 is not. UDP to 6667
// stays Ordinary. An incoming record from remote port 10324 is Suspect, but an incoming one to
// local port 23 is not, so only the remote port counts. ARP and RARP share one class and icon,
// ICMP is Ordinary, and IPv6 follows the same rules.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionClass,
    ::testing::Values(
        ClassCase{"TcpToIrc",
                  RecordBuilder().From("10.0.0.2", 3000).To("10.0.0.9", 6667).Outgoing().Tcp(),
                  PortClass::Suspect, kIconSuspect},
        ClassCase{"UdpToIrcPort",
                  RecordBuilder().From("10.0.0.2", 3000).To("10.0.0.9", 6667).Outgoing().Udp(),
                  PortClass::Ordinary, kIconOrdinary},
        ClassCase{"TcpToWeb",
                  RecordBuilder().From("10.0.0.2", 3000).To("10.0.0.9", 80).Outgoing().Tcp(),
                  PortClass::Suspect, kIconSuspect},
        ClassCase{"TcpToHttps",
                  RecordBuilder().From("10.0.0.2", 3000).To("10.0.0.9", 443).Outgoing().Tcp(),
                  PortClass::Ordinary, kIconOrdinary},
        ClassCase{"IncomingFromSuspectPort",
                  RecordBuilder().From("10.0.0.9", 10324).To("10.0.0.2", 3000).Tcp(),
                  PortClass::Suspect, kIconSuspect},
        ClassCase{"IncomingToSuspectLocalPort",
                  RecordBuilder().From("10.0.0.9", 3000).To("10.0.0.2", 23).Tcp(),
                  PortClass::Ordinary, kIconOrdinary},
        ClassCase{"Arp", RecordBuilder().EtherType(kEtherArp), PortClass::ArpOrRarp, kIconArp},
        ClassCase{"Rarp", RecordBuilder().EtherType(kEtherRarp), PortClass::ArpOrRarp, kIconArp},
        ClassCase{"Icmp", RecordBuilder().Icmp(), PortClass::Ordinary, kIconOrdinary},
        ClassCase{
            "Tcp6ToWeb",
            RecordBuilder().From6("2001:db8::2", 3000).To6("2001:db8::9", 80).Outgoing().Tcp(),
            PortClass::Suspect, kIconSuspect},
        ClassCase{
            "Tcp6ToHttps",
            RecordBuilder().From6("2001:db8::2", 3000).To6("2001:db8::9", 443).Outgoing().Tcp(),
            PortClass::Ordinary, kIconOrdinary},
        ClassCase{
            "Udp6ToIrcPort",
            RecordBuilder().From6("2001:db8::2", 3000).To6("2001:db8::9", 6667).Outgoing().Udp(),
            PortClass::Ordinary, kIconOrdinary},
        ClassCase{"Icmp6", RecordBuilder().From6("::1").To6("::2").IpProtocol(58),
                  PortClass::Ordinary, kIconOrdinary}),
    [](const auto& p) { return std::string(p.param.name); });

// span is the number of seconds between the record that opens the session and the later one that
// is found; after is the class expected once that later record is seen.
struct LongCase {
  const char* name;
  RecordBuilder first;
  std::uint32_t span;
  PortClass after;
};

class LongConversation : public SessionTableTest, public ::testing::WithParamInterface<LongCase> {};

// Opens at time 5000 and finds a record span seconds later. For Tcp301, 5301 - 5000 = 301 is more
// than 300, so the session turns Suspect; for Tcp300 it stays Ordinary. For Icmp5000 it stays
// Ordinary even after 5000 seconds. The icon changes only when AgeSession runs.
TEST_P(LongConversation, TurnsSuspectAfterMoreThan300Seconds) {
  const LongCase& c = GetParam();
  RecordBuilder first = c.first;
  SessionRecord* s = Open(first.Time(5000).Build());
  ASSERT_EQ(s->portClass, PortClass::Ordinary);
  ASSERT_EQ(Find(first.Time(5000 + c.span).Build()), s);
  EXPECT_EQ(s->portClass, c.after);
  EXPECT_EQ(s->icon, kIconOrdinary);  // the next ageing step shows it
  // Ageing at the time of the last record means zero silence, so the session stays active and its
  // icon shows the class alone.
  table.AgeSession(*s, 5000 + c.span);
  EXPECT_EQ(s->icon, c.after == PortClass::Suspect ? kIconSuspect : kIconOrdinary);
}

RecordBuilder Https() {
  return RecordBuilder().From("10.0.0.2", 3000).To("10.0.0.9", 443).Outgoing().Tcp();
}
RecordBuilder Udp() {
  return RecordBuilder().From("10.0.0.2", 3000).To("10.0.0.9", 4000).Outgoing().Udp();
}
RecordBuilder Ping() {
  return RecordBuilder().From("10.0.0.2").To("10.0.0.9").Outgoing().Icmp();
}

INSTANTIATE_TEST_SUITE_P(Cases, LongConversation,
                         ::testing::Values(LongCase{"Tcp300", Https(), 300, PortClass::Ordinary},
                                           LongCase{"Tcp301", Https(), 301, PortClass::Suspect},
                                           LongCase{"Udp301", Udp(), 301, PortClass::Suspect},
                                           LongCase{"Icmp5000", Ping(), 5000, PortClass::Ordinary}),
                         [](const auto& p) { return std::string(p.param.name); });

// Offloaded super-frames are kept cut but count whole; a download past 4 GiB keeps counting.
TEST_F(SessionTableTest, QuantitiesCountFrameLengthsOnTheWireWithoutWrapping) {
  // Only 1514 bytes are kept, but the counters must use the wire length of 65226.
  const auto out = TcpOut().FrameLength(1514).WireLength(65226).Build();
  const auto in = RecordBuilder()
                      .From("10.0.0.9", 80)
                      .To("10.0.0.2", 1025)
                      .Tcp()
                      .FrameLength(1514)
                      .WireLength(65549)
                      .Build();
  SessionRecord* s = Open(out);
  // Each incoming frame counts 65549 bytes, so 80,000 of them make 5,243,920,000 bytes, more than
  // 2^32 (4,294,967,296), which a 32-bit counter could not hold.
  constexpr std::uint64_t kIncoming = 80'000;  // 5.2 GB
  for (std::uint64_t i = 0; i < kIncoming; ++i) ASSERT_EQ(Find(in), s);
  ASSERT_EQ(Find(out), s);
  // The Open counted the first outgoing frame and the Find above counted one more: 2 × 65226 =
  // 130452.
  EXPECT_EQ(s->bytesSent, 2u * 65226u);
  EXPECT_EQ(s->bytesReceived, kIncoming * 65549u);
  // The text is the full decimal count with no unit scaling; a second argument of 1 appends
  // "(Blocked)".
  EXPECT_EQ(SessionList::QuantityText(s->bytesReceived, 0), "5243920000");
  EXPECT_EQ(SessionList::QuantityText(s->bytesReceived, 1), "5243920000(Blocked)");
}

// Open stored time 1 and the loop stores 2 and 3, so three records are read back oldest first.
TEST_F(SessionTableTest, KeepsTheNewestTenRecordsAndReadsThemOldestFirst) {
  SessionRecord* s = Open(TcpOut().Time(1).Build());
  for (std::uint32_t t = 2; t <= 3; ++t) table.StoreRecord(*s, TcpOut().Time(t).Build());
  // BeginRead returns how many records are stored and starts reading at the oldest; NextRecord
  // then moves one slot forward each call.
  int count = table.BeginRead(*s);
  ASSERT_EQ(count, 3);
  for (std::uint32_t t = 1; t <= 3; ++t) {
    // NextRecord returns the whole slot of kSlotSize bytes, not just the record, and
    // CaptureRecord::View parses the record at its start.
    const auto slot = table.NextRecord(*s);
    ASSERT_EQ(slot.size(), kSlotSize);
    CaptureRecord r;
    ASSERT_TRUE(CaptureRecord::View(slot, r));
    EXPECT_EQ(r.header.timeSec, t);
  }
  table.EndRead(*s);

  // Eight more records make eleven, so the oldest (time 1) is dropped and times 2 to 11 stay.
  for (std::uint32_t t = 4; t <= 11; ++t) table.StoreRecord(*s, TcpOut().Time(t).Build());
  count = table.BeginRead(*s);
  ASSERT_EQ(count, 10);
  for (std::uint32_t t = 2; t <= 11; ++t) {
    CaptureRecord r;
    ASSERT_TRUE(CaptureRecord::View(table.NextRecord(*s), r));
    EXPECT_EQ(r.header.timeSec, t);
  }
  // Nothing is stored while a reader holds the slots.
  table.StoreRecord(*s, TcpOut().Time(12).Build());
  table.EndRead(*s);
  // If the record at time 12 had been stored, the count would still be 10 but the oldest would be
  // time 3; finding time 2 shows it was dropped.
  ASSERT_EQ(table.BeginRead(*s), 10);
  CaptureRecord oldest;
  ASSERT_TRUE(CaptureRecord::View(table.NextRecord(*s), oldest));
  EXPECT_EQ(oldest.header.timeSec, 2u);
  table.EndRead(*s);
}

// A 4000-byte record filled with 0x5A is larger than a slot. It must be cut at the slot's end, so
// the slot's last byte is 0x5A and nothing is written beyond it.
TEST_F(SessionTableTest, StoredRecordsNeverReachPastTheirSlot) {
  SessionRecord* s = Open(TcpOut().Build());
  const auto oversized = RawRecord(4000, 0x5A);
  table.StoreRecord(*s, oversized);
  // Two records: the one Open stored and the oversized one, which the second NextRecord returns.
  ASSERT_EQ(table.BeginRead(*s), 2);
  (void)table.NextRecord(*s);
  const auto slot = table.NextRecord(*s);
  ASSERT_EQ(slot.size(), kSlotSize);
  EXPECT_EQ(slot.back(), std::byte{0x5A});
  table.EndRead(*s);
}

// FindOldest picks the greatest unsigned now - lastSeen and reports its chain position. For {100,
// 300, 80} at 200 the silences are 100, 4294967196 and 120, so position 1 wins. For {300, 250, 80}
// the first two wrap to 4294967196 and 4294967246, so position 1 wins again. At the clock's wrap,
// 4 - 0xFFFFFFF0 = 20, 4 - 5 = 0xFFFFFFFF and 4 - 3 = 1. A lone session with no silence is still
// returned.
TEST_F(SessionTableTest, FindOldestTakesTheLongestSilentAndTheHeadOnATie) {
  struct Case {
    std::vector<std::uint32_t> lastSeen;
    std::uint32_t now;
    int oldest;
  };
  const Case cases[] = {
      {{100, 50, 80}, 200, 1},
      {{50, 50, 80}, 200, 0},  // tie: nearer the head
      {{90, 50, 50}, 200, 1},
      {{100, 300, 80}, 200, 1},  // a time ahead of the clock counts as the oldest
      {{300, 250, 80}, 200, 1},  // of two ahead, the nearer is silent the longer (unsigned)
      {{200, 200, 200}, 200, 0},
      {{0xFFFFFFF0u, 5, 3}, 4, 1},  // across the wrap of the clock
      {{100}, 100, 0},
  };
  for (const Case& c : cases) {
    // Empties the table so each case starts with a new chain whose positions begin at 0.
    table.DeleteAll();
    std::vector<SessionRecord*> made;
    for (std::size_t i = 0; i < c.lastSeen.size(); ++i) {
      // Distinct local ports keep each record from matching an earlier session, so each one opens
      // its own.
      made.push_back(Open(RecordBuilder()
                              .From("10.0.0.2", static_cast<std::uint16_t>(2000 + i))
                              .To("10.0.0.9", 443)
                              .Outgoing()
                              .Time(c.lastSeen[i])
                              .Build()));
    }
    const auto oldest = table.FindOldest(c.now);
    EXPECT_EQ(oldest.position, c.oldest);
    EXPECT_EQ(oldest.session, made[static_cast<std::size_t>(c.oldest)]);
  }
  table.DeleteAll();
  // On an empty table there is nothing to return, and the session is null.
  EXPECT_EQ(table.FindOldest(0).session, nullptr);

  // A session that takes the entry of a deleted one is still the last in the chain.
  std::vector<SessionRecord*> chain;
  for (std::uint16_t port = 2000; port < 2004; ++port)
    chain.push_back(Open(
        RecordBuilder().From("10.0.0.2", port).To("10.0.0.9", 443).Outgoing().Time(90).Build()));
  // This form of DeleteSession is also given the session's position in the chain.
  table.DeleteSession(chain[1], 1);
  SessionRecord* late =
      Open(RecordBuilder().From("10.0.0.2", 2010).To("10.0.0.9", 443).Outgoing().Time(50).Build());
  // After the delete the chain is chain[0], chain[2], chain[3] and late, so late sits at position
  // 3. Its silence of 50 beats the others' 10.
  auto oldest = table.FindOldest(100);
  EXPECT_EQ(oldest.session, late);
  EXPECT_EQ(oldest.position, 3);
  table.DeleteSession(late, 3);
  // With late gone, all three are silent for 10, and the tie goes to the head at position 0.
  oldest = table.FindOldest(100);
  EXPECT_EQ(oldest.session, chain[0]);
  EXPECT_EQ(oldest.position, 0);
}

// autoDelete and minutes are written to the SessionMode settings before the session is aged.
struct AgeCase {
  const char* name;
  std::uint32_t autoDelete;
  std::uint32_t minutes;
  std::uint32_t silent;  // now - lastSeen, unsigned
  IdleState state;
  std::uint32_t icon;
};

class SessionAgeing : public SessionTableTest, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(SessionAgeing, SetsTheIdleStateAndIcon) {
  const AgeCase& c = GetParam();
  ASSERT_TRUE(settings.WriteProfileInt("SessionMode", "AutoDeleteSessions", c.autoDelete));
  ASSERT_TRUE(settings.WriteProfileInt("SessionMode", "SessionsRemainMinutes", c.minutes));
  // Opened at 1000000, so ageing at 1000000 + silent gives exactly that much silence.
  SessionRecord* s = Open(Https().Time(1000000).Build());
  table.AgeSession(*s, 1000000 + c.silent);
  EXPECT_EQ(s->idleState, c.state);
  EXPECT_EQ(s->icon, c.icon);
}

// The cases show that more than 60 seconds of silence makes a session Idle with kIconIdle. With
// auto-delete on, silence over minutes × 60 makes it Expired, still with kIconIdle: at 5 minutes,
// 300 s is Idle and 301 s is Expired. With 0 minutes, one second expires it. With auto-delete off
// it is never Expired, even after 600 s. In HugeLimit, 71582789 × 60 = 4294967340 wraps to 44 in
// 32 bits, which would expire it at 100000 s. In AheadOfTheClock, a lastSeen one second ahead
// counts as long silence.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionAgeing,
    ::testing::Values(
        AgeCase{"Fresh", 1, 5, 0, IdleState::Active, kIconOrdinary},
        AgeCase{"Silent60", 0, 5, 60, IdleState::Active, kIconOrdinary},
        AgeCase{"Silent61", 0, 5, 61, IdleState::Idle, kIconIdle},
        AgeCase{"OffTenMinutes", 0, 5, 600, IdleState::Idle, kIconIdle},
        AgeCase{"On300", 1, 5, 300, IdleState::Idle, kIconIdle},
        AgeCase{"On301", 1, 5, 301, IdleState::Expired, kIconIdle},
        AgeCase{"OneMinute61", 1, 1, 61, IdleState::Expired, kIconIdle},
        AgeCase{"ZeroMinutesStillActive", 1, 0, 0, IdleState::Active, kIconOrdinary},
        AgeCase{"ZeroMinutes1", 1, 0, 1, IdleState::Expired, kIconIdle},
        // 71582789 minutes times 60 does not fit 32 bits; it must not wrap to a short limit.
        AgeCase{"HugeLimit", 1, 71582789, 100000, IdleState::Idle, kIconIdle},
        AgeCase{"AheadOfTheClock", 0, 5, 0xFFFFFFFFu, IdleState::Idle, kIconIdle}),
    [](const auto& p) { return std::string(p.param.name); });

// With nothing written to the store, 400 s of silence gives Idle. Once auto-delete is on, the same
// silence gives Expired, so the limit used then is below 400 s.
TEST_F(SessionTableTest, AgeingReadsTheSettingsAtEveryCall) {
  SessionRecord* s = Open(Https().Time(1000).Build());
  table.AgeSession(*s, 1000 + 400);
  EXPECT_EQ(s->idleState, IdleState::Idle);
  ASSERT_TRUE(settings.WriteProfileInt("SessionMode", "AutoDeleteSessions", 1));
  table.AgeSession(*s, 1000 + 400);
  EXPECT_EQ(s->idleState, IdleState::Expired);
  // Ten minutes is 600 s, more than the 400 s of silence, so the same session goes back to Idle.
  ASSERT_TRUE(settings.WriteProfileInt("SessionMode", "SessionsRemainMinutes", 10));
  table.AgeSession(*s, 1000 + 400);
  EXPECT_EQ(s->idleState, IdleState::Idle);
  // New traffic alone does not revive it; the next ageing step does.
  ASSERT_TRUE(settings.WriteProfileInt("SessionMode", "SessionsRemainMinutes", 5));
  table.AgeSession(*s, 1000 + 400);
  // The found record moves lastSeen to 1400 but leaves idleState alone; only the AgeSession at
  // 1400, with zero silence, makes it Active again.
  ASSERT_EQ(Find(Https().Time(1400).Build()), s);
  EXPECT_EQ(s->idleState, IdleState::Expired);
  table.AgeSession(*s, 1400);
  EXPECT_EQ(s->idleState, IdleState::Active);
}

// SessionAt counts from the head and returns null for any position outside the chain, negative
// ones included.
TEST_F(SessionTableTest, DeleteSessionRelinksTheChain) {
  SessionRecord* a = Open(Https().Build());
  SessionRecord* b = Open(Udp().Build());
  SessionRecord* c = Open(Ping().Build());
  EXPECT_EQ(table.SessionAt(0), a);
  EXPECT_EQ(table.SessionAt(2), c);
  EXPECT_EQ(table.SessionAt(3), nullptr);
  EXPECT_EQ(table.SessionAt(-1), nullptr);
  // DeleteSession returns the session after the deleted one, or null when the tail is deleted, and
  // relinks the neighbours, head and tail.
  EXPECT_EQ(table.DeleteSession(b), c);
  EXPECT_EQ(a->next, c);
  EXPECT_EQ(c->prev, a);
  EXPECT_EQ(table.DeleteSession(a), c);
  EXPECT_EQ(table.Head(), c);
  EXPECT_EQ(c->prev, nullptr);
  EXPECT_EQ(table.DeleteSession(c), nullptr);
  EXPECT_TRUE(table.Empty());
  EXPECT_EQ(table.Tail(), nullptr);
  EXPECT_EQ(table.Count(), 0);
}

// When several sessions match, FindSession returns the first in the chain; once that one is
// deleted, the next match takes its place. Deleted sessions must never be returned.
TEST_F(SessionTableTest, FindingFollowsDeletionsAndTakesTheFirstInTheChain) {
  const auto arpOne = RecordBuilder().From("10.0.0.2").To("10.0.0.9").EtherType(kEtherArp);
  const auto arpTwo = RecordBuilder().From("10.0.0.3").To("10.0.0.8").EtherType(kEtherArp);
  SessionRecord* https = Open(Https().Build());
  SessionRecord* firstArp = Open(arpOne.Build());
  SessionRecord* ping = Open(Ping().Build());
  // Sessions of the same ends: only a table filled by hand has them, and the first one counts.
  SessionRecord* secondArp = Open(arpTwo.Build());
  SessionRecord* samePing = Open(Ping().Build());
  // ARP matches whatever the addresses, so arpTwo's record finds the first ARP session, not the
  // one opened from arpTwo.
  EXPECT_EQ(Find(arpTwo.Build()), firstArp);
  EXPECT_EQ(Find(Ping().Build()), ping);

  table.DeleteSession(firstArp);
  table.DeleteSession(ping);
  EXPECT_EQ(Find(arpOne.Build()), secondArp);
  EXPECT_EQ(Find(Ping().Build()), samePing);
  EXPECT_EQ(Find(Https().Build()), https);

  table.DeleteSession(https);
  EXPECT_EQ(Find(Https().Build()), nullptr);
  table.DeleteAll();
  EXPECT_EQ(Find(arpOne.Build()), nullptr);
  // A session opened after DeleteAll must be found again just like the first ones.
  SessionRecord* again = Open(Https().Build());
  EXPECT_EQ(Find(Https().Build()), again);
}

// The same rules hold for IPv6 sessions, and deleting them never disturbs the IPv4 session with
// the same ports.
TEST_F(SessionTableTest, Ipv6FindingFollowsDeletionsToo) {
  SessionRecord* v6 = Open(Tcp6Out().Build());
  SessionRecord* v4 = Open(TcpOut().Build());
  SessionRecord* sameV6 = Open(Tcp6Out().Build());
  EXPECT_EQ(Find(Tcp6Out().Build()), v6);
  EXPECT_EQ(Find(TcpOut().Build()), v4);
  table.DeleteSession(v6);
  EXPECT_EQ(Find(Tcp6Out().Build()), sameV6);
  table.DeleteSession(sameV6);
  EXPECT_EQ(Find(Tcp6Out().Build()), nullptr);
  EXPECT_EQ(Find(TcpOut().Build()), v4);
  SessionRecord* again = Open(Tcp6Out().Build());
  EXPECT_EQ(Find(Tcp6Out().Build()), again);
  table.DeleteAll();
  EXPECT_EQ(Find(Tcp6Out().Build()), nullptr);
}

// A session is made without clearing its record slots: a reader, which gets whole slots, must
// still find zeros past a record, never what the memory held before.
TEST_F(SessionTableTest, ASlotHoldsZerosPastItsFirstRecordWhateverTheMemoryHeld) {
  // The third argument gives the table its memory. This allocator fills the memory with 0xAA
  // before building the SessionRecord in it, so any byte the table leaves unset shows up as 0xAA.
  SessionTable dirty(settings, nullptr, [] {
    void* memory = ::operator new(sizeof(SessionRecord));
    std::memset(memory, 0xAA, sizeof(SessionRecord));
    return std::unique_ptr<SessionRecord>(new (memory) SessionRecord);
  });
  const auto first = TcpOut().Time(1).Build();
  // MakeSession is called directly, so the lock is taken first.
  std::lock_guard lock(dirty.SessionLock());
  const SessionTable::Made made = dirty.MakeSession(ViewOf(first), first, 200, 1);
  ASSERT_NE(made.session, nullptr);
  dirty.StoreRecord(*made.session, TcpOut().Time(2).Build());
  ASSERT_EQ(dirty.BeginRead(*made.session), 2);
  for (int i = 0; i < 2; ++i) {
    const auto slot = dirty.NextRecord(*made.session);
    ASSERT_EQ(slot.size(), kSlotSize);
    // Every byte after the record's length must be zero, in the slot of the first record as well
    // as in the slot of the one stored later.
    for (std::size_t at = first.size(); at < kSlotSize; ++at)
      ASSERT_EQ(slot[at], std::byte{0}) << "slot " << i << " byte " << at;
  }
  dirty.EndRead(*made.session);
}

// An evicted session's memory is used again for the next one made; nothing of the old
// conversation may show through.
TEST_F(SessionTableTest, ASessionMadeWhereAnEvictedOneLivedStartsAfresh) {
  // Held for the whole test, since it calls MakeSession directly.
  std::lock_guard lock(table.SessionLock());
  const auto smtp = [] {
    return RecordBuilder().From("10.0.0.2", 3000).To("10.0.0.25", 25).Outgoing().Tcp();
  };
  // Data that starts a mail command and a blocked flag, so the old session carries mail state and
  // a set lastSentBlocked to be cleared later.
  const auto mail = smtp().Time(1).Blocked().Data("MAIL FROM:<ann@example.org>\r\n").Build();
  SessionRecord* old = table.MakeSession(ViewOf(mail), mail, 1, 1).session;
  ASSERT_NE(old, nullptr);
  // Eleven more records make twelve, so the ten slots go round; the reused session must not keep
  // any sign of that.
  for (std::uint32_t t = 2; t <= 12; ++t) table.StoreRecord(*old, smtp().Time(t).Build());
  // Set by hand so the test can check that reuse clears it.
  old->watched = 1;
  ASSERT_NE(old->extractor.MailUsed(), 0u);

  // The next session evicts it, and the one after that takes its place.
  const auto next =
      RecordBuilder().From("10.0.0.2", 4000).To("10.0.0.8", 22).Outgoing().Tcp().Time(15).Build();
  ASSERT_NE(table.MakeSession(ViewOf(next), next, 1, 15).session, nullptr);
  const auto bytes =
      RecordBuilder().From("10.0.0.9", 80).To("10.0.0.2", 1025).Tcp().Time(20).Build();
  // Count stays 1, and the session sits in the same memory as old, so every field checked below
  // must come from the new record alone.
  const SessionTable::Made made = table.MakeSession(ViewOf(bytes), bytes, 1, 20);
  ASSERT_EQ(made.session, old) << "the new session was not made where the evicted one lived";
  const SessionRecord& s = *made.session;
  EXPECT_EQ(table.Count(), 1);
  EXPECT_EQ(s.bytesSent, 0u);
  EXPECT_EQ(s.lastSentBlocked, 0u);
  // The new first record is incoming, so only its length is counted, and in bytesReceived.
  EXPECT_EQ(s.bytesReceived, FrameLength(ViewOf(bytes)));
  EXPECT_STREQ(s.infoText, "");
  EXPECT_STREQ(s.firstLine.infoText, "");
  EXPECT_EQ(s.infoDone, 0u);
  EXPECT_EQ(s.extractor.MailUsed(), 0u);
  EXPECT_EQ(s.watched, 0u);
  EXPECT_EQ(s.wrapped, 0u);
  EXPECT_EQ(s.firstSeen, 20u);
  ASSERT_EQ(table.BeginRead(*made.session), 1);
  const auto slot = table.NextRecord(*made.session);
  for (std::size_t at = bytes.size(); at < kSlotSize; ++at)
    ASSERT_EQ(slot[at], std::byte{0}) << "byte " << at;
  table.EndRead(*made.session);
}

// Once the slots go round, a short record lands where a long one was: the long one's bytes
// never show past it.
TEST_F(SessionTableTest, ASlotHoldsZerosPastAShorterRecordAfterTheSlotsGoRound) {
  // Ten records of 1200 bytes fill every slot; the short eleventh record then replaces the oldest
  // one.
  SessionRecord* s = Open(TcpOut().Time(1).Data(std::string(1200, 'L')).Build());
  for (std::uint32_t t = 2; t <= 10; ++t)
    table.StoreRecord(*s, TcpOut().Time(t).Data(std::string(1200, 'L')).Build());
  const auto shortOne = TcpOut().Time(11).Data("short").Build();
  table.StoreRecord(*s, shortOne);
  ASSERT_EQ(table.BeginRead(*s), 10);
  std::span<const std::byte> newest;
  // The tenth record read is the newest, which is the short one.
  for (int i = 0; i < 10; ++i) newest = table.NextRecord(*s);
  table.EndRead(*s);
  ASSERT_EQ(newest.size(), kSlotSize);
  ASSERT_TRUE(std::equal(shortOne.begin(), shortOne.end(), newest.begin()));
  for (std::size_t at = shortOne.size(); at < kSlotSize; ++at)
    ASSERT_EQ(newest[at], std::byte{0}) << "byte " << at;
}

// An allocator that returns an empty pointer makes CreateSession return null, and nothing is added
// to the chain.
TEST_F(SessionTableTest, AFailedAllocationMakesNoSession) {
  SessionTable failing(settings, nullptr, [] { return std::unique_ptr<SessionRecord>(); });
  EXPECT_EQ(failing.CreateSession(ViewOf(Https().Build())), nullptr);
  EXPECT_TRUE(failing.Empty());
}

// Information texts come from the session's outgoing records.

class FixedNames final : public NameLookup {
 public:
  // Answers only for addresses in the map. The buffer is zeroed and at most size - 1 characters
  // are copied, so the name always ends with a zero byte.
  bool LookUpName(std::uint32_t address, char* buffer, std::size_t size) const override {
    const auto it = names.find(address);
    if (it == names.end()) return false;
    std::memset(buffer, 0, size);
    std::strncpy(buffer, it->second.c_str(), size - 1);
    return true;
  }
  bool LookUpName6(const Ipv6Address& address, char* buffer, std::size_t size) const override {
    const auto it = names6.find(address);
    if (it == names6.end()) return false;
    std::memset(buffer, 0, size);
    std::strncpy(buffer, it->second.c_str(), size - 1);
    return true;
  }
  std::map<std::uint32_t, std::string> names;
  std::map<Ipv6Address, std::string> names6;
};

// Builds a DNS query: a 12-byte header that is all zero except the question count at offset 5,
// then each label prefixed by its length, then the terminating empty label and the question's type
// and class fields.
std::string DnsQuestion(const std::vector<std::string>& labels) {
  std::string q(12, '\0');
  q[5] = 1;  // one question
  for (const auto& l : labels) {
    q += static_cast<char>(l.size());
    q += l;
  }
  q += std::string("\0\0\1\0\1", 5);
  return q;
}

// A client's DNS query to port 53 gives "Query " and the dotted name, and infoDone shows the text
// is final.
TEST_F(SessionTableTest, InformationTextOfAnOutgoingDnsQuery) {
  SessionRecord* s = Open(RecordBuilder()
                              .From("10.0.0.2", 5353)
                              .To("10.0.0.53", 53)
                              .Outgoing()
                              .Udp()
                              .Data(DnsQuestion({"www", "example", "com"}))
                              .Build());
  EXPECT_STREQ(s->infoText, "Query www.example.com");
  EXPECT_EQ(s->infoDone, 1u);
}

// MAIL FROM alone gives no text and leaves infoDone at 0, so later segments are still examined.
TEST_F(SessionTableTest, MailRecipientArrivesInALaterSegment) {
  auto smtp = [] {
    return RecordBuilder().From("10.0.0.2", 3000).To("10.0.0.25", 25).Outgoing().Tcp();
  };
  SessionRecord* s = Open(smtp().Data("MAIL FROM:<ann@example.org>\r\n").Build());
  EXPECT_STREQ(s->infoText, "");
  EXPECT_EQ(s->infoDone, 0u);
  // A reply from the server is no client data.
  ASSERT_EQ(Find(RecordBuilder()
                     .From("10.0.0.25", 25)
                     .To("10.0.0.2", 3000)
                     .Tcp()
                     .Data("RCPT TO:<wrong@example.org>\r\n")
                     .Build()),
            s);
  EXPECT_EQ(s->infoDone, 0u);
  // Only the later outgoing RCPT TO fills the text and sets infoDone.
  ASSERT_EQ(Find(smtp().Data("RCPT TO:<bob@example.net>\r\n").Build()), s);
  EXPECT_STREQ(s->infoText, "Email to <bob@example.net>");
  EXPECT_EQ(s->infoDone, 1u);
}

// These sessions are made by CreateSession and Append alone, with no record stored, since only the
// information text is checked.
TEST_F(SessionTableTest, HostNameComesFromTheNameCacheAndOnlyForSessionsWeStart) {
  FixedNames names;
  names.names[Addr("10.0.0.80")] = "www.example.com";
  SessionTable withNames(settings, &names);
  const auto out =
      RecordBuilder().From("10.0.0.2", 3000).To("10.0.0.80", 443).Outgoing().Tcp().Build();
  SessionRecord* s = withNames.Append(withNames.CreateSession(ViewOf(out)));
  // The session's first record was outgoing, so the remote address is looked up and its name shown
  // after "Access ".
  EXPECT_STREQ(s->infoText, "Access www.example.com");

  const auto in = RecordBuilder().From("10.0.0.80", 443).To("10.0.0.2", 3001).Tcp().Build();
  SessionRecord* started = withNames.Append(withNames.CreateSession(ViewOf(in)));
  ASSERT_EQ(
      withNames.FindSession(ViewOf(
          RecordBuilder().From("10.0.0.2", 3001).To("10.0.0.80", 443).Outgoing().Tcp().Build())),
      started);
  // The first record was incoming, so no name is looked up; infoDone is already 1, so the outgoing
  // record found later adds nothing.
  EXPECT_STREQ(started->infoText, "");
  EXPECT_EQ(started->infoDone, 1u);
}

}  // namespace
}  // namespace tw::test
