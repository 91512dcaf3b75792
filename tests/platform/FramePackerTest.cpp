#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/FramePacker.h"
#include "support/RecordBuilder.h"

namespace tw {
namespace {

using test::Addr;
using test::RecordBuilder;

std::vector<std::byte> FrameOf(const RecordBuilder& b) {
  const auto record = b.Build();
  return {record.begin() + kRecordHeaderSize, record.end()};
}

struct Packed {
  CaptureRecordHeader header{};
  std::vector<std::byte> payload;
  std::size_t size = 0;
};

Packed Pack(const CapturedFrame& frame) {
  std::vector<std::byte> out(kMaxRecordSize + 64, std::byte{0xEE});
  Packed p;
  p.size = PackRecord(frame, out);
  if (p.size >= kRecordHeaderSize) {
    std::memcpy(&p.header, out.data(), sizeof p.header);
    p.payload.assign(out.begin() + kRecordHeaderSize, out.begin() + static_cast<long>(p.size));
  }
  return p;
}

Packed PackEthernet(const std::vector<std::byte>& bytes) {
  CapturedFrame f;
  f.bytes = bytes;
  return Pack(f);
}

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
  auto cut = [&](std::size_t n) {
    return std::vector<std::byte>(udp.begin(), udp.begin() + static_cast<long>(n));
  };
  auto patched = [&](std::size_t at, std::uint8_t v, std::size_t length = 0) {
    auto f = length != 0 ? cut(length) : udp;
    Poke(f, at, v);
    return f;
  };
  auto withOption = [&] {
    auto f = udp;
    f.insert(f.begin() + 14 + 20, 4, std::byte{0x01});  // four NOP options
    Poke(f, 14, 0x46);
    return f;
  };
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
    EXPECT_EQ(p.header.etherType, c.frame.size() >= 14 ? kEtherIPv4 : 0);
    EXPECT_EQ(p.header.srcAddr, c.addresses ? Addr("10.0.0.1") : 0u);
    EXPECT_EQ(p.header.dstAddr, c.addresses ? Addr("10.0.0.2") : 0u);
    EXPECT_EQ(p.header.ipProtocol, c.protocol);
    EXPECT_EQ(p.header.srcPort, c.ports ? htons(1111) : 0);
    EXPECT_EQ(p.header.dstPort, c.ports ? htons(2222) : 0);
  }
}

TEST(FramePackerTest, NonIpv4FramesHaveNoProtocolOrPorts) {
  for (std::uint16_t etherType :
       {std::uint16_t{0x86DD}, std::uint16_t{0x8100}, std::uint16_t{0x88CC}}) {
    // A frame whose bytes after the EtherType would parse as IPv4/UDP if the type were ignored.
    auto frame = FrameOf(RecordBuilder().From("10.0.0.1", 1).To("10.0.0.2", 2).Udp());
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
  EXPECT_EQ(Pack(network).header.payloadLen, kMaxEthernetFrame);
  EXPECT_LE(kMaxRecordSize, kSlotSize);
}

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
