/*
 * Tests the capture record format: naming a protocol from EtherType and IP protocol, working out a
 * frame's wire length, the 36-byte record header layout, viewing a record over a byte span, and
 * splitting a packed buffer into records. Input bytes come from the test::RecordBuilder, RawRecord
 * and Pack helpers. CaptureRecord::View fills a CaptureRecord that FrameLength and the address and
 * port accessors then read. Split drives RecordSplitter::Next until it returns an empty span, then
 * reads the drop count.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/CaptureRecord.h"
#include "support/RecordBuilder.h"

namespace tw {
namespace {

using test::Pack;
using test::RawRecord;

TEST(ProtocolNameTest, Table) {
  struct Case {
    std::uint16_t etherType;
    std::uint8_t ipProtocol;
    const char* name;
  };
  const Case cases[] = {
      {0x0800, 17, "UDP"},
      {0x0800, 6, "TCP"},
      {0x0800, 1, "ICMP"},
      {0x0800, 2, "IGMP"},
      {0x0800, 47, "IP"},
      {0x0800, 0, "IP"},
      {0x0806, 6, "ARP"},
      {0x0806, 0, "ARP"},
      {0x8035, 17, "RARP"},
      {0x0000, 0, "OTHER"},
      {0x88CC, 6, "OTHER"},
      // IPv6 is named as IPv4 is, ICMPv6 as ICMP; it has no IGMP.
      {0x86DD, 6, "TCP"},
      {0x86DD, 17, "UDP"},
      {0x86DD, 58, "ICMP"},
      {0x86DD, 1, "IP"},
      {0x86DD, 2, "IP"},
      {0x86DD, 50, "IP"},
      {0x86DD, 0, "IP"},
  };
  // The cast makes the uint8_t print as a number rather than as a character.
  for (const auto& c : cases)
    EXPECT_EQ(ProtocolName(c.etherType, c.ipProtocol), c.name)
        << std::hex << c.etherType << " " << int(c.ipProtocol);
}

// Frames as a packet socket or a snap-length-cut file gives them: cut or whole, padded or not.
TEST(FrameLengthTest, Table) {
  // Builds a frame of `kept` bytes with version 6 in the first IP byte and the payload length
  // big-endian at IP offsets 4-5. For 64000 the expected length is 14 + 40 + 64000 = 64054; a
  // payload length of 0 leaves the kept 1514.
  auto ipv6 = [](std::size_t kept, std::uint16_t payloadLength) {
    auto bytes = test::RecordBuilder().EtherType(kEtherIPv6).FrameLength(kept).Build();
    bytes[kRecordHeaderSize + 14] = std::byte{0x60};
    bytes[kRecordHeaderSize + 18] = static_cast<std::byte>(payloadLength >> 8);
    bytes[kRecordHeaderSize + 19] = static_cast<std::byte>(payloadLength & 0xFF);
    return bytes;
  };
  auto ipv4 = [] { return test::RecordBuilder().From("10.0.0.1", 1).To("10.0.0.2", 2).Tcp(); };
  // Takes the vector by value, so each case gets its own changed copy.
  auto withByte = [](std::vector<std::byte> bytes, std::size_t at, std::uint8_t value) {
    bytes[kRecordHeaderSize + at] = std::byte{value};
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::byte> record;
    std::uint32_t length;
  };
  // A whole frame of 100 data bytes is 14 + 20 + 20 + 100 = 154. For frames cut to 1514, the
  // expectations follow the IP header's stated length plus 14. A stated length of 0, a version
  // that disagrees with the EtherType, or a header cut before the length field leaves the kept
  // byte count.
  const Case cases[] = {
      {"whole frame", ipv4().Data(std::string(100, 'x')).Build(), 154},
      {"super-frame cut to 1514", ipv4().FrameLength(1514).WireLength(65226).Build(), 65226},
      {"largest IPv4 length", ipv4().FrameLength(1514).WireLength(65535 + 14).Build(), 65549},
      {"file cut to 96 bytes", ipv4().FrameLength(96).WireLength(1514).Build(), 1514},
      {"padded to 60 bytes", ipv4().FrameLength(60).Build(), 60},
      {"IPv4 length 0", ipv4().FrameLength(1514).WireLength(14).Build(), 1514},
      {"EtherType IPv4, version 6",
       withByte(ipv4().FrameLength(1514).WireLength(9014).Build(), 14, 0x65), 1514},
      {"IPv6 super-frame", ipv6(1514, 64000), 14 + 40 + 64000},
      {"IPv6 whole", ipv6(94, 40), 94},
      {"IPv6 jumbogram", ipv6(1514, 0), 1514},
      {"ARP", test::RecordBuilder().EtherType(kEtherArp).FrameLength(42).Build(), 42},
      {"header cut after the EtherType", ipv4().FrameLength(15).WireLength(1514).Build(), 15},
      {"no frame", test::RawRecord(0), 0},
      {"frame past the bytes given", test::RawRecord(3000), 3000},
  };
  for (const Case& c : cases) {
    CaptureRecord r;
    ASSERT_TRUE(CaptureRecord::View(c.record, r)) << c.name;
    EXPECT_EQ(FrameLength(r), c.length) << c.name;
  }
}

TEST(CaptureRecordTest, HeaderBytesMatchTheWireLayout) {
  auto bytes = test::RecordBuilder()
                   .From("10.0.0.1", 1025)
                   .To("192.168.1.20", 80)
                   .Outgoing()
                   .Tcp()
                   .Time(0x01020304, 0x00050607)
                   .Build();
  const unsigned char expect[36] = {
      10,   0,    0,    1,     // srcAddr, first octet first
      192,  168,  1,    20,    // dstAddr
      0,    0,    0,    0,     // blocked
      0x04, 0x03, 0x02, 0x01,  // timeSec little-endian
      0x07, 0x06, 0x05, 0x00,  // timeUsec
      1,    0,    0,    0,     // direction
      0x00, 0x08,              // etherType 0x0800 little-endian
      6,    0,                 // ipProtocol, reserved
      0x04, 0x01,              // srcPort 1025 network order
      0x00, 80,                // dstPort 80
      54,   0,    0,    0,     // payloadLen: 14 + 20 + 20
  };
  // Guards the memcmp from reading past a shorter buffer.
  ASSERT_GE(bytes.size(), 36u);
  EXPECT_EQ(std::memcmp(bytes.data(), expect, 36), 0);

  CaptureRecord r;
  ASSERT_TRUE(CaptureRecord::View(bytes, r));
  EXPECT_EQ(r.payload.size(), 54u);
  EXPECT_EQ(r.LocalAddr(), test::Addr("10.0.0.1"));
  EXPECT_EQ(r.RemoteAddr(), test::Addr("192.168.1.20"));
  // The accessors return ports in network order, so they are converted before comparing.
  EXPECT_EQ(NetToHost16(r.LocalPort()), 1025);
  EXPECT_EQ(NetToHost16(r.RemotePort()), 80);

  // The same packet seen incoming swaps the ends; the reserved byte changes nothing.
  bytes[20] = std::byte{0};
  // Offset 20 is the direction word and offset 27 is the reserved byte after ipProtocol; 0xFF
  // there must not change the view.
  bytes[27] = std::byte{0xFF};
  ASSERT_TRUE(CaptureRecord::View(bytes, r));
  EXPECT_EQ(r.LocalAddr(), test::Addr("192.168.1.20"));
  EXPECT_EQ(NetToHost16(r.RemotePort()), 1025);
}

TEST(CaptureRecordTest, ViewNeverReachesPastTheBytesGiven) {
  auto bytes = RawRecord(100);
  CaptureRecord r;
  // 76 bytes are the 36-byte header plus 40 payload bytes. The header still states 100, but the
  // payload span is clipped to what was given.
  ASSERT_TRUE(CaptureRecord::View(std::span(bytes).first(36 + 40), r));
  EXPECT_EQ(r.header.payloadLen, 100u);
  EXPECT_EQ(r.payload.size(), 40u);
  // 35 bytes cannot hold a header, so View fails.
  EXPECT_FALSE(CaptureRecord::View(std::span(bytes).first(35), r));
}

// Splits a buffer and returns each record's offset and length.
std::vector<std::pair<std::size_t, std::size_t>> Split(std::span<const std::byte> buffer,
                                                       std::uint32_t* dropped = nullptr) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  RecordSplitter splitter(buffer);
  for (auto r = splitter.Next(); !r.empty(); r = splitter.Next())
    out.emplace_back(static_cast<std::size_t>(r.data() - buffer.data()), r.size());
  if (dropped) *dropped = splitter.Dropped();
  return out;
}

TEST(RecordSplitterTest, SplitsPackedRecords) {
  auto buffer = Pack({RawRecord(0), RawRecord(60), RawRecord(1514)});
  using P = std::pair<std::size_t, std::size_t>;
  // Each record takes 36 header bytes plus its payload: 0 → 36, 60 → 96, 1514 → 1550.
  EXPECT_EQ(Split(buffer), (std::vector<P>{{0, 36}, {36, 96}, {132, 1550}}));
  EXPECT_EQ(buffer.size(), 36u + 96u + 1550u);
}

TEST(RecordSplitterTest, MalformedInputNeverLeavesTheBuffer) {
  using P = std::pair<std::size_t, std::size_t>;
  struct Case {
    const char* what;
    std::vector<std::byte> buffer;
    std::vector<P> records;
    std::uint32_t dropped;
  };
  auto truncated = Pack({RawRecord(60), RawRecord(100)});
  // Keeps the 96-byte first record, then the second record's 36-byte header and only 50 of its 100
  // payload bytes.
  truncated.resize(96 + 36 + 50);  // the second record's payload is cut short
  auto tornHeader = RawRecord(60);
  // Leaves 20 bytes after the first record, fewer than a header; per the table this ends the batch
  // without counting a drop.
  tornHeader.resize(96 + 20, std::byte{0});
  auto huge = RawRecord(0);
  const std::uint32_t len = 0xFFFFFFFFu;
  // Offset 32 holds payloadLen; the value is written in host byte order.
  std::memcpy(huge.data() + 32, &len, 4);
  // By these cases a record of 1552 bytes (36 + 1516) fits a slot and one of 1553 is skipped. The
  // next record is then found at offset 1553.
  const Case cases[] = {
      {"empty", {}, {}, 0},
      {"stated length past the end ends the batch", truncated, {{0, 96}}, 1},
      {"a torn header ends the batch", tornHeader, {{0, 96}}, 0},
      {"payloadLen 0xFFFFFFFF", Pack({RawRecord(10), huge}), {{0, 46}}, 1},
      {"longer than a slot is skipped, the next one is found",
       Pack({RawRecord(1517), RawRecord(4)}),
       {{36 + 1517, 40}},
       1},
      {"exactly a slot fits", Pack({RawRecord(1516)}), {{0, 1552}}, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t dropped = 0;
    EXPECT_EQ(Split(c.buffer, &dropped), c.records) << c.what;
    EXPECT_EQ(dropped, c.dropped) << c.what;
  }
}

}  // namespace
}  // namespace tw
