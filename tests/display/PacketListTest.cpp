/*
 * Tests the packet-mode list, which adds one line per capture record at the top, numbers it, and
 * keeps the record in a history of 500 slots so each row can be mapped back to its bytes. The
 * fixture switches to packet mode when it is built. Its helpers copy each record into a full-size
 * slot before calling AddPacketLine, set the MaxListedPackets profile value, read a row's number
 * from column 0, and read back the source port of the record a row holds. Parameterized cases
 * check the texts of columns 1 to 7. The other tests cover the limit, history mapping, skipped
 * lines, number wrap-around, pausing and mode switches.
 */
#include "display/PacketList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ListFixture.h"

namespace tw::test {
namespace {

class PacketListTest : public MainListFixture {
 protected:
  // Every test starts out listing packets; the tests that need another mode switch to it
  // themselves.
  PacketListTest() { SetMode(DisplayMode::Packet); }

  void List(const std::vector<std::byte>& record) {
    // The display thread hands the record over in a full slot.
    std::vector<std::byte> slot(kSlotSize);
    // A record longer than kSlotSize is cut to the slot; a shorter one leaves the rest of the slot
    // as zero bytes, since the vector is value-initialized.
    std::copy_n(record.begin(), std::min(record.size(), kSlotSize), slot.begin());
    packets.AddPacketLine(slot);
  }
  // Each record gets its own source port, firstPort + i, so HistoryPort can tell which record a
  // row holds: count 3 with firstPort 1 gives ports 1, 2 and 3.
  void ListPackets(int count, std::uint16_t firstPort = 1) {
    for (int i = 0; i < count; ++i)
      List(RecordBuilder().From("10.0.0.1", static_cast<std::uint16_t>(firstPort + i)).Build());
  }
  void Limit(std::uint32_t limit) {
    ASSERT_TRUE(settings.WriteProfileInt("PacketMode", "MaxListedPackets", limit));
  }
  // Column 0 holds the number left-aligned and padded to six characters, as in "3     "; stoi
  // stops at the first space.
  int Number(int row) { return std::stoi(list.Text(row, 0)); }
  std::uint16_t HistoryPort(int row) {
    CaptureRecord r;
    // The port is stored in network byte order in the header, hence the conversion; a slot that
    // View cannot read fails the test without stopping it.
    EXPECT_TRUE(CaptureRecord::View(packets.HistoryRecord(row), r));
    return NetToHost16(r.header.srcPort);
  }
};

struct LineCase {
  const char* name;
  RecordBuilder record;
  std::vector<std::string> texts;  // columns 1 to 7
};

class PacketLineTexts : public PacketListTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(PacketLineTexts, ShowTheRecord) {
  const auto bytes = GetParam().record.Build();
  List(bytes);
  ASSERT_EQ(list.RowCount(), 1);
  // The first line of a fresh list is numbered 1, padded to six characters.
  EXPECT_EQ(list.Text(0, 0), "1     ");
  std::vector<std::string> texts;
  for (int c = 1; c <= 7; ++c) texts.push_back(list.Text(0, c));
  EXPECT_EQ(texts, GetParam().texts);
}

// Times are seconds of the day: 3723 = 1*3600 + 2*60 + 3 gives "01:02:03", and 86399 gives
// "23:59:59". IPv4 octets are zero-padded to three digits, with ports right-aligned to four
// characters ("  80") and five-digit ports shown in full. IPv6 ends with a port are bracketed and
// compressed, the first of two equal zero runs giving way to "::". Ends without a port show the
// bare address, and IPv6 protocol 58 is named ICMP.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketLineTexts,
    ::testing::Values(
        LineCase{
            "Icmp",
            RecordBuilder().From("192.168.0.5").To("192.168.0.1").Icmp().Time(3723).FrameLength(74),
            {"01:02:03", "Incoming", "Allowed", "192.168.000.005", "192.168.000.001", "ICMP",
             "74 bytes"}},
        LineCase{"TcpToWeb",
                 RecordBuilder()
                     .From("10.0.0.1", 1025)
                     .To("10.0.0.9", 80)
                     .Outgoing()
                     .Tcp()
                     .Time(86399)
                     .FrameLength(60),
                 {"23:59:59", "Outgoing", "Allowed", "010.000.000.001:1025", "010.000.000.009:  80",
                  "TCP", "60 bytes"}},
        LineCase{"BlockedUdpFiveDigitPort",
                 RecordBuilder()
                     .From("10.1.2.3", 53)
                     .To("10.0.0.1", 54321)
                     .Udp()
                     .Blocked()
                     .Time(0)
                     .FrameLength(1514),
                 {"00:00:00", "Incoming", "Blocked", "010.001.002.003:  53",
                  "010.000.000.001:54321", "UDP", "1514 bytes"}},
        LineCase{"Arp",
                 RecordBuilder()
                     .From("10.0.0.1")
                     .To("10.0.0.2")
                     .EtherType(kEtherArp)
                     .Time(60)
                     .FrameLength(42),
                 {"00:01:00", "Incoming", "Allowed", "010.000.000.001", "010.000.000.002", "ARP",
                  "42 bytes"}},
        // An offloaded super-frame kept cut: one line with its length on the wire.
        LineCase{"TcpSuperFrame",
                 RecordBuilder()
                     .From("10.0.0.1", 1025)
                     .To("10.0.0.9", 80)
                     .Outgoing()
                     .Tcp()
                     .Time(60)
                     .FrameLength(1514)
                     .WireLength(65226),
                 {"00:01:00", "Outgoing", "Allowed", "010.000.000.001:1025", "010.000.000.009:  80",
                  "TCP", "65226 bytes"}},
        LineCase{"Tcp6",
                 RecordBuilder()
                     .From6("2001:db8::1", 1025)
                     .To6("2001:db8:0:0:1::9", 443)
                     .Outgoing()
                     .Tcp()
                     .Time(60)
                     .Blocked(),
                 {"00:01:00", "Outgoing", "Blocked", "[2001:db8::1]:1025",
                  "[2001:db8::1:0:0:9]:443", "TCP", "74 bytes"}},
        LineCase{"Udp6",
                 RecordBuilder().From6("fe80::1", 53).To6("fe80::2", 40000).Udp().Time(60),
                 {"00:01:00", "Incoming", "Allowed", "[fe80::1]:53", "[fe80::2]:40000", "UDP",
                  "62 bytes"}},
        LineCase{"Icmp6",
                 RecordBuilder().From6("::ffff:192.0.2.1").To6("ff02::1").IpProtocol(58).Time(60),
                 {"00:01:00", "Incoming", "Allowed", "::ffff:192.0.2.1", "ff02::1", "ICMP",
                  "54 bytes"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Ports are read whenever the IP protocol is TCP, even under an EtherType that is neither IPv4 nor
// IPv6. Column 6 then names that EtherType OTHER while the address columns still carry ports 7 and
// 8.
TEST_F(PacketListTest, PortsFollowTheIpProtocolWhateverTheEtherType) {
  auto bytes = RecordBuilder().From("10.0.0.1").To("10.0.0.2").EtherType(0x88CC).Build();
  CaptureRecordHeader h;
  // The header is copied out, patched and copied back with memcpy, so the byte buffer is never
  // read through a struct pointer.
  std::memcpy(&h, bytes.data(), sizeof h);
  h.ipProtocol = kIpTcp;
  h.srcPort = HostToNet16(7);
  h.dstPort = HostToNet16(8);
  std::memcpy(bytes.data(), &h, sizeof h);
  List(bytes);
  EXPECT_EQ(list.Text(0, 4), "010.000.000.001:   7");
  EXPECT_EQ(list.Text(0, 5), "010.000.000.002:   8");
  EXPECT_EQ(list.Text(0, 6), "OTHER");
}

// Each line goes in at row 0, so the third record (port 3) is row 0, numbered 3, and the first is
// the bottom row. LineNumber is the last number given out.
TEST_F(PacketListTest, NewestLineIsOnTopAndNumbered) {
  ListPackets(3);
  ASSERT_EQ(list.RowCount(), 3);
  EXPECT_EQ(Number(0), 3);
  EXPECT_EQ(Number(2), 1);
  EXPECT_EQ(HistoryPort(0), 3);
  EXPECT_EQ(HistoryPort(2), 1);
  EXPECT_EQ(packets.LineNumber(), 3);
  EXPECT_EQ(list.OutOfRangeCalls(), 0u);
}

// With a limit of 0, neither packet nor skipped lines are listed, and the counter stays 0.
// HistoryIndex keeps -1, its value before any slot is written.
TEST_F(PacketListTest, LimitOfZeroListsNothingAndKeepsTheNumber) {
  Limit(0);
  ListPackets(3);
  packets.AddSkippedLine(5);
  EXPECT_EQ(list.RowCount(), 0);
  EXPECT_EQ(packets.LineNumber(), 0);
  EXPECT_EQ(packets.HistoryIndex(), -1);
}

// Each new line replaces the previous one, but the numbering goes on, so the fifth record is
// numbered 5.
TEST_F(PacketListTest, LimitOfOneKeepsTheNewestLineOnly) {
  Limit(1);
  ListPackets(5);
  ASSERT_EQ(list.RowCount(), 1);
  EXPECT_EQ(Number(0), 5);
  EXPECT_EQ(HistoryPort(0), 5);
}

// A limit lowered below the current length does not trim the list. The 200 rows stay and each new
// line pushes out the bottom one, so after 30 more the rows run from 230 down to 31. Only once
// ClearList has emptied it does the limit of 100 hold: 150 records leave 150 down to 51.
TEST_F(PacketListTest, LoweredLimitKeepsTheLengthUntilCleared) {
  ListPackets(200);
  Limit(100);
  ListPackets(30, 1000);
  EXPECT_EQ(list.RowCount(), 200);
  EXPECT_EQ(Number(0), 230);
  EXPECT_EQ(Number(199), 31);
  ClearList(context, packets, table);
  EXPECT_EQ(list.RowCount(), 0);
  ListPackets(150);
  EXPECT_EQ(list.RowCount(), 100);
  EXPECT_EQ(Number(0), 150);
  EXPECT_EQ(Number(99), 51);
  EXPECT_EQ(list.OutOfRangeCalls(), 0u);
}

// The history works as a ring of 500 slots. The 600th record went to index (600 - 1) % 500 = 99,
// row 0 maps to the newest record (port 600) and row 499 to port 101. Rows outside 0..499 give an
// empty record.
TEST_F(PacketListTest, HistoryRowsMapToTheNewest500Slots) {
  Limit(500);
  ListPackets(600);
  ASSERT_EQ(list.RowCount(), 500);
  EXPECT_EQ(packets.HistoryIndex(), 99);
  EXPECT_EQ(HistoryPort(0), 600);
  EXPECT_EQ(HistoryPort(499), 101);
  EXPECT_TRUE(packets.HistoryRecord(500).empty());
  EXPECT_TRUE(packets.HistoryRecord(-1).empty());
}

// The row count is held to the 500 history slots even when the limit is higher, so row 499 of 700
// records is the 201st record.
TEST_F(PacketListTest, LimitAboveTheHistoryIsHeldTo500Lines) {
  Limit(800);
  ListPackets(700);
  ASSERT_EQ(list.RowCount(), 500);
  EXPECT_EQ(HistoryPort(499), 201);  // every row still has its own record
}

// A skipped line is numbered like a packet line, shows "..." in columns 1 to 6 and the count in
// column 7, and takes one all-zero slot. This keeps rows and slots aligned: the packets on either
// side still map to ports 50 and 1.
TEST_F(PacketListTest, SkippedLineTakesOneZeroSlot) {
  ListPackets(1);
  packets.AddSkippedLine(12);
  ListPackets(1, 50);
  ASSERT_EQ(list.RowCount(), 3);
  const std::vector<std::string> skipped = list.RowTexts(1);
  EXPECT_EQ(skipped, (std::vector<std::string>{"2     ", "...", "...", "...", "...", "...", "...",
                                               "Skipped 12 packets"}));
  const auto slot = packets.HistoryRecord(1);
  ASSERT_EQ(slot.size(), kSlotSize);
  EXPECT_TRUE(std::all_of(slot.begin(), slot.end(), [](std::byte b) { return b == std::byte{0}; }));
  EXPECT_EQ(HistoryPort(0), 50);
  EXPECT_EQ(HistoryPort(2), 1);
}

// SetLineNumberForTest sets the last number given out, so the next line is 999999. After 1000000,
// which fills all seven characters with no padding, the numbering starts again at 1.
TEST_F(PacketListTest, TheLineAfterNumber1000000IsNumbered1) {
  Limit(1);
  const auto bytes = RecordBuilder().Build();
  std::vector<std::byte> slot(kSlotSize);
  std::copy(bytes.begin(), bytes.end(), slot.begin());
  for (int i = 0; i < 3; ++i) packets.AddPacketLine(slot);
  EXPECT_EQ(list.Text(0, 0), "3     ");
  packets.SetLineNumberForTest(999998);
  packets.AddPacketLine(slot);
  EXPECT_EQ(list.Text(0, 0), "999999");
  packets.AddPacketLine(slot);
  EXPECT_EQ(list.Text(0, 0), "1000000");
  packets.AddPacketLine(slot);
  EXPECT_EQ(list.Text(0, 0), "1     ");
}

// Each of the three flags stops listing on its own. The record and the skipped line are dropped
// rather than queued, and the number does not move. Once the flag clears, the next record is
// numbered 1 and keeps its own slot (port 9).
TEST_F(PacketListTest, PausedListingDropsTheRecordForGood) {
  Flag* flags[] = {&listingStopped, &busy, &scrolling};
  for (Flag* f : flags) {
    ClearList(context, packets, table);
    f->store(1);
    ListPackets(1);
    packets.AddSkippedLine(3);
    f->store(0);
    EXPECT_EQ(list.RowCount(), 0);
    EXPECT_EQ(packets.LineNumber(), 0);
    ListPackets(1, 9);
    ASSERT_EQ(list.RowCount(), 1);
    EXPECT_EQ(Number(0), 1);
    EXPECT_EQ(HistoryPort(0), 9);
  }
}

// In session and error-message modes, neither AddPacketLine nor AddSkippedLine adds a row.
TEST_F(PacketListTest, OtherModesListNoPackets) {
  for (DisplayMode mode : {DisplayMode::Session, DisplayMode::ErrorMessage}) {
    SetMode(mode);
    ListPackets(2);
    packets.AddSkippedLine(3);
    EXPECT_EQ(list.RowCount(), 0);
  }
}

// Switching back into packet mode empties the rows and the history (HistoryIndex -1) and restarts
// the numbers; the next line writes slot 0.
TEST_F(PacketListTest, SwitchingAwayAndBackRestartsTheNumbers) {
  ListPackets(4);
  SetMode(DisplayMode::Session);
  SetMode(DisplayMode::Packet);
  EXPECT_EQ(list.RowCount(), 0);
  EXPECT_EQ(packets.HistoryIndex(), -1);
  ListPackets(1);
  EXPECT_EQ(Number(0), 1);
  EXPECT_EQ(packets.HistoryIndex(), 0);
}

}  // namespace
}  // namespace tw::test
