/*
 * Tests ReplayDevice, which plays a pcap or pcapng file as if it were a capture device. Open reads
 * only the file header. StartCapture starts a replay thread that surveys the file for local
 * addresses, then fills reads queued by a DeviceReader with capture records, and Finished is set
 * when the file ends. Helpers build Ethernet frames with RecordBuilder and write them to temporary
 * files, and Play drives one device through open, start, pump and read-back. The cases check
 * record fields and direction, local-address inference, link-type translation, errors for
 * unreadable or damaged files, pacing by time stamp, looping, snap-length cut frames, blocking
 * marks and pacing to busy consumers.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "CaptureFileWriter.h"
#include "DeviceReader.h"
#include "platform/ReplayDevice.h"
#include "rules/RuleParser.h"
#include "support/RecordBuilder.h"

#ifndef DLT_LINUX_SLL2
// Supplies the link-layer version 2 cooked type used by the cases when the pcap headers do not
// define it.
#define DLT_LINUX_SLL2 276
#endif

namespace tw {

// Lets gtest print LocalAddress values by their text in failure messages. It sits in namespace tw
// so that argument-dependent lookup finds it.
void PrintTo(const LocalAddress& a, std::ostream* os) {
  *os << a.Text();
}

namespace {

using namespace std::chrono_literals;
using test::Addr;
using test::DeviceReader;
using test::FilePacket;
using test::RecordBuilder;
using test::TempDir;

// Builds a full record and drops the record header, leaving only the Ethernet frame as it would be
// stored in a capture file.
std::vector<std::byte> Frame(const RecordBuilder& b) {
  const auto r = b.Build();
  return {r.begin() + kRecordHeaderSize, r.end()};
}

// "192.168.1.5" or "2001:db8::5".
LocalAddress Local(const char* text) {
  // Parses a single address with the device's own parser. A parse failure records a test failure
  // and yields a default LocalAddress.
  std::vector<LocalAddress> one;
  EXPECT_TRUE(ReplayDevice::ParseAddressList(text, one)) << text;
  return one.empty() ? LocalAddress{} : one.front();
}

// Drops the 14-byte Ethernet header, leaving the bare IP packet for link types that carry other
// headers or none.
std::vector<std::byte> IpOf(const RecordBuilder& b) {
  const auto f = Frame(b);
  return {f.begin() + 14, f.end()};
}

// Overwrites the source MAC (frame bytes 6 to 11) with 02:00:00:00:00 followed by the given last
// byte, so that cases can tell senders apart by hardware address.
std::vector<std::byte> WithSourceMac(std::vector<std::byte> frame, std::uint8_t last) {
  const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, last};
  std::memcpy(frame.data() + 6, mac, 6);
  return frame;
}

// Builds a UDP frame whose 4-byte payload is n in host byte order, so received records can be
// matched back to their place in the file.
std::vector<std::byte> Sequenced(std::uint32_t n, const char* from = "192.168.1.5",
                                 const char* to = "10.0.0.1") {
  std::string data(4, '\0');
  std::memcpy(data.data(), &n, 4);
  return Frame(RecordBuilder().From(from, 5000).To(to, 53).Udp().Data(data));
}

std::uint32_t SequenceOf(const test::ReceivedRecord& r) {
  std::uint32_t n = 0;
  // The payload starts after 14 Ethernet, 20 IPv4 and 8 UDP header bytes, at offset 42. A frame
  // too short to hold the number reads as 0.
  if (r.payload.size() >= 14 + 20 + 8 + 4) std::memcpy(&n, r.payload.data() + 42, 4);
  return n;
}

ReplayOptions Opts(const std::string& path) {
  ReplayOptions options;
  options.path = path;
  return options;
}

// Collects what Play observed: whether Open succeeded, whether Finished was set within the pump's
// timeout, the last error, the records in arrival order, the local addresses and the skipped
// count.
struct Played {
  bool opened = false;
  bool finished = false;
  std::string error;
  std::vector<test::ReceivedRecord> records;
  std::vector<LocalAddress> locals;
  std::uint64_t skipped = 0;
};

// Runs one device end to end: Open, then the optional hook (which runs before capture starts, for
// example to set a blocking table), StartCapture, queue all reads, and pump until Finished or ten
// seconds pass. If Open fails it returns early with only opened and error filled. It also checks
// that the device's Delivered count equals the number of records received.
Played Play(ReplayOptions options, const std::function<void(ReplayDevice&)>& beforeStart = {}) {
  ReplayDevice device(std::move(options));
  Played p;
  p.opened = device.Open();
  p.error = device.Error();
  if (!p.opened) return p;
  if (beforeStart) beforeStart(device);
  DeviceReader reader(device);
  EXPECT_TRUE(device.StartCapture());
  EXPECT_TRUE(reader.QueueAll());
  p.finished = reader.Pump([&] { return device.Finished().IsSet(); }, 10s);
  p.records = reader.records;
  p.locals = device.LocalAddresses();
  p.error = device.Error();
  p.skipped = device.Skipped();
  EXPECT_EQ(device.Delivered(), p.records.size());
  return p;
}

// Gives each test a temporary directory for the capture files it writes.
class ReplayDeviceTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ReplayDeviceTest, PlaysEveryPacketWithItsFieldsTimesAndPayload) {
  const std::vector<FilePacket> packets = {
      {Frame(RecordBuilder().From("192.168.1.5", 40000).To("10.0.0.1", 53).Udp().Data("q")),
       1700000000, 10},
      {Frame(RecordBuilder().From("10.0.0.1", 53).To("192.168.1.5", 40000).Udp().Data("answer")),
       1700000000, 20},
      {Frame(RecordBuilder().From("192.168.1.5", 1234).To("93.184.216.34", 80).Tcp().Data("GET")),
       1700000001, 999999},
      {Frame(RecordBuilder().From("93.184.216.34").To("192.168.1.5").Icmp()), 1700000002, 0},
  };
  struct Format {
    const char* name;
    bool (*write)(const std::string&, int, const std::vector<FilePacket>&);
  };
  // The same packets are written in both file formats, and each format must give the same records.
  for (const Format& format :
       {Format{"pcap", test::WritePcap}, Format{"pcapng", test::WritePcapng}}) {
    SCOPED_TRACE(format.name);
    const std::string path = dir_.File(std::string("plain.") + format.name);
    ASSERT_TRUE(format.write(path, DLT_EN10MB, packets));
    ReplayOptions options;
    options.path = path;
    options.localAddresses = {Local("192.168.1.5")};
    const Played p = Play(options);
    ASSERT_TRUE(p.opened) << p.error;
    EXPECT_TRUE(p.finished);
    EXPECT_EQ(p.error, "");
    ASSERT_EQ(p.records.size(), packets.size());
    const std::uint32_t directions[] = {1, 0, 1, 0};
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto& h = p.records[i].header;
      EXPECT_EQ(p.records[i].payload, packets[i].bytes);
      EXPECT_EQ(h.payloadLen, packets[i].bytes.size());
      // Records keep the file's own seconds and microseconds.
      EXPECT_EQ(h.timeSec, packets[i].sec);
      EXPECT_EQ(h.timeUsec, packets[i].usec);
      EXPECT_EQ(h.direction, directions[i]) << i;
      EXPECT_EQ(h.blocked, 0u);
    }
    // Ports are stored in network byte order, hence htons.
    EXPECT_EQ(p.records[0].header.dstPort, htons(53));
    EXPECT_EQ(p.records[2].header.ipProtocol, kIpTcp);
  }
}

TEST_F(ReplayDeviceTest, InfersTheLocalAddressesOfBothFamiliesByTheDocumentedRule) {
  auto udp = [](const char* from, const char* to) {
    return FilePacket{Frame(RecordBuilder().From(from, 1000).To(to, 2000).Udp())};
  };
  auto udp6 = [](const char* from, const char* to) {
    return FilePacket{Frame(RecordBuilder().From6(from, 1000).To6(to, 2000).Udp())};
  };
  auto cooked = [](std::uint16_t type, const char* from, const char* to) {
    return FilePacket{
        test::CookedSll(type, kEtherIPv4, IpOf(RecordBuilder().From(from, 1).To(to, 2).Udp()))};
  };
  auto cooked6 = [](std::uint16_t type, const char* from, const char* to) {
    return FilePacket{
        test::CookedSll(type, kEtherIPv6, IpOf(RecordBuilder().From6(from, 1).To6(to, 2).Udp()))};
  };
  auto cooked2v6 = [](std::uint8_t type, const char* from, const char* to) {
    return FilePacket{
        test::CookedSll2(type, kEtherIPv6, IpOf(RecordBuilder().From6(from, 1).To6(to, 2).Tcp()))};
  };
  // A non-empty given list is passed as localAddresses and is expected back unchanged. A non-zero
  // surveyed value limits how many leading packets the survey reads.
  struct Case {
    const char* name;
    int linkType;
    std::vector<FilePacket> packets;
    std::vector<const char*> locals;  // inferred, IPv4 first
    std::vector<std::uint32_t> directions;
    std::vector<const char*> given = {};
    std::uint64_t surveyed = 0;  // 0: as many packets as the device surveys by default
  };
  const std::vector<Case> cases = {
      {"the end with the most peers, though another speaks first",
       DLT_EN10MB,
       {udp("8.8.8.8", "192.168.1.5"), udp("192.168.1.5", "1.1.1.1"),
        udp("192.168.1.5", "93.184.216.34"), udp("1.1.1.1", "192.168.1.5")},
       {"192.168.1.5"},
       {0, 1, 1, 0}},
      {"a tie goes to the first source",
       DLT_EN10MB,
       {udp("10.0.0.2", "10.0.0.1"), udp("10.0.0.1", "10.0.0.2")},
       {"10.0.0.2"},
       {1, 0}},
      {"a cooked capture names its own outgoing packets; 0.0.0.0 is not an address",
       DLT_LINUX_SLL,
       {cooked(4, "172.16.0.9", "10.1.1.1"), cooked(3, "10.1.1.1", "172.16.0.20"),
        cooked(3, "10.1.1.1", "172.16.0.21"), cooked(0, "10.1.1.1", "172.16.0.9"),
        cooked(4, "0.0.0.0", "255.255.255.255")},
       {"172.16.0.9"},
       {1, 0, 0, 0, 1}},
      {"IPv6: one local address, several peers",
       DLT_EN10MB,
       {udp6("2001:db8:1::53", "2001:db8::5"), udp6("2001:db8::5", "2001:db8:2::1"),
        udp6("2001:db8::5", "2001:db8:3::1"), udp6("2001:db8:3::1", "2001:db8::5")},
       {"2001:db8::5"},
       {0, 1, 1, 0}},
      {"each family its own local address",
       DLT_EN10MB,
       {udp6("2001:db8:1::53", "2001:db8::5"), udp("192.168.1.5", "1.1.1.1"),
        udp6("2001:db8::5", "2001:db8:2::1"), udp("8.8.8.8", "192.168.1.5"),
        udp6("2001:db8::5", "2001:db8:1::53")},
       {"192.168.1.5", "2001:db8::5"},
       {0, 1, 1, 0, 1}},
      {"multicast and broadcast have more peers but are never local",
       DLT_EN10MB,
       {udp("10.0.0.5", "239.255.255.250"), udp("10.0.0.7", "239.255.255.250"),
        udp("10.0.0.8", "239.255.255.250"), udp("10.0.0.9", "255.255.255.255"),
        udp("10.0.0.9", "239.255.255.250"), udp("10.0.0.6", "239.255.255.250"),
        udp("10.0.0.6", "255.255.255.255"), udp("10.0.0.9", "8.8.8.8"), udp("10.0.0.9", "1.1.1.1"),
        udp("1.1.1.1", "10.0.0.9"), udp6("fe80::5", "ff02::fb"), udp6("fe80::7", "ff02::fb"),
        udp6("fe80::8", "ff02::fb"), udp6("fe80::9", "ff02::fb"), udp6("fe80::6", "ff02::fb"),
        udp6("fe80::9", "fe80::1"), udp6("fe80::9", "fe80::2"), udp6("fe80::3", "fe80::9")},
       {"10.0.0.9", "fe80::9"},
       {0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1, 1, 0}},
      {"a cooked capture's IPv6 packet types, link layer version 2",
       DLT_LINUX_SLL2,
       {cooked2v6(0, "2001:db8:1::1", "2001:db8::9"), cooked2v6(4, "2001:db8::9", "2001:db8:1::1"),
        cooked2v6(4, "2001:db8::9", "2001:db8:1::2"), cooked2v6(3, "2001:db8:1::1", "2001:db8::8"),
        cooked2v6(0, "2001:db8:1::2", "2001:db8::9")},
       {"2001:db8::9"},
       {0, 1, 1, 0, 0}},
      {"a cooked capture of both families",
       DLT_LINUX_SLL,
       {cooked6(4, "2001:db8::9", "2001:db8:1::1"), cooked(4, "172.16.0.9", "10.1.1.1"),
        cooked6(0, "2001:db8:1::1", "2001:db8::9")},
       {"172.16.0.9", "2001:db8::9"},
       {1, 1, 0}},
      {"a given list of both families is taken as it is",
       DLT_EN10MB,
       {udp6("2001:db8::5", "2001:db8:1::1"), udp6("2001:db8:1::1", "2001:db8::5"),
        udp6("2001:db8:2::1", "2001:db8::5"), udp("10.0.0.1", "192.168.1.5"),
        udp("192.168.1.5", "10.0.0.2")},
       {"192.168.1.5", "2001:db8:1::1"},
       {0, 1, 0, 0, 1},
       {"192.168.1.5", "2001:db8:1::1"}},
      {"only the surveyed first packets count",
       DLT_EN10MB,
       {udp("10.0.0.2", "10.0.0.1"), udp("10.0.0.2", "10.0.0.3"), udp("10.0.0.4", "10.0.0.2"),
        udp("10.0.0.1", "10.0.0.5"), udp("10.0.0.6", "10.0.0.1"), udp("10.0.0.1", "10.0.0.7")},
       {"10.0.0.2"},
       {1, 1, 0, 0, 0, 0},
       {},
       3},
      {"the same file surveyed whole",
       DLT_EN10MB,
       {udp("10.0.0.2", "10.0.0.1"), udp("10.0.0.2", "10.0.0.3"), udp("10.0.0.4", "10.0.0.2"),
        udp("10.0.0.1", "10.0.0.5"), udp("10.0.0.6", "10.0.0.1"), udp("10.0.0.1", "10.0.0.7")},
       {"10.0.0.1"},
       {0, 0, 0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rewrites the same file name, and each Play opens it afresh.
    const std::string path = dir_.File("infer.pcap");
    ASSERT_TRUE(test::WritePcap(path, c.linkType, c.packets));
    ReplayOptions options = Opts(path);
    for (const char* text : c.given) options.localAddresses.push_back(Local(text));
    if (c.surveyed != 0) options.surveyedPackets = c.surveyed;
    const Played p = Play(options);
    ASSERT_TRUE(p.opened) << p.error;
    std::vector<LocalAddress> locals;
    for (const char* text : c.locals) locals.push_back(Local(text));
    // Inferred addresses come back IPv4 first, then IPv6.
    EXPECT_EQ(p.locals, locals);
    ASSERT_EQ(p.records.size(), c.directions.size());
    for (std::size_t i = 0; i < c.directions.size(); ++i)
      EXPECT_EQ(p.records[i].header.direction, c.directions[i]) << i;
  }
}

TEST_F(ReplayDeviceTest, FramesWithoutALocalAddressFollowTheLinkEvidence) {
  // Relabels an IPv4 frame with the IPv6 EtherType, so no matching local address is found in it
  // and only its source MAC is left as evidence.
  auto ipv6 = [](std::uint8_t mac) {
    auto f = WithSourceMac(Frame(RecordBuilder().From("0.0.0.0").To("0.0.0.0").Udp()), mac);
    f[12] = std::byte{0x86};
    f[13] = std::byte{0xDD};
    return FilePacket{f};
  };
  const std::vector<FilePacket> packets = {
      {WithSourceMac(Frame(RecordBuilder().From("192.168.1.5", 1).To("10.0.0.1", 2).Udp()), 5)},
      ipv6(5),  // from the local MAC
      ipv6(9),  // from another
      {WithSourceMac(Frame(RecordBuilder().From("0.0.0.0", 68).To("255.255.255.255", 67).Udp()),
                     5)},
      {WithSourceMac(Frame(RecordBuilder().From("10.0.0.1", 2).To("192.168.1.5", 1).Udp()), 9)},
  };
  const std::string path = dir_.File("macs.pcap");
  ASSERT_TRUE(test::WritePcap(path, DLT_EN10MB, packets));
  ReplayOptions options = Opts(path);
  options.localAddresses = {Local("192.168.1.5")};
  const Played p = Play(options);
  ASSERT_EQ(p.records.size(), packets.size());
  const std::uint32_t expected[] = {1, 1, 0, 1, 0};
  for (std::size_t i = 0; i < packets.size(); ++i)
    EXPECT_EQ(p.records[i].header.direction, expected[i]) << i;
}

TEST_F(ReplayDeviceTest, OtherLinkTypesGetAMadeUpEthernetHeader) {
  const auto ip = IpOf(RecordBuilder().From("10.1.2.3", 4321).To("10.3.2.1", 80).Tcp().Data("x"));
  std::vector<std::byte> nullHeader(4);
  const std::uint32_t inet = 2;
  std::memcpy(nullHeader.data(), &inet, 4);  // host order, as the capturing host wrote it
  // The other loopback form holds the same family value, 2, in network byte order.
  std::vector<std::byte> loopHeader = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{2}};
  auto prefixed = [&](std::vector<std::byte> head) {
    head.insert(head.end(), ip.begin(), ip.end());
    return head;
  };
  struct Case {
    const char* name;
    int linkType;
    std::vector<std::byte> packet;
  };
  const Case cases[] = {
      {"cooked", DLT_LINUX_SLL, test::CookedSll(0, kEtherIPv4, ip)},
      {"cooked v2", DLT_LINUX_SLL2, test::CookedSll2(0, kEtherIPv4, ip)},
      {"raw IP", DLT_RAW, ip},
      {"BSD loopback", DLT_NULL, prefixed(nullHeader)},
      {"OpenBSD loopback", DLT_LOOP, prefixed(loopHeader)},
  };
  // Every link type should come out as a made-up 14-byte Ethernet header with zeroed MAC addresses
  // and the IPv4 EtherType, followed by the unchanged IP packet.
  std::vector<std::byte> expected(12, std::byte{0});
  expected.push_back(std::byte{0x08});
  expected.push_back(std::byte{0x00});
  expected.insert(expected.end(), ip.begin(), ip.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("link.pcap");
    ASSERT_TRUE(test::WritePcap(path, c.linkType, {{c.packet}}));
    const Played p = Play(Opts(path));
    ASSERT_TRUE(p.opened) << p.error;
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.records[0].payload, expected);
    EXPECT_EQ(p.records[0].header.etherType, kEtherIPv4);
    EXPECT_EQ(p.records[0].header.srcAddr, Addr("10.1.2.3"));
    EXPECT_EQ(p.records[0].header.srcPort, htons(4321));
  }

  // IPv6 in a cooked capture keeps its EtherType; no protocol, no ports.
  const std::string path = dir_.File("v6.pcap");
  // Cooked packet type 4 marks the frame outgoing, and the device keeps that as direction 1.
  ASSERT_TRUE(test::WritePcap(path, DLT_LINUX_SLL, {{test::CookedSll(4, 0x86DD, ip)}}));
  const Played v6 = Play(Opts(path));
  ASSERT_EQ(v6.records.size(), 1u);
  EXPECT_EQ(v6.records[0].header.etherType, 0x86DD);
  EXPECT_EQ(v6.records[0].header.ipProtocol, 0);
  EXPECT_EQ(v6.records[0].header.srcPort, 0);
  EXPECT_EQ(v6.records[0].header.direction, 1u);  // marked outgoing in the file
}

TEST_F(ReplayDeviceTest, UnreadableFilesFailToOpenWithAClearReason) {
  const std::string empty = dir_.File("empty.pcap");
  std::ofstream(empty).close();
  const std::string garbage = dir_.File("garbage.pcap");
  std::ofstream(garbage) << "this is not a capture file at all, just some text\n";
  const std::string wifi = dir_.File("wifi.pcap");
  // An 802.11 capture is not a link type the device translates, so Open must refuse it with a
  // link-type message.
  ASSERT_TRUE(test::WritePcap(wifi, DLT_IEEE802_11, {{std::vector<std::byte>(30)}}));
  struct Case {
    std::string path;
    std::string says;
  };
  const Case cases[] = {
      {dir_.File("missing.pcap"), "No such file"},
      {empty, "Can't read the capture file"},
      {garbage, "Can't read the capture file"},
      {wifi, "link type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ReplayDevice device(Opts(c.path));
    EXPECT_FALSE(device.Open());
    // The message must name both the reason and the file path.
    EXPECT_NE(device.Error().find(c.says), std::string::npos) << device.Error();
    EXPECT_NE(device.Error().find(c.path), std::string::npos) << device.Error();
    // After a failed Open, StartCapture and QueueRead fail too, so no read is accepted by a device
    // that never opened.
    EXPECT_FALSE(device.StartCapture());
    std::vector<std::byte> buffer(100);
    Event event;
    ReadRequest request{buffer.data(), 100, &event};
    EXPECT_EQ(device.QueueRead(request), QueueResult::Failed);
  }
}

TEST_F(ReplayDeviceTest, DamagedFilesPlayUpToTheDamageAndSaySo) {
  const std::vector<FilePacket> packets = {{Sequenced(1)}, {Sequenced(2)}, {Sequenced(3)}};
  const std::string good = dir_.File("good.pcap");
  ASSERT_TRUE(test::WritePcap(good, DLT_EN10MB, packets));
  const auto size = std::filesystem::file_size(good);
  // Each pcap record has a 16-byte header before its frame bytes, and all three frames here are
  // the same size.
  const std::size_t recordSize = 16 + packets[0].bytes.size();

  const std::string truncated = dir_.File("truncated.pcap");
  std::filesystem::copy_file(good, truncated);
  // Cutting half a record off the end leaves the third record incomplete.
  std::filesystem::resize_file(truncated, size - recordSize / 2);

  // A record head claiming a length far past any snap length.
  const std::string bogus = dir_.File("bogus.pcap");
  std::filesystem::copy_file(good, bogus);
  {
    std::fstream f(bogus, std::ios::in | std::ios::out | std::ios::binary);
    // Skips the 24-byte file header and two whole records, then 8 bytes into the third record's
    // header, where its captured length is kept, and overwrites that length with a huge value.
    f.seekp(static_cast<std::streamoff>(24 + 2 * recordSize + 8));
    const std::uint32_t huge = 0x7FFFFFF0;
    f.write(reinterpret_cast<const char*>(&huge), 4);
  }
  for (const std::string& path : {truncated, bogus}) {
    SCOPED_TRACE(path);
    const Played p = Play(Opts(path));
    ASSERT_TRUE(p.opened) << p.error;
    EXPECT_TRUE(p.finished);
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_EQ(SequenceOf(p.records[1]), 2u);
    // Both kinds of damage must give the first two packets, a finished replay, and an error that
    // says how many packets played before the damage.
    EXPECT_NE(p.error.find("is damaged after 2 packets"), std::string::npos) << p.error;
  }
}

TEST_F(ReplayDeviceTest, ShortLinkHeadersAreSkippedAndLongFramesCut) {
  const auto jumbo =
      Frame(RecordBuilder().From("10.0.0.1", 7).To("10.0.0.2", 7).Udp().FrameLength(9014));
  const std::string path = dir_.File("odd.pcap");
  // Three cooked records: a 9014-byte jumbo frame without its Ethernet header, a 10-byte record
  // too short for the cooked header, and an ARP header with no payload.
  ASSERT_TRUE(test::WritePcap(path, DLT_LINUX_SLL,
                              {{test::CookedSll(0, kEtherIPv4, {jumbo.begin() + 14, jumbo.end()})},
                               {std::vector<std::byte>(10)},
                               {test::CookedSll(0, kEtherArp, {})}}));
  const Played p = Play(Opts(path));
  ASSERT_EQ(p.records.size(), 2u);
  // The short record is skipped and counted instead of being delivered.
  EXPECT_EQ(p.skipped, 1u);
  // The jumbo frame is cut to kMaxEthernetFrame, yet its UDP port is still read from its header.
  EXPECT_EQ(p.records[0].header.payloadLen, kMaxEthernetFrame);
  EXPECT_EQ(p.records[0].header.dstPort, htons(7));
  // The ARP packet with no payload becomes just the made-up 14-byte Ethernet header.
  EXPECT_EQ(p.records[1].header.payloadLen, 14u);
  EXPECT_EQ(p.records[1].header.etherType, kEtherArp);
}

TEST_F(ReplayDeviceTest, RecordedSpeedKeepsTheGapsBetweenTimeStamps) {
  const std::string path = dir_.File("paced.pcap");
  ASSERT_TRUE(test::WritePcap(path, DLT_EN10MB,
                              {{Sequenced(1), 1700000000, 900000},
                               {Sequenced(2), 1700000001, 50000},
                               {Sequenced(3), 1700000001, 200000}}));
  ReplayOptions options = Opts(path);
  options.speed = ReplaySpeed::Recorded;
  ReplayDevice device(options);
  ASSERT_TRUE(device.Open());
  DeviceReader reader(device);
  ASSERT_TRUE(device.StartCapture());
  ASSERT_TRUE(reader.QueueAll());
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  ASSERT_TRUE(reader.Pump(
      [&] {
        // The pump calls this predicate repeatedly, so stamping each newly arrived record here
        // records roughly when it came in.
        while (arrivals.size() < reader.records.size())
          arrivals.push_back(std::chrono::steady_clock::now());
        return device.Finished().IsSet();
      },
      10s));
  ASSERT_EQ(arrivals.size(), 3u);
  // The recorded gaps are 150 ms and 300 ms after the first stamp. The bounds accept arrivals up
  // to 30 ms earlier than those gaps.
  EXPECT_GE(arrivals[1] - arrivals[0], 120ms);
  EXPECT_GE(arrivals[2] - arrivals[0], 270ms);
  EXPECT_EQ(reader.records[2].header.timeUsec, 200000u);  // the file's time, not the replay's
}

// The window keeps the replay thread at normal priority so that its own thread gets a turn;
// left alone (headless, as root) it runs with the real-time workers it feeds.
TEST_F(ReplayDeviceTest, TheReplayThreadRunsRealTimeUnlessToldNot) {
  const std::string path = dir_.File("slow.pcap");
  ASSERT_TRUE(test::WritePcap(path, DLT_EN10MB,
                              {{Sequenced(1), 1700000000, 0}, {Sequenced(2), 1700000010, 0}}));
  for (const bool realTime : {false, true}) {
    SCOPED_TRACE(realTime ? "real-time" : "normal");
    // GTEST_SKIP leaves the whole test, so the real-time pass is skipped after the normal pass has
    // run.
    if (realTime && geteuid() != 0) GTEST_SKIP() << "real-time priority needs root";
    ReplayOptions options = Opts(path);
    options.speed = ReplaySpeed::Recorded;  // the thread waits ten seconds for the second
    ReplayDevice device(options);
    ASSERT_TRUE(device.Open());
    device.SetRealTime(realTime);
    DeviceReader reader(device);
    ASSERT_TRUE(device.StartCapture());
    ASSERT_TRUE(reader.QueueAll());
    // Waiting for the first record makes sure the replay thread exists and is in its ten-second
    // wait when its policy is read.
    ASSERT_TRUE(reader.Pump([&] { return reader.records.size() == 1; }, 10s));
    int policy = -1;
    // Finds the replay thread by its name under /proc/self/task and reads its scheduling policy by
    // thread id.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "tw-replay") policy = sched_getscheduler(std::stoi(task.path().filename()));
    }
    EXPECT_EQ(policy, realTime ? SCHED_RR : SCHED_OTHER);
    // StopCapture must end the ten-second wait, and cancelling returns every read still queued.
    ASSERT_TRUE(device.StopCapture());
    ASSERT_TRUE(reader.CancelAndWait(10s));
  }
}

TEST_F(ReplayDeviceTest, LoopPlaysAgainUntilStoppedAndCancelFinishesEveryRead) {
  const std::string path = dir_.File("loop.pcap");
  ASSERT_TRUE(test::WritePcap(path, DLT_EN10MB, {{Sequenced(1)}, {Sequenced(2)}, {Sequenced(3)}}));
  ReplayOptions options = Opts(path);
  options.loop = true;
  ReplayDevice device(options);
  ASSERT_TRUE(device.Open());
  DeviceReader reader(device);
  ASSERT_TRUE(device.StartCapture());
  ASSERT_TRUE(reader.QueueAll());
  ASSERT_TRUE(reader.Pump([&] { return reader.records.size() >= 30; }, 10s));
  // Records repeat the file order across passes: record i carries sequence i mod 3 plus 1.
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(SequenceOf(reader.records[i]), i % 3 + 1) << i;
  // Finished stays unset while the replay is looping.
  EXPECT_FALSE(device.Finished().IsSet());
  EXPECT_TRUE(reader.CancelAndWait(5s));
  EXPECT_TRUE(device.StopCapture());
}

// Each pass is moved forward by the file's span (out-of-order stamps included), so the records'
// time never runs backwards from one pass to the next.
TEST_F(ReplayDeviceTest, ALoopMovesEachPassForwardByTheFilesSpan) {
  const std::string path = dir_.File("loop-times.pcap");
  ASSERT_TRUE(test::WritePcap(
      path, DLT_EN10MB,
      {{Sequenced(1), 1000, 250000}, {Sequenced(2), 1002, 0}, {Sequenced(3), 1001, 900000}}));
  ReplayOptions options = Opts(path);
  options.loop = true;
  ReplayDevice device(options);
  ASSERT_TRUE(device.Open());
  DeviceReader reader(device);
  ASSERT_TRUE(device.StartCapture());
  ASSERT_TRUE(reader.QueueAll());
  ASSERT_TRUE(reader.Pump([&] { return reader.records.size() >= 9; }, 10s));
  // The span is the largest stamp minus the smallest, not the last minus the first: 1002.000000 −
  // 1000.250000 = 1.75 s. Pass two therefore starts at 1002.0 s, which is after the first pass's
  // last record at 1001.9 s.
  const std::int64_t span = 1'750'000;
  const std::int64_t stamps[] = {1'000'250'000, 1'002'000'000, 1'001'900'000};
  for (std::size_t i = 0; i < 9; ++i) {
    const auto& h = reader.records[i].header;
    EXPECT_EQ(std::int64_t{h.timeSec} * 1'000'000 + h.timeUsec,
              stamps[i % 3] + span * static_cast<std::int64_t>(i / 3))
        << i;
  }
  EXPECT_TRUE(reader.CancelAndWait(5s));
  EXPECT_TRUE(device.StopCapture());
}

// A file cut by a snap length counts as it was captured: the record keeps the cut bytes and
// says the frame's original length.
TEST_F(ReplayDeviceTest, ASnapLengthCutFileKeepsItsOriginalLengths) {
  const std::string path = dir_.File("cut.pcap");
  // Builds a frame whose headers describe wire bytes, then keeps only the first kept bytes, as a
  // snap length would.
  auto cut = [](std::size_t wire, std::size_t kept) {
    auto frame = Frame(RecordBuilder()
                           .From("192.168.1.5", 80)
                           .To("10.0.0.1", 4000)
                           .Tcp()
                           .FrameLength(wire)
                           .WireLength(wire));
    frame.resize(kept);
    return frame;
  };
  // The fourth value of each packet is the original wire length written into the record header.
  ASSERT_TRUE(test::WritePcap(path, DLT_EN10MB,
                              {{cut(1514, 96), 1700000000, 0, 1514},
                               {cut(9014, 1514), 1700000000, 1, 9014},
                               {cut(60, 60), 1700000000, 2, 60}}));
  const Played played = Play(Opts(path));
  ASSERT_EQ(played.records.size(), 3u);
  const std::uint32_t kept[] = {96, 1514, 60};
  const std::uint32_t wire[] = {1514, 9014, 60};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = played.records[i];
    // Joins the header and payload into one buffer so that CaptureRecord::View and FrameLength can
    // read the record.
    std::vector<std::byte> bytes(kRecordHeaderSize);
    std::memcpy(bytes.data(), &r.header, kRecordHeaderSize);
    bytes.insert(bytes.end(), r.payload.begin(), r.payload.end());
    CaptureRecord view;
    ASSERT_TRUE(CaptureRecord::View(bytes, view));
    EXPECT_EQ(r.header.payloadLen, kept[i]) << i;
    // FrameLength gives the original wire length, not the kept length: 1514 for the frame cut to
    // 96 bytes.
    EXPECT_EQ(FrameLength(view), wire[i]) << i;
  }
}

TEST_F(ReplayDeviceTest, BlockingMarksWhatTheFirewallTableSelects) {
  const std::string path = dir_.File("mixed.pcap");
  ASSERT_TRUE(test::WritePcap(
      path, DLT_EN10MB,
      {{Frame(RecordBuilder().From("192.168.1.5", 40000).To("10.0.0.1", 80).Tcp())},
       {Frame(RecordBuilder().From("10.0.0.1", 80).To("192.168.1.5", 40000).Tcp())},
       {Sequenced(1)},
       {Frame(RecordBuilder().From("10.0.0.1", 53).To("192.168.1.5", 5000).Udp())}}));
  RuleTableImage table{};
  // The rule text selects TCP traffic in both directions, and CompileRuleText fills the fixed-size
  // table image.
  ASSERT_TRUE(CompileRuleText("INCLUDED\r\nProtocol==TCP and Direction==Both\r\n", table).Ok());
  // The device takes the table as raw bytes, so the whole struct is viewed as a single byte span.
  const auto image = std::as_bytes(std::span(&table, 1));
  struct Case {
    const char* name;
    std::function<void(ReplayDevice&)> setUp;
    std::vector<std::uint32_t> blocked;
  };
  // Only the first two records are TCP, so only they are marked while the table is in force.
  // Stopping blocking or a refused table leaves every record unmarked.
  const Case cases[] = {
      {"table set: both directions of TCP",
       [&](ReplayDevice& d) { EXPECT_TRUE(d.SetBlockingTable(image)); },
       {1, 1, 0, 0}},
      {"blocking stopped again",
       [&](ReplayDevice& d) {
         EXPECT_TRUE(d.SetBlockingTable(image));
         EXPECT_TRUE(d.StopBlocking());
       },
       {0, 0, 0, 0}},
      {"a table of the wrong size is refused",
       [&](ReplayDevice& d) { EXPECT_FALSE(d.SetBlockingTable(image.first(100))); },
       {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayOptions options = Opts(path);
    options.localAddresses = {Local("192.168.1.5")};
    const Played p = Play(options, c.setUp);
    ASSERT_TRUE(p.finished) << p.error;
    std::vector<std::uint32_t> blocked;
    for (const auto& r : p.records) blocked.push_back(r.header.blocked);
    EXPECT_EQ(blocked, c.blocked);
  }
}

TEST(ReplayAddressListTest, ParsesCommaSeparatedAddressesOfBothFamilies) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<const char*> addresses;  // as the usual text form gives them back
  };
  // Addresses come back in input order and in their usual text form, with leading zeros and zero
  // groups compressed. An empty element, a space, a host name, a zone index, brackets or any
  // malformed element fails the whole list.
  const Case cases[] = {
      {"10.0.0.1", true, {"10.0.0.1"}},
      {"10.0.0.1,192.168.1.5", true, {"10.0.0.1", "192.168.1.5"}},
      {"2001:db8::5", true, {"2001:db8::5"}},
      {"2001:0db8:0:0::0005,10.0.0.1,fe80::1", true, {"2001:db8::5", "10.0.0.1", "fe80::1"}},
      {"::ffff:10.0.0.1", true, {"::ffff:10.0.0.1"}},
      {"", false, {}},
      {"10.0.0.1,", false, {}},
      {",10.0.0.1", false, {}},
      {"10.0.0.256", false, {}},
      {"10.0.0", false, {}},
      {"10.0.0.1, 10.0.0.2", false, {}},
      {"host.example", false, {}},
      {"2001:db8::5::1", false, {}},
      {"fe80::1%eth0", false, {}},
      {"[2001:db8::5]", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<LocalAddress> out;
    // Every failing case expects out to stay empty, so a partly valid list adds nothing.
    EXPECT_EQ(ReplayDevice::ParseAddressList(c.text, out), c.ok) << c.text;
    std::vector<std::string> texts;
    for (const LocalAddress& a : out) texts.push_back(a.Text());
    EXPECT_EQ(texts, std::vector<std::string>(c.addresses.begin(), c.addresses.end())) << c.text;
  }
}

// Open reads only the file's header, so that starting a replay does not wait for a large file:
// the survey runs when the capture starts, and it reads the same file the play then reads.
TEST_F(ReplayDeviceTest, SurveysTheFileWhenPlayingStartsNotWhenOpened) {
  auto udp = [](const char* from, const char* to) {
    return FilePacket{Frame(RecordBuilder().From(from, 1000).To(to, 2000).Udp())};
  };
  const std::string path = dir_.File("changing.pcap");
  ASSERT_TRUE(test::WritePcap(path, DLT_EN10MB,
                              {udp("10.0.0.1", "10.0.0.7"), udp("10.0.0.1", "10.0.0.8")}));
  ReplayDevice device(Opts(path));
  ASSERT_TRUE(device.Open()) << device.Error();
  // Right after Open the survey has not run and no local addresses are known.
  EXPECT_FALSE(device.Surveyed().IsSet());
  EXPECT_TRUE(device.LocalAddresses().empty());
  // Replaced between Open and the start: what plays is the new file, surveyed as such.
  const std::string next = dir_.File("next.pcap");
  ASSERT_TRUE(test::WritePcap(
      next, DLT_EN10MB,
      {udp("10.0.0.7", "10.0.0.2"), udp("10.0.0.2", "10.0.0.8"), udp("10.0.0.9", "10.0.0.2")}));
  // rename replaces the directory entry, so a file handle kept from Open would still see the old
  // packets. The expectations require the new ones.
  ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
  DeviceReader reader(device);
  ASSERT_TRUE(device.StartCapture());
  ASSERT_TRUE(reader.QueueAll());
  ASSERT_TRUE(reader.Pump([&] { return device.Finished().IsSet(); }, 10s));
  EXPECT_TRUE(device.Surveyed().IsSet());
  EXPECT_EQ(device.LocalAddresses(), std::vector<LocalAddress>{Local("10.0.0.2")});
  ASSERT_EQ(reader.records.size(), 3u);
  const std::uint32_t directions[] = {0, 1, 0};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(reader.records[i].header.direction, directions[i]);
}

// A stand-in for the acquisition thread and one consumer with the drop-when-busy hand-off: a
// batch that completes while the consumer is still busy is lost to it, as is any batch bigger
// than its 500-slot ring.
class BusyConsumerHarness {
 public:
  explicit BusyConsumerHarness(ReplayDevice& device) : device_(device) {}

  // Reports the consumer idle only when it has taken every batch handed to it. The device calls
  // this as its consumers-idle hook from the replay thread.
  ConsumersIdle Gate() {
    return [this] { return taken_.load() == handed_.load(); };
  }

  // Starts capture and a consumer thread, and hands each new batch to the consumer until enough
  // records have arrived or been lost, or the file has finished. Then it stops the consumer and
  // the capture and notes the biggest batch the reader saw.
  void Run(std::uint32_t expected) {
    DeviceReader reader(device_, 6, 388000);
    ASSERT_TRUE(device_.StartCapture());
    ASSERT_TRUE(reader.QueueAll());
    std::thread consumer([&] { Consume(); });
    // The reader reports each batch as the index of its first new record and a count. Hand reads
    // the sequence numbers from that range.
    reader.onBatch = [&](std::size_t first, std::size_t n) { Hand(reader, first, n); };
    reader.Pump(
        [&] { return received_.load() + lost_.load() >= expected || device_.Finished().IsSet(); },
        20s);
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    consumer.join();
    // The replay thread asks Gate() until it ends: end it before this harness can go.
    (void)device_.StopCapture();
    maxBatch_ = 0;
    for (std::size_t n : reader.batchSizes) maxBatch_ = std::max(maxBatch_, n);
  }

  // received_ and lost_ count records, not batches. sequence_ holds consumed sequence numbers in
  // the order they were taken.
  std::atomic<std::uint64_t> received_{0}, lost_{0};
  std::vector<std::uint32_t> sequence_;
  std::size_t maxBatch_ = 0;

 private:
  // Models the drop-when-busy hand-off. A batch is lost whole if the consumer has not taken the
  // previous one yet or if it exceeds the 500-slot ring. Otherwise it goes into the mailbox and
  // handed_ moves ahead of taken_, so Gate reports busy.
  void Hand(DeviceReader& reader, std::size_t first, std::size_t n) {
    std::lock_guard lock(mutex_);
    if (busy_ || n > 500) {
      lost_ += n;
      return;
    }
    for (std::size_t i = 0; i < n; ++i) mailbox_.push_back(SequenceOf(reader.records[first + i]));
    busy_ = true;
    ++handed_;
    cv_.notify_all();
  }

  // Waits for a batch or for stop. It returns only when stopped with no batch pending, so a
  // pending batch is still drained first. The lock is released during the 1 ms sleep so that Hand
  // can see busy_ and drop batches meanwhile.
  void Consume() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || busy_; });
      if (!busy_) return;
      lock.unlock();
      std::this_thread::sleep_for(1ms);  // a consumer slower than the file
      lock.lock();
      sequence_.insert(sequence_.end(), mailbox_.begin(), mailbox_.end());
      received_ += mailbox_.size();
      mailbox_.clear();
      busy_ = false;
      // taken_ moves last, after the mailbox is cleared, so Gate reports idle only once the
      // consumer can accept another batch.
      ++taken_;
    }
  }

  ReplayDevice& device_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::uint32_t> mailbox_;
  bool busy_ = false, stop_ = false;
  // These two counters are atomics because Gate reads them from the replay thread without taking
  // the mutex.
  std::atomic<std::uint64_t> handed_{0}, taken_{0};
};

TEST_F(ReplayDeviceTest, PacingToBusyConsumersLosesNothing) {
  constexpr std::uint32_t kPackets = 20000;
  std::vector<FilePacket> packets;
  for (std::uint32_t i = 0; i < kPackets; ++i) packets.push_back({Sequenced(i)});
  const std::string path = dir_.File("many.pcap");
  ASSERT_TRUE(test::WritePcap(path, DLT_EN10MB, packets));

  {
    ReplayDevice device(Opts(path));
    ASSERT_TRUE(device.Open());
    BusyConsumerHarness harness(device);
    // With the gate installed, the device holds each completion until the consumer has taken the
    // previous batch.
    device.SetConsumersIdle(harness.Gate());
    harness.Run(kPackets);
    EXPECT_TRUE(device.Finished().IsSet());
    EXPECT_EQ(harness.lost_.load(), 0u);
    ASSERT_EQ(harness.sequence_.size(), kPackets);
    // Every sequence number arrives once, in file order.
    for (std::uint32_t i = 0; i < kPackets; ++i) ASSERT_EQ(harness.sequence_[i], i);
    // No batch exceeded the ring either, so none could have been lost to size.
    EXPECT_LE(harness.maxBatch_, 500u);
  }
  {
    // The same consumer without the hook does lose batches: the harness can tell.
    ReplayDevice device(Opts(path));
    ASSERT_TRUE(device.Open());
    BusyConsumerHarness harness(device);
    // Without SetConsumersIdle the replay runs ahead of the slow consumer, so batches arrive while
    // it is busy and are dropped.
    harness.Run(kPackets);
    EXPECT_GT(harness.lost_.load(), 0u);
  }
}

}  // namespace
}  // namespace tw
