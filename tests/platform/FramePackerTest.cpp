/*
 * Tests PackRecord, which turns a CapturedFrame into a capture record header followed by the frame
 * bytes, together with the IPv6 helpers WalkIpv6 and FrameAddresses. Frames come from
 * RecordBuilder, with its record header stripped by FrameOf, or are built by hand in Ipv6Frame and
 * ArpFrame. Pack runs PackRecord into an oversized buffer and splits the result back into header
 * and payload. The tests check which header fields are filled for well-formed, cut and malformed
 * IPv4, other EtherTypes, IPv6 extension chains, ARP, frames that start at the network layer,
 * frames too long for a slot and outputs too small for the record.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/IpEnds.h"
#include "platform/FramePacker.h"
#include "support/RecordBuilder.h"

namespace tw {
namespace {

using test::Addr;
using test::RecordBuilder;

// Builds a full record and drops its first kRecordHeaderSize bytes, leaving the Ethernet frame the
// builder made.
std::vector<std::byte> FrameOf(const RecordBuilder& b) {
  const auto record = b.Build();
  return {record.begin() + kRecordHeaderSize, record.end()};
}

// size is PackRecord's return value. header and payload are filled only when size covers at least
// the header.
struct Packed {
  CaptureRecordHeader header{};
  std::vector<std::byte> payload;
  std::size_t size = 0;
};

Packed Pack(const CapturedFrame& frame) {
  // The buffer has 64 bytes of 0xEE beyond the largest record, so PackRecord has room to spare.
  // Only the first size bytes are copied out.
  std::vector<std::byte> out(kMaxRecordSize + 64, std::byte{0xEE});
  Packed p;
  p.size = PackRecord(frame, out);
  // A return of 0 leaves the header all zero and the payload empty.
  if (p.size >= kRecordHeaderSize) {
    std::memcpy(&p.header, out.data(), sizeof p.header);
    p.payload.assign(out.begin() + kRecordHeaderSize, out.begin() + static_cast<long>(p.size));
  }
  return p;
}

// Packs the bytes with every other CapturedFrame field at its default.
Packed PackEthernet(const std::vector<std::byte>& bytes) {
  CapturedFrame f;
  f.bytes = bytes;
  return Pack(f);
}

// at() throws on an index past the frame, so a case that pokes outside it fails loudly.
void Poke(std::vector<std::byte>& frame, std::size_t at, std::uint8_t value) {
  frame.at(at) = std::byte{value};
}

TEST(FramePackerTest, WellFormedFramesGiveTheBuilderHeader) {
  const RecordBuilder cases[] = {
      RecordBuilder().From("10.0.0.5", 1234).To("192.168.1.2", 80).Tcp().Data("GET /"),
      RecordBuilder().From("192.168.1.2", 53).To("10.0.0.5", 40000).Udp().Data("answer"),
      RecordBuilder().From("10.1.2.3").To("10.3.2.1").Icmp(),
      RecordBuilder().From("10.1.2.3").To("10.3.2.1").IpProtocol(47),
  };
  // Each frame carries a stamp, direction and blocked flag. These must pass into the header
  // unchanged next to the fields parsed from the frame.
  for (const RecordBuilder& b : cases) {
    const auto frame = FrameOf(b);
    CapturedFrame f;
    f.bytes = frame;
    f.timeSec = 1700000000;
    f.timeUsec = 999999;
    f.direction = 1;
    f.blocked = 1;
    const Packed p = Pack(f);
    auto expected = b.Header();
    // The record is the header plus the whole frame, with nothing added or dropped.
    ASSERT_EQ(p.size, kRecordHeaderSize + frame.size());
    EXPECT_EQ(p.header.srcAddr, expected.srcAddr);
    EXPECT_EQ(p.header.dstAddr, expected.dstAddr);
    EXPECT_EQ(p.header.srcPort, expected.srcPort);
    EXPECT_EQ(p.header.dstPort, expected.dstPort);
    EXPECT_EQ(p.header.etherType, expected.etherType);
    EXPECT_EQ(p.header.ipProtocol, expected.ipProtocol);
    EXPECT_EQ(p.header.timeSec, 1700000000u);
    EXPECT_EQ(p.header.timeUsec, 999999u);
    EXPECT_EQ(p.header.direction, 1u);
    EXPECT_EQ(p.header.blocked, 1u);
    EXPECT_EQ(p.header.payloadLen, frame.size());
    EXPECT_EQ(p.payload, frame);
  }
}

// Malformed or partial headers: every field that cannot be read whole stays 0, and nothing past
// the frame is read (the frames are exact-size vectors, so ASan sees any over-read).
TEST(FramePackerTest, MalformedHeadersLeaveUnreadableFieldsZero) {
  // 14 Ethernet bytes, a 20-byte IP header, an 8-byte UDP header and 32 data bytes.
  const auto udp = FrameOf(RecordBuilder()
                               .From("10.0.0.1", 1111)
                               .To("10.0.0.2", 2222)
                               .Udp()
                               .Data("sixteen bytes...sixteen bytes..."));
  struct Case {
    std::string name;
    std::vector<std::byte> frame;
    bool addresses;
    std::uint8_t protocol;
    bool ports;
  };
  // The first n bytes of the UDP frame, as an exact-size vector.
  auto cut = [&](std::size_t n) {
    return std::vector<std::byte>(udp.begin(), udp.begin() + static_cast<long>(n));
  };
  // Pokes one byte, first cutting the frame to length when length is not 0.
  auto patched = [&](std::size_t at, std::uint8_t v, std::size_t length = 0) {
    auto f = length != 0 ? cut(length) : udp;
    Poke(f, at, v);
    return f;
  };
  // Inserts four option bytes after the 20-byte IP header and sets the version and IHL byte to
  // 0x46. IHL 6 means 24 bytes, so the UDP ports now start at 14 + 24.
  auto withOption = [&] {
    auto f = udp;
    f.insert(f.begin() + 14 + 20, 4, std::byte{0x01});  // four NOP options
    Poke(f, 14, 0x46);
    return f;
  };
  // Worked cuts: 13 bytes hold no EtherType, and 33 leave the IP header a byte short. 34 give
  // addresses and protocol, 37 give three port bytes, and 38 give both ports. IHL 4 is 16 bytes,
  // below the minimum. IHL 15 asks for 60 bytes where only 40 follow. Setting byte 14+7 makes the
  // fragment offset 1, a later fragment. Setting 0x20 at 14+6 raises only the more-fragments flag
  // at offset 0.
  std::vector<Case> cases = {
      {"runt frame without an EtherType", cut(13), false, 0, false},
      {"Ethernet header only", cut(14), false, 0, false},
      {"IP header cut at 19 bytes", cut(14 + 19), false, 0, false},
      {"IP header only, no transport", cut(14 + 20), true, kIpUdp, false},
      {"ports cut after three bytes", cut(14 + 20 + 3), true, kIpUdp, false},
      {"source and destination port present", cut(14 + 20 + 4), true, kIpUdp, true},
      {"IHL below five words", patched(14, 0x44), false, 0, false},
      {"IHL past the frame", patched(14, 0x4F, 14 + 40), false, 0, false},
      {"IHL of six words, ports after the option", withOption(), true, kIpUdp, true},
      {"version 6 under EtherType IPv4", patched(14, 0x65), false, 0, false},
      {"later fragment carries no ports", patched(14 + 7, 0x01), true, kIpUdp, false},
      {"first fragment with more to come", patched(14 + 6, 0x20), true, kIpUdp, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Packed p = PackEthernet(c.frame);
    ASSERT_EQ(p.size, kRecordHeaderSize + c.frame.size());
    EXPECT_EQ(p.header.payloadLen, c.frame.size());
    // The EtherType is read whenever the 14-byte Ethernet header is whole, whatever follows it.
    EXPECT_EQ(p.header.etherType, c.frame.size() >= 14 ? kEtherIPv4 : 0);
    EXPECT_EQ(p.header.srcAddr, c.addresses ? Addr("10.0.0.1") : 0u);
    EXPECT_EQ(p.header.dstAddr, c.addresses ? Addr("10.0.0.2") : 0u);
    EXPECT_EQ(p.header.ipProtocol, c.protocol);
    // Ports are kept in network byte order, hence the htons.
    EXPECT_EQ(p.header.srcPort, c.ports ? htons(1111) : 0);
    EXPECT_EQ(p.header.dstPort, c.ports ? htons(2222) : 0);
  }
}

TEST(FramePackerTest, NonIpv4FramesHaveNoProtocolOrPorts) {
  for (std::uint16_t etherType :
       {std::uint16_t{0x86DD}, std::uint16_t{0x8100}, std::uint16_t{0x88CC}}) {
    // A frame whose bytes after the EtherType would parse as IPv4/UDP if the type were ignored.
    auto frame = FrameOf(RecordBuilder().From("10.0.0.1", 1).To("10.0.0.2", 2).Udp());
    // Overwrites the EtherType in place and leaves the IPv4 and UDP bytes after it untouched.
    Poke(frame, 12, static_cast<std::uint8_t>(etherType >> 8));
    Poke(frame, 13, static_cast<std::uint8_t>(etherType));
    const Packed p = PackEthernet(frame);
    EXPECT_EQ(p.header.etherType, etherType);
    EXPECT_EQ(p.header.ipProtocol, 0);
    EXPECT_EQ(p.header.srcPort, 0);
    EXPECT_EQ(p.header.dstPort, 0);
    EXPECT_EQ(p.header.srcAddr, 0u);
  }
}

// An Ethernet frame with an IPv6 packet from 2001:db8::1 to 2001:db8::2: `next` and `after`
// are what follows the fixed header.
std::vector<std::byte> Ipv6Frame(std::uint8_t next, const std::vector<std::uint8_t>& after,
                                 std::uint8_t versionByte = 0x60) {
  // 14 Ethernet bytes with zero MACs and the 40-byte fixed IPv6 header. Bytes 18 and 19 hold
  // after.size() big-endian and byte 20 the next header; the two addresses fill bytes 22 to 53.
  // versionByte lets a case put version 4 in the top nibble.
  std::vector<std::uint8_t> f(14 + 40, 0);
  f[12] = 0x86;
  f[13] = 0xDD;
  f[14] = versionByte;
  f[18] = static_cast<std::uint8_t>(after.size() >> 8);
  f[19] = static_cast<std::uint8_t>(after.size());
  f[20] = next;
  f[21] = 64;
  f[22] = f[38] = 0x20;
  f[23] = f[39] = 0x01;
  f[24] = f[40] = 0x0d;
  f[25] = f[41] = 0xb8;
  f[37] = 1;
  f[53] = 2;
  f.insert(f.end(), after.begin(), after.end());
  std::vector<std::byte> out(f.size());
  std::memcpy(out.data(), f.data(), f.size());
  return out;
}

// The protocol the kernel's nftables gives the packet for `meta l4proto`, after the extension
// headers it skips, and the ports where `th` finds them.
TEST(FramePackerTest, Ipv6FramesGiveTheirTransportProtocolAndPorts) {
  using V = std::vector<std::uint8_t>;
  // The UDP header carries ports 0x0457 and 0x08AE, which are 1111 and 2222, and length 12. The
  // TCP header has data offset 0x50, five words.
  const V udp = {0x04, 0x57, 0x08, 0xAE, 0, 12, 0, 0, 'd', 'a', 't', 'a'};  // 1111 to 2222
  const V tcp = {0x04, 0x57, 0x08, 0xAE, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 4, 0, 0, 0, 0, 0};
  auto then = [](V header, const V& rest) {
    header.insert(header.end(), rest.begin(), rest.end());
    return header;
  };
  // The length byte counts 8-byte units after the first, so length 2 gives the 24-byte header one
  // case names.
  auto ext = [&](std::uint8_t next, std::uint8_t length = 0) {
    V e(8u * (length + 1u), 0);
    e[0] = next;
    e[1] = length;
    return e;
  };
  // The offset takes the top 13 bits of offsetAndFlags. 0x0001 is only the more-fragments flag at
  // offset 0, a first fragment; 0x0008 is offset 1, a later fragment.
  auto fragment = [](std::uint8_t next, std::uint16_t offsetAndFlags) {
    return V{next,
             0,
             static_cast<std::uint8_t>(offsetAndFlags >> 8),
             static_cast<std::uint8_t>(offsetAndFlags),
             0,
             0,
             0,
             7};
  };
  // 53 bytes, one short of the full fixed header.
  std::vector<std::byte> fixedHeaderCut = Ipv6Frame(kIpUdp, udp);
  fixedHeaderCut.resize(14 + 39);
  struct Case {
    std::string name;
    std::vector<std::byte> frame;
    std::uint8_t protocol;
    bool ports;
  };
  // The walk passes the headers numbered 0, 43, 60 and 44, and ends at 51 or 59, reporting that
  // number. A cut header gives protocol 0. The last extension case declares 40 bytes where only 14
  // follow, so the protocol is known but no ports are read.
  const Case cases[] = {
      {"UDP", Ipv6Frame(kIpUdp, udp), kIpUdp, true},
      {"TCP", Ipv6Frame(kIpTcp, tcp), kIpTcp, true},
      {"ICMPv6", Ipv6Frame(kIpIcmpv6, {135, 0, 0, 0}), kIpIcmpv6, false},
      {"Hop-by-Hop, UDP", Ipv6Frame(0, then(ext(kIpUdp), udp)), kIpUdp, true},
      {"Destination Options of 24 bytes, TCP", Ipv6Frame(60, then(ext(kIpTcp, 2), tcp)), kIpTcp,
       true},
      {"Hop-by-Hop, Routing, Destination Options, UDP",
       Ipv6Frame(0, then(ext(43), then(ext(60), then(ext(kIpUdp), udp)))), kIpUdp, true},
      {"first fragment", Ipv6Frame(44, then(fragment(kIpUdp, 0x0001), udp)), kIpUdp, true},
      {"later fragment: its protocol, no ports", Ipv6Frame(44, then(fragment(kIpUdp, 0x0008), udp)),
       kIpUdp, false},
      {"later fragment before an extension header names none",
       Ipv6Frame(44, then(fragment(60, 0x0008), then(ext(kIpUdp), udp))), 0, false},
      {"fragment header cut", Ipv6Frame(44, {kIpUdp, 0, 0}), 0, false},
      {"Authentication Header ends the walk", Ipv6Frame(0, then(ext(51), then(ext(kIpTcp), tcp))),
       51, false},
      {"No Next Header", Ipv6Frame(0, then(ext(59), udp)), 59, false},
      {"extension header cut after one byte", Ipv6Frame(0, {kIpUdp}), 0, false},
      {"routing header cut after three bytes", Ipv6Frame(43, {kIpUdp, 0, 0}), 0, false},
      {"extension header longer than the frame: protocol, no ports",
       Ipv6Frame(0, then(V{kIpUdp, 4}, udp)), kIpUdp, false},
      {"ports cut after three bytes", Ipv6Frame(kIpUdp, {4, 0x57, 8}), kIpUdp, false},
      {"version 4 under EtherType IPv6", Ipv6Frame(kIpUdp, udp, 0x45), 0, false},
      {"fixed header cut", fixedHeaderCut, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Packed p = PackEthernet(c.frame);
    ASSERT_EQ(p.size, kRecordHeaderSize + c.frame.size());
    // The EtherType is IPv6 in every case, even when the IPv6 header itself is cut or carries
    // version 4.
    EXPECT_EQ(p.header.etherType, kEtherIPv6);
    EXPECT_EQ(p.header.ipProtocol, c.protocol);
    EXPECT_EQ(p.header.srcPort, c.ports ? htons(1111) : 0);
    EXPECT_EQ(p.header.dstPort, c.ports ? htons(2222) : 0);
    // The header has no room for IPv6 addresses; FrameAddresses reads them from the frame.
    EXPECT_EQ(p.header.srcAddr, 0u);
    EXPECT_EQ(p.header.dstAddr, 0u);
    // Rebuilds the record bytes so FrameAddresses can read the addresses straight from the frame.
    std::vector<std::byte> record(kRecordHeaderSize);
    std::memcpy(record.data(), &p.header, sizeof p.header);
    record.insert(record.end(), p.payload.begin(), p.payload.end());
    CaptureRecord view;
    ASSERT_TRUE(CaptureRecord::View(record, view));
    const IpEnds ends = FrameAddresses(view);
    // The addresses are read only when all 40 fixed bytes are present and the version is 6.
    const bool whole = c.frame.size() >= 14 + 40 && c.name.rfind("version 4", 0) != 0;
    EXPECT_EQ(ends.family, whole ? 6 : 0);
    if (whole) {
      std::uint8_t expected[16];
      test::Addr6("2001:db8::1", expected);
      EXPECT_EQ(0, std::memcmp(ends.source.data(), expected, 16));
      // Remote(false) is expected to give the source and Remote(true) the destination.
      EXPECT_EQ(0, std::memcmp(ends.Remote(false).data(), expected, 16));
      test::Addr6("2001:db8::2", expected);
      EXPECT_EQ(0, std::memcmp(ends.destination.data(), expected, 16));
      EXPECT_EQ(0, std::memcmp(ends.Remote(true).data(), expected, 16));
    }
  }
}

// Every cut of a packet with extension headers: the walk never reads past the bytes it has
// (exact-size vectors, so ASan sees any over-read) and gives a protocol only with its headers.
TEST(WalkIpv6Test, EveryCutOfAnExtensionChain) {
  // Hop-by-hop, then destination options, then a first fragment, each 8 bytes, followed by 8 UDP
  // bytes. The walk needs just the fragment header's first four bytes, so found turns true at 40 +
  // 8 + 8 + 4 = 60 bytes. The UDP header starts at 64.
  const std::vector<std::byte> frame =
      Ipv6Frame(0, {60,     0, 1, 4, 0, 0, 0, 0, 44, 0,    1, 4,    0, 0, 0, 0,
                    kIpUdp, 0, 0, 1, 0, 0, 0, 9, 4,  0x57, 8, 0xAE, 0, 8, 0, 0});
  // Every length from 0 to the whole 72-byte packet, each copied to its own vector.
  for (std::size_t n = 0; n <= frame.size() - 14; ++n) {
    const std::vector<std::byte> packet(frame.begin() + 14, frame.begin() + 14 + n);
    const Ipv6Transport t = WalkIpv6(packet);
    EXPECT_EQ(t.found, n >= 40 + 8 + 8 + 4) << n;
    if (t.found) {
      EXPECT_EQ(t.protocol, kIpUdp);
      EXPECT_EQ(t.offset, 40u + 8 + 8 + 8);
      EXPECT_FALSE(t.laterFragment);
    }
  }
}

// A 42-byte frame: a 14-byte Ethernet header with the given EtherType, then a 28-byte ARP body
// whose sender and target protocol addresses the test expects. A smaller length cuts bytes off the
// end.
std::vector<std::byte> ArpFrame(std::uint16_t etherType, std::size_t length = 42) {
  std::vector<std::uint8_t> f = {0xff,
                                 0xff,
                                 0xff,
                                 0xff,
                                 0xff,
                                 0xff,
                                 2,
                                 0,
                                 0,
                                 0,
                                 0,
                                 1,
                                 static_cast<std::uint8_t>(etherType >> 8),
                                 static_cast<std::uint8_t>(etherType),
                                 0,
                                 1,
                                 0x08,
                                 0,
                                 6,
                                 4,
                                 0,
                                 1,
                                 2,
                                 0,
                                 0,
                                 0,
                                 0,
                                 1,
                                 192,
                                 168,
                                 1,
                                 5,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 192,
                                 168,
                                 1,
                                 1};
  // Resizing down cuts the body; a length above 42 would pad it with zeros.
  f.resize(length);
  std::vector<std::byte> out(f.size());
  std::memcpy(out.data(), f.data(), f.size());
  return out;
}

TEST(FramePackerTest, ArpAndRarpCarryTheirProtocolAddresses) {
  for (std::uint16_t type : {kEtherArp, kEtherRarp}) {
    const Packed p = PackEthernet(ArpFrame(type));
    EXPECT_EQ(p.header.etherType, type);
    EXPECT_EQ(p.header.srcAddr, Addr("192.168.1.5"));
    EXPECT_EQ(p.header.dstAddr, Addr("192.168.1.1"));
    EXPECT_EQ(p.header.ipProtocol, 0);
    EXPECT_EQ(p.header.srcPort, 0);
  }
  // Cut one byte short of the target address.
  const Packed cutShort = PackEthernet(ArpFrame(kEtherArp, 41));
  EXPECT_EQ(cutShort.header.etherType, kEtherArp);
  EXPECT_EQ(cutShort.header.srcAddr, 0u);
  EXPECT_EQ(cutShort.header.dstAddr, 0u);
}

// With a network start, PackRecord prepends 14 bytes of zero MACs and the given EtherType. An
// empty frame therefore still gives a 14-byte payload.
TEST(FramePackerTest, NetworkStartGetsAMadeUpEthernetHeader) {
  const auto ethernet =
      FrameOf(RecordBuilder().From("10.9.8.7", 4444).To("10.0.0.1", 53).Udp().Data("q"));
  const std::vector<std::byte> ip(ethernet.begin() + 14, ethernet.end());
  CapturedFrame f;
  f.bytes = ip;
  f.start = LinkStart::Network;
  f.etherType = kEtherIPv4;
  const Packed p = Pack(f);
  ASSERT_EQ(p.header.payloadLen, ip.size() + 14);
  EXPECT_EQ(p.payload, ethernet);  // zero MACs, EtherType 0x0800, then the IP bytes
  EXPECT_EQ(p.header.srcAddr, Addr("10.9.8.7"));
  EXPECT_EQ(p.header.dstPort, htons(53));

  CapturedFrame empty;
  empty.start = LinkStart::Network;
  empty.etherType = 0x86DD;
  const Packed e = Pack(empty);
  ASSERT_EQ(e.header.payloadLen, 14u);
  EXPECT_EQ(e.payload[12], std::byte{0x86});
  EXPECT_EQ(e.payload[13], std::byte{0xDD});
}

// A 9014-byte frame is cut to kMaxEthernetFrame, making the record exactly kMaxRecordSize. The
// ports are still parsed from the front of the frame.
TEST(FramePackerTest, LongFramesAreCutToOneSlot) {
  const auto big =
      FrameOf(RecordBuilder().From("10.0.0.1", 9).To("10.0.0.2", 9).Udp().FrameLength(9014));
  ASSERT_EQ(big.size(), 9014u);
  const Packed ethernet = PackEthernet(big);
  EXPECT_EQ(ethernet.size, kMaxRecordSize);
  EXPECT_EQ(ethernet.header.payloadLen, kMaxEthernetFrame);
  EXPECT_TRUE(std::equal(ethernet.payload.begin(), ethernet.payload.end(), big.begin()));
  EXPECT_EQ(ethernet.header.dstPort, htons(9));

  CapturedFrame network;
  network.bytes = std::span(big).subspan(14);
  network.start = LinkStart::Network;
  network.etherType = kEtherIPv4;
  // A network-start frame is cut to the same limit once the 14-byte header is added.
  EXPECT_EQ(Pack(network).header.payloadLen, kMaxEthernetFrame);
  EXPECT_LE(kMaxRecordSize, kSlotSize);
}

// An output one byte short of header plus frame makes PackRecord return 0 and leave every byte as
// it was. At exactly the needed size it returns the full size.
TEST(FramePackerTest, TooSmallAnOutputWritesNothing) {
  const auto frame = FrameOf(RecordBuilder().From("10.0.0.1").To("10.0.0.2").Udp().Data("abc"));
  std::vector<std::byte> out(kRecordHeaderSize + frame.size() - 1, std::byte{0x5A});
  CapturedFrame f;
  f.bytes = frame;
  EXPECT_EQ(PackRecord(f, out), 0u);
  for (std::byte b : out) ASSERT_EQ(b, std::byte{0x5A});
  out.resize(out.size() + 1);
  EXPECT_EQ(PackRecord(f, out), out.size());
}

}  // namespace
}  // namespace tw
