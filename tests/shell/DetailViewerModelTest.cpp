/*
 * Tests the detail viewer: payload text chosen by protocol, the notice, action and scroll helpers,
 * DetailViewerModel in Packet and Session modes writing coloured pieces into a text box, copying
 * the watched session out of a SessionTable, and saving the shown text to a file. FakeTextBox
 * stands in for the real box and records what the model appends and clears. View and Update turn
 * RecordBuilder bytes into the CaptureRecord and DetailUpdate the model consumes.
 */
#include "shell/DetailViewerModel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "display/LineTexts.h"
#include "display/SessionTable.h"
#include "support/RecordBuilder.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::RecordBuilder;

// Keeps the whole text so Length and Text behave like a real box, and each Append separately with
// its colour so tests can check colouring; clears counts Clear calls for the room test.
class FakeTextBox final : public DetailTextBox {
 public:
  void Append(std::string_view text, DetailColour colour) override {
    text_ += text;
    pieces.push_back({std::string(text), colour});
  }
  void Clear() override {
    text_.clear();
    ++clears;
  }
  [[nodiscard]] std::size_t Length() const override { return text_.size(); }
  [[nodiscard]] std::string Text() const override { return text_; }

  struct Piece {
    std::string text;
    DetailColour colour;
  };
  std::vector<Piece> pieces;
  int clears = 0;

 private:
  std::string text_;
};

CaptureRecord View(const std::vector<std::byte>& bytes) {
  CaptureRecord record;
  EXPECT_TRUE(CaptureRecord::View(bytes, record));
  return record;
}

// The info copy stops one byte short of the array so a terminator can remain, and record bytes
// beyond the record buffer are dropped.
std::unique_ptr<DetailUpdate> Update(const std::vector<std::byte>& bytes, std::uint32_t out,
                                     std::uint32_t in, const std::string& info) {
  auto update = std::make_unique<DetailUpdate>();
  update->bytesOut = out;
  update->bytesIn = in;
  info.copy(update->info, sizeof update->info - 1);
  std::memcpy(update->record, bytes.data(), std::min(bytes.size(), sizeof update->record));
  return update;
}

TEST(DetailPayloadText, ChoosesTheBytesByProtocol) {
  struct Case {
    const char* name;
    std::vector<std::byte> record;
    std::string expected;
  };
  std::vector<std::byte> withOptions =
      RecordBuilder().Tcp().From("10.0.0.1", 80).To("10.0.0.2", 1025).Data("xxxxxxxxHELLO").Build();
  // Data offset 7: eight bytes of the "data" are TCP options and are not shown.
  withOptions[kRecordHeaderSize + 14 + 20 + 12] = std::byte{0x70};
  // ARP carries no IP, so the expected text is the whole 42-byte frame after the record header,
  // with NUL bytes shown as dots.
  std::vector<std::byte> arp =
      RecordBuilder().EtherType(kEtherArp).IpProtocol(0).FrameLength(42).Build();
  std::string arpText(reinterpret_cast<const char*>(arp.data()) + kRecordHeaderSize, 42);
  for (char& c : arpText) c = c == '\0' ? '.' : c;
  const std::vector<std::uint8_t> abNulCd = {'a', 'b', 0, 'c', 'd'};
  // The case name calls this a later fragment; the expected text is every byte after the record
  // header, NULs as dots, not just the TCP data.
  const std::vector<std::byte> laterFragment = test::WithIpv6Extension(
      RecordBuilder().From6("::1", 80).To6("::2", 4000).Tcp().Data("tail").Build(),
      {44, 0, 0, 0x08, 0, 0, 0, 1});
  std::string laterText(reinterpret_cast<const char*>(laterFragment.data()) + kRecordHeaderSize,
                        laterFragment.size() - kRecordHeaderSize);
  for (char& c : laterText) c = c == '\0' ? '.' : c;
  // Frames cut short, at 30 bytes inside the IPv4 header, at 14 with only Ethernet, or at 40
  // inside the IPv6 header, must give empty text. The Hop-by-Hop case shows that an extension
  // header is stepped over to reach the TCP data.
  const Case cases[] = {
      {"udp", RecordBuilder().Udp().Data(abNulCd).Build(), "ab.cd"},
      {"tcp without data", RecordBuilder().Tcp().Build(), ""},
      {"tcp data", RecordBuilder().Tcp().Data("GET /\r\n\t").Build(), "GET /\r\n\t"},
      {"tcp options", withOptions, "HELLO"},
      {"arp", arp, arpText},
      {"tcp frame cut in the IP header", RecordBuilder().Tcp().FrameLength(30).Build(), ""},
      {"udp frame of only an Ethernet header", RecordBuilder().Udp().FrameLength(14).Build(), ""},
      {"udp over IPv6",
       RecordBuilder().From6("::1", 53).To6("::2", 4000).Udp().Data(abNulCd).Build(), "ab.cd"},
      {"tcp over IPv6 behind Hop-by-Hop",
       test::WithIpv6Extension(
           RecordBuilder().From6("::1", 80).To6("::2", 4000).Tcp().Data("HTTP/1.1 200").Build(),
           {0, 0, 1, 4, 0, 0, 0, 0}),
       "HTTP/1.1 200"},
      {"tcp over IPv6 cut in its header",
       RecordBuilder().From6("::1", 80).To6("::2", 4000).Tcp().FrameLength(40).Build(), ""},
      {"a later IPv6 fragment is shown whole", laterFragment, laterText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetailPayloadText(View(c.record)), c.expected) << c.name;
  }
}

// Counts above one take the plural. Actions of up to 66 characters stay whole; longer ones become
// 63 characters plus "...", so 67 and 70 both end at 66 characters. Scrolling gives 14 lines for
// 40 and 10, and none for 26 and 10.
TEST(DetailViewerText, NoticesActionsAndScrolling) {
  EXPECT_EQ(SkippedNoticeText(1), "\nSkipped 1 packet\n\n");
  EXPECT_EQ(SkippedNoticeText(7), "\nSkipped 7 packets\n\n");
  const std::string seventy(70, 'a');
  EXPECT_EQ(UpdateActionText(seventy), std::string(63, 'a') + "...");
  EXPECT_EQ(UpdateActionText(std::string(66, 'b')), std::string(66, 'b'));
  EXPECT_EQ(UpdateActionText(std::string(67, 'c')), std::string(63, 'c') + "...");
  EXPECT_EQ(DetailScrollLines(40, 10), 14);
  EXPECT_EQ(DetailScrollLines(26, 10), 0);
}

TEST(DetailViewerModel, PacketModeShowsOnePacketAndItsStrings) {
  test::RecordingNotifier notifier;
  FakeTextBox box;
  DetailViewerModel viewer(DetailViewerModel::Mode::Packet, box, notifier);
  const auto bytes = RecordBuilder()
                         .Udp()
                         .From("192.168.1.2", 1025)
                         .To("10.0.0.5", 53)
                         .Outgoing()
                         .Time(1700000000)
                         .Data("query")
                         .Build();
  const CaptureRecord record = View(bytes);
  viewer.ShowPacket(record);
  EXPECT_EQ(box.Text(), LocalTimeText(1700000000) + " Outgoing packet\nquery\n");
  ASSERT_EQ(box.pieces.size(), 3u);
  EXPECT_EQ(box.pieces[0].colour, DetailColour::Outgoing);
  EXPECT_EQ(box.pieces[1].colour, DetailColour::Payload);
  const DetailStrings& s = viewer.Strings();
  EXPECT_EQ(s.localAddress, "192.168.001.002");
  EXPECT_EQ(s.remoteAddress, "010.000.000.005");
  EXPECT_EQ(s.localPort, "1025");
  EXPECT_EQ(s.remotePort, "53");
  EXPECT_EQ(s.outgoingBytes, std::to_string(record.header.payloadLen));
  EXPECT_EQ(s.incomingBytes, "");
  EXPECT_EQ(s.action, "");
}

// Without Outgoing, the destination is the local end. The longest zero run is compressed, and on a
// tie the first run wins: 2001:db8:0:0:1:0:0:9 has two runs of two zeros, so it becomes
// 2001:db8::1:0:0:9.
TEST(DetailViewerModel, Ipv6PacketsShowTheirEndsInCompressedForm) {
  test::RecordingNotifier notifier;
  FakeTextBox box;
  DetailViewerModel viewer(DetailViewerModel::Mode::Packet, box, notifier);
  const auto in =
      RecordBuilder().From6("2001:db8:0:0:1::9", 443).To6("fe80::2", 40000).Tcp().Build();
  viewer.ShowPacket(View(in));
  EXPECT_EQ(viewer.Strings().localAddress, "fe80::2");
  EXPECT_EQ(viewer.Strings().remoteAddress, "2001:db8::1:0:0:9");
  EXPECT_EQ(viewer.Strings().localPort, "40000");
  EXPECT_EQ(viewer.Strings().remotePort, "443");
  const auto out =
      RecordBuilder().From6("fe80::2", 40000).To6("::ffff:10.0.0.1", 53).Udp().Outgoing().Build();
  viewer.ShowPacket(View(out));
  EXPECT_EQ(viewer.Strings().localAddress, "fe80::2");
  EXPECT_EQ(viewer.Strings().remoteAddress, "::ffff:10.0.0.1");
  EXPECT_EQ(viewer.Strings().outgoingBytes, "62");
}

// The count shows the length on the wire, 65226, not the 1514 bytes captured.
TEST(DetailViewerModel, ASuperFrameShowsItsLengthOnTheWire) {
  const auto bytes = RecordBuilder()
                         .Tcp()
                         .From("10.0.0.9", 80)
                         .To("192.168.1.2", 1025)
                         .FrameLength(1514)
                         .WireLength(65226)
                         .Build();
  const DetailStrings s = PacketDetailStrings(View(bytes));
  EXPECT_EQ(s.incomingBytes, "65226");
  EXPECT_EQ(s.outgoingBytes, "");
}

TEST(DetailViewerModel, UpdatesListingSkippedNoticesAndRoom) {
  test::RecordingNotifier notifier;
  FakeTextBox box;
  DetailViewerModel viewer(DetailViewerModel::Mode::Session, box, notifier);
  const auto in =
      RecordBuilder().Tcp().From("10.0.0.5", 80).To("192.168.1.2", 1025).Data("ok").Build();
  viewer.OnUpdate(*Update(in, 10, 20, std::string(70, 'x')));
  EXPECT_EQ(viewer.Strings().outgoingBytes, "10");
  EXPECT_EQ(viewer.Strings().incomingBytes, "20");
  EXPECT_EQ(viewer.Strings().action, std::string(63, 'x') + "...");
  EXPECT_EQ(box.pieces[0].colour, DetailColour::Incoming);
  viewer.OnSkipped(3);
  EXPECT_EQ(box.pieces.back().text, "\nSkipped 3 packets\n\n");
  EXPECT_EQ(box.pieces.back().colour, DetailColour::Incoming);

  // With listing stopped, neither updates nor skips touch the box or the strings. The button text
  // is padded with leading spaces.
  viewer.ToggleListing();
  EXPECT_EQ(viewer.ListButtonText(), "           List");
  const std::string before = box.Text();
  viewer.OnUpdate(*Update(in, 11, 21, "other"));
  viewer.OnSkipped(2);
  EXPECT_EQ(box.Text(), before);
  EXPECT_EQ(viewer.Strings().outgoingBytes, "10");
  viewer.ToggleListing();
  EXPECT_EQ(viewer.ListButtonText(), "      Stop Listing");

  // Fewer than 2000 characters of room empties the box before the insertion.
  box.Append(std::string(kDetailTextLimit - kDetailTextRoom - box.Length(), 'z'),
             DetailColour::Payload);
  // The box is filled to exactly limit minus room, so the first notice still fits without
  // clearing. After it less room is left, so the second notice clears the box first and then
  // becomes its only text.
  viewer.OnSkipped(1);
  EXPECT_EQ(box.clears, 0);
  viewer.OnSkipped(1);
  EXPECT_EQ(box.clears, 1);
  EXPECT_EQ(box.Text(), "\nSkipped 1 packet\n\n");
}

// mkdtemp gives each test its own folder, and TearDown removes it. ReadFile reads in binary mode,
// so the CRLF line endings the save writes are compared byte for byte.
class DetailSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tw-viewer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path folder_;
  test::RecordingNotifier notifier_;
  FakeTextBox box_;
};

// The viewer opens on a copy of the watched session taken under its lock: its stored packets
// in order, and its numbers each in its own box.
TEST(DetailViewerSession, TheWatchedSessionIsCopiedAndShownAsItStands) {
  MemorySettingsStore settings;
  SessionTable table(settings, nullptr);
  // A fresh table has no watched session, so the copy is empty.
  EXPECT_FALSE(CopyWatchedSession(table)) << "no session is watched";

  const auto out = RecordBuilder()
                       .From("10.0.0.1", 40000)
                       .To("10.0.0.2", 80)
                       .Tcp()
                       .Outgoing()
                       .Time(1700000000)
                       .FrameLength(100)
                       .Data("ask")
                       .Build();
  const auto in = RecordBuilder()
                      .From("10.0.0.2", 80)
                      .To("10.0.0.1", 40000)
                      .Tcp()
                      .Time(1700000001)
                      .FrameLength(300)
                      .Data("answer")
                      .Build();
  {
    // Append, StoreRecord and FindSession run inside the session lock. FindSession maps the reply,
    // with its ends swapped, onto the same session.
    std::lock_guard lock(table.SessionLock());
    SessionRecord* session = table.Append(table.CreateSession(View(out)));
    ASSERT_NE(session, nullptr);
    table.StoreRecord(*session, out);
    ASSERT_EQ(table.FindSession(View(in)), session);
    table.StoreRecord(*session, in);
    session->watched = 1;
  }
  const std::optional<WatchedSession> copy = CopyWatchedSession(table);
  ASSERT_TRUE(copy);
  // Each as its slot holds it: the record first.
  ASSERT_EQ(copy->records.size(), 2u);
  // Slots can be longer than the record they hold, so only the leading bytes are compared.
  ASSERT_GE(copy->records[0].size(), out.size());
  ASSERT_GE(copy->records[1].size(), in.size());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), copy->records[0].begin()));
  EXPECT_TRUE(std::equal(in.begin(), in.end(), copy->records[1].begin()));

  FakeTextBox box;
  test::RecordingNotifier notifier;
  DetailViewerModel viewer(DetailViewerModel::Mode::Session, box, notifier);
  viewer.ShowSession(*copy);
  // The ends come from the first, outgoing packet. The two counts are the frame lengths, 100
  // outgoing and 300 incoming, and the action stays empty.
  const DetailStrings expected{
      "010.000.000.001", "010.000.000.002", "40000", "80", "100", "300", ""};
  EXPECT_EQ(viewer.Strings(), expected);
  // The frames' zero padding shows as dots.
  EXPECT_EQ(box.Text(), LocalTimeText(1700000000) + " Outgoing packet\nask" + std::string(43, '.') +
                            "\n" + LocalTimeText(1700000001) + " Incoming packet\nanswer" +
                            std::string(240, '.') + "\n");
}

// The ends of an IPv6 session are shown compressed, as in packet mode, with the sender of the
// outgoing packet as the local end.
TEST(DetailViewerSession, AWatchedIpv6SessionShowsItsEnds) {
  MemorySettingsStore settings;
  SessionTable table(settings, nullptr);
  const auto out = RecordBuilder()
                       .From6("2001:db8::1", 40000)
                       .To6("2001:db8::80", 80)
                       .Tcp()
                       .Outgoing()
                       .Data("ask")
                       .Build();
  {
    std::lock_guard lock(table.SessionLock());
    SessionRecord* session = table.Append(table.CreateSession(View(out)));
    ASSERT_NE(session, nullptr);
    table.StoreRecord(*session, out);
    session->watched = 1;
  }
  const std::optional<WatchedSession> copy = CopyWatchedSession(table);
  ASSERT_TRUE(copy);
  FakeTextBox box;
  test::RecordingNotifier notifier;
  DetailViewerModel viewer(DetailViewerModel::Mode::Session, box, notifier);
  viewer.ShowSession(*copy);
  EXPECT_EQ(viewer.Strings().localAddress, "2001:db8::1");
  EXPECT_EQ(viewer.Strings().remoteAddress, "2001:db8::80");
  EXPECT_EQ(viewer.Strings().localPort, "40000");
  EXPECT_EQ(viewer.Strings().remotePort, "80");
}

// Packet mode writes the text once and does not stay saving, so the button keeps its Save label.
// Each newline is written as CRLF, so "a\nb" becomes "a\r\nb\r\n".
TEST_F(DetailSaveTest, PacketModeSavesOnce) {
  DetailViewerModel viewer(DetailViewerModel::Mode::Packet, box_, notifier_);
  viewer.ShowPacket(View(RecordBuilder().Udp().Time(1700000000).Data("a\nb").Build()));
  ASSERT_TRUE(viewer.SaveTo(folder_ / "p.txt"));
  EXPECT_FALSE(viewer.Saving());
  EXPECT_EQ(viewer.SaveButtonText(), "           Save");
  EXPECT_EQ(ReadFile(folder_ / "p.txt"),
            LocalTimeText(1700000000) + " Incoming packet\r\na\r\nb\r\n");
}

// SaveTo also writes the text already shown before it, which is why "one" is in the file.
// ClearText leaves the file alone, the next notice is still appended, and nothing after StopSaving
// is written.
TEST_F(DetailSaveTest, SessionModeKeepsSavingUntilStopped) {
  DetailViewerModel viewer(DetailViewerModel::Mode::Session, box_, notifier_);
  const auto out = RecordBuilder().Udp().Outgoing().Time(1700000000).Data("one").Build();
  viewer.OnUpdate(*Update(out, 1, 0, ""));
  ASSERT_TRUE(viewer.SaveTo(folder_ / "s.txt"));
  EXPECT_TRUE(viewer.Saving());
  EXPECT_EQ(viewer.SaveButtonText(), "      Stop Saving");
  viewer.ClearText();
  viewer.OnSkipped(1);
  viewer.StopSaving();
  viewer.OnSkipped(5);
  const std::string head = LocalTimeText(1700000000) + " Outgoing packet\r\n";
  EXPECT_EQ(ReadFile(folder_ / "s.txt"), head + "one\r\n\r\nSkipped 1 packet\r\n\r\n");
}

// A missing parent folder makes SaveTo fail, leaves saving off, and reports one message naming the
// path.
TEST_F(DetailSaveTest, UnwritableFileIsReported) {
  DetailViewerModel viewer(DetailViewerModel::Mode::Session, box_, notifier_);
  const fs::path path = folder_ / "missing" / "s.txt";
  EXPECT_FALSE(viewer.SaveTo(path));
  EXPECT_FALSE(viewer.Saving());
  EXPECT_EQ(notifier_.Texts(),
            std::vector<std::string>{"Can not write to the file " + path.string() + " !"});
}

}  // namespace
}  // namespace tw
