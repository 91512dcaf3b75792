/*
 * Checks ClassicPcapReader against libpcap itself. RawFile writes classic pcap files byte by byte.
 * Each file is read once by libpcap through ByLibpcap and once by the reader through ByReader, and
 * Take turns both into Seen values so stamps, lengths and bytes compare with ==. One test wants
 * every packet and an End result from files libpcap reads whole. One wants a Stop after exactly
 * the good packets when the last record is odd or cut. One wants Open to return nullptr for
 * versions, link types and formats it does not take.
 */
#include "platform/ClassicPcapReader.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CaptureFileWriter.h"

namespace tw::test {
namespace {

// A classic pcap file written byte by byte, so that byte order, stamp precision, version and
// odd values are the test's to choose.
struct RawFile {
  // Put16 and Put32 read this on every call, so it must be set before Header is called.
  bool bigEndian = false;
  bool nanoseconds = false;
  std::uint16_t major = 2;
  std::uint16_t minor = 4;
  std::uint32_t snaplen = 65535;
  std::uint32_t linkType = 1;
  std::vector<std::byte> bytes;

  void Put16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i)
      bytes.push_back(std::byte(bigEndian ? v >> (8 * (1 - i)) : v >> (8 * i)));
  }
  // Writes v in the chosen order. For example, 0x01020304 goes out as 01 02 03 04 big-endian and
  // as 04 03 02 01 otherwise.
  void Put32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      bytes.push_back(std::byte(bigEndian ? v >> (8 * (3 - i)) : v >> (8 * i)));
  }
  RawFile& Header() {
    // The magic's value tells nanosecond stamps from microsecond ones, and its byte order tells a
    // reader the file's order. The header is 24 bytes: magic, version, two zero words, snap length
    // and link type.
    Put32(nanoseconds ? 0xA1B23C4Du : 0xA1B2C3D4u);
    Put16(major);
    Put16(minor);
    Put32(0);
    Put32(0);
    Put32(snaplen);
    Put32(linkType);
    return *this;
  }
  // Appends a 16-byte record header, then caplen bytes valued fill, fill+1 and so on, wrapping at
  // 256. len is written as given, so it may exceed caplen.
  RawFile& Packet(std::uint32_t sec, std::uint32_t fraction, std::uint32_t caplen,
                  std::uint32_t len, std::uint8_t fill) {
    Put32(sec);
    Put32(fraction);
    Put32(caplen);
    Put32(len);
    for (std::uint32_t i = 0; i < caplen; ++i) bytes.push_back(std::byte(fill + i));
    return *this;
  }
  // The stream is a temporary, so the file is flushed and closed before the path is returned.
  [[nodiscard]] std::string Save(const TempDir& dir, const std::string& name) const {
    const std::string path = dir.File(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
};

struct Seen {
  long sec;
  long usec;
  std::uint32_t caplen;
  std::uint32_t len;
  std::vector<std::byte> data;
  bool operator==(const Seen&) const = default;
};

// Copies exactly caplen bytes from the data pointer. tv_usec keeps whatever fraction the source
// put in the header.
Seen Take(const pcap_pkthdr& h, const u_char* data) {
  const auto* begin = reinterpret_cast<const std::byte*>(data);
  return {static_cast<long>(h.ts.tv_sec), static_cast<long>(h.ts.tv_usec), h.caplen, h.len,
          std::vector<std::byte>(begin, begin + h.caplen)};
}

// Every packet libpcap hands out, and whether it ended cleanly.
std::vector<Seen> ByLibpcap(const std::string& path, bool& clean) {
  char errbuf[PCAP_ERRBUF_SIZE];
  // pcap_open_offline reads with microsecond precision by default, so for nanosecond files the
  // expected stamps are libpcap's scaled ones.
  std::unique_ptr<pcap_t, void (*)(pcap_t*)> p(pcap_open_offline(path.c_str(), errbuf), pcap_close);
  std::vector<Seen> seen;
  // Stays false when the file fails to open, and the packet list is then empty.
  clean = false;
  if (!p) return seen;
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  int rc = 0;
  while ((rc = pcap_next_ex(p.get(), &h, &data)) == 1) seen.push_back(Take(*h, data));
  // pcap_next_ex returns PCAP_ERROR_BREAK only at a clean end of file. A cut or refused record
  // gives an error code instead, and clean stays false.
  clean = rc == PCAP_ERROR_BREAK;
  return seen;
}

std::vector<Seen> ByReader(ClassicPcapReader& reader, ClassicPcapReader::Result& last) {
  std::vector<Seen> seen;
  pcap_pkthdr h{};
  const u_char* data = nullptr;
  // last keeps the first result that is not Packet. The tests compare it with End or Stop.
  while ((last = reader.Next(h, data)) == ClassicPcapReader::Result::Packet)
    seen.push_back(Take(h, data));
  return seen;
}

// Files libpcap reads whole: the reader hands out exactly what libpcap does, to the end.
TEST(ClassicPcapReaderTest, HandsOutWhatLibpcapHandsOut) {
  TempDir dir;
  struct Case {
    const char* name;
    bool bigEndian;
    bool nanoseconds;
    std::uint32_t snaplen;
  };
  for (const Case c :
       {Case{"micro-little", false, false, 65535}, Case{"micro-big", true, false, 65535},
        Case{"nano-little", false, true, 262144}, Case{"nano-big", true, true, 0}}) {
    SCOPED_TRACE(c.name);
    RawFile file;
    file.bigEndian = c.bigEndian;
    file.nanoseconds = c.nanoseconds;
    file.snaplen = c.snaplen;
    file.Header();
    // The largest fraction each precision allows.
    const std::uint32_t fraction = c.nanoseconds ? 999'999'999u : 999'999u;
    // The three leading packets are a full stamp fraction, an empty capture of a 1514-byte packet,
    // and a capture shorter than its wire length. Each later record takes 16 + 1514 = 1530 bytes
    // in the file, so the loop writes about three buffers' worth.
    file.Packet(1700000000, fraction, 60, 60, 1)
        .Packet(0x7FFFFFFFu, 7, 0, 1514, 2)  // the last second before 2038
        .Packet(1700000001, 0, 40, 40000, 3);
    // Enough full frames that packets straddle the reader's buffer more than once.
    for (std::uint32_t i = 0; i < 3 * ClassicPcapReader::kBufferSize / 1530; ++i)
      file.Packet(1700000002 + i, i * 13, 1514, 1514, static_cast<std::uint8_t>(i));
    const std::string path = file.Save(dir, std::string(c.name) + ".pcap");

    bool clean = false;
    const std::vector<Seen> expected = ByLibpcap(path, clean);
    // The file has to be one libpcap reads to its end, or agreement with libpcap proves nothing.
    ASSERT_TRUE(clean);
    const auto reader = ClassicPcapReader::Open(path);
    ASSERT_NE(reader, nullptr);
    ClassicPcapReader::Result last{};
    const std::vector<Seen> seen = ByReader(*reader, last);
    EXPECT_EQ(last, ClassicPcapReader::Result::End);
    ASSERT_EQ(seen.size(), expected.size());
    // Stops at the first mismatch and names that packet's index.
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], expected[i]) << "packet " << i;
    // Delivered must equal the number of packets libpcap handed out.
    EXPECT_EQ(reader->Delivered(), expected.size());
  }
}

// Where libpcap would cut, refuse or might read otherwise, the reader stops after the packets
// before it, all as libpcap hands them out, and leaves the rest to libpcap.
TEST(ClassicPcapReaderTest, StopsWhereLibpcapWouldCutRefuseOrFail) {
  TempDir dir;
  struct Case {
    const char* name;
    void (*last)(RawFile&);  // what follows two good packets
    std::size_t cutBytes;    // taken off the end of the file
  };
  // Every file has snap length 100 and two good packets. The last record then breaks one rule: a
  // capture of 101 bytes, a top-bit fraction of 0x80000001, or a cut. Cutting 12 bytes off a
  // 20-byte record leaves half its header; cutting 10 leaves 30 of its 40 data bytes.
  const Case cases[] = {
      {"longer than the snap length", [](RawFile& f) { f.Packet(3, 0, 101, 101, 9); }, 0},
      {"longer than libpcap takes", [](RawFile& f) { f.Packet(3, 0, 300000, 300000, 9); }, 0},
      {"a stamp's fraction with its top bit", [](RawFile& f) { f.Packet(3, 0x80000001u, 4, 4, 9); },
       0},
      // libpcap reads it with a sign in the file's own byte order, without one swapped.
      {"a second past 2038", [](RawFile& f) { f.Packet(0x90000000u, 0, 4, 4, 9); }, 0},
      {"cut inside a header", [](RawFile& f) { f.Packet(3, 0, 4, 4, 9); }, 12},
      {"cut inside the data", [](RawFile& f) { f.Packet(3, 0, 40, 40, 9); }, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawFile file;
    file.snaplen = 100;
    // A packet of exactly the snap length, 100 bytes, still counts as good.
    file.Header().Packet(1, 0, 50, 50, 1).Packet(2, 5, 100, 100, 2);
    c.last(file);
    // A cutBytes of 0 leaves the file whole.
    file.bytes.resize(file.bytes.size() - c.cutBytes);
    const std::string path = file.Save(dir, "stop.pcap");

    // ByLibpcap overwrites this before use. These files need not end cleanly for libpcap.
    bool clean = true;
    const std::vector<Seen> expected = ByLibpcap(path, clean);
    // libpcap must hand out at least the two good packets. What it does with the last one is left
    // open, because the reader stops before it.
    ASSERT_GE(expected.size(), 2u);
    const auto reader = ClassicPcapReader::Open(path);
    ASSERT_NE(reader, nullptr);
    ClassicPcapReader::Result last{};
    const std::vector<Seen> seen = ByReader(*reader, last);
    // Stop, not End, tells the caller that the rest of the file is left to libpcap.
    EXPECT_EQ(last, ClassicPcapReader::Result::Stop);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], expected[0]);
    EXPECT_EQ(seen[1], expected[1]);
  }
}

TEST(ClassicPcapReaderTest, LeavesOtherFilesToLibpcap) {
  TempDir dir;
  struct Case {
    const char* name;
    RawFile file;
  };
  // Each file differs from the default in one field: minor version 3, link type 189, or link type
  // 1 with the frame check sequence bit 26 set above its low 16 bits.
  RawFile old;
  old.minor = 3;
  RawFile usb;
  usb.linkType = 189;
  RawFile fcs;
  fcs.linkType = 1 | (1u << 26);
  // Case holds its RawFile by value, so Header and Packet append to a fresh copy on each pass.
  for (Case c : {Case{"version 2.3", old}, Case{"a link type not played", usb},
                 Case{"frame check sequence bits", fcs}}) {
    SCOPED_TRACE(c.name);
    c.file.Header().Packet(1, 0, 60, 60, 1);
    EXPECT_EQ(ClassicPcapReader::Open(c.file.Save(dir, "other.pcap")), nullptr);
  }
  const std::string pcapng = dir.File("next.pcapng");
  // A pcapng file holding one 60-byte zeroed packet. Its different magic must make Open refuse it.
  ASSERT_TRUE(WritePcapng(pcapng, DLT_EN10MB, {FilePacket{std::vector<std::byte>(60)}}));
  EXPECT_EQ(ClassicPcapReader::Open(pcapng), nullptr);
  // A path that does not exist gives nullptr.
  EXPECT_EQ(ClassicPcapReader::Open(dir.File("missing.pcap")), nullptr);
  RawFile shortHeader;
  // A header cut to 20 of its 24 bytes is refused.
  shortHeader.Header().bytes.resize(20);
  EXPECT_EQ(ClassicPcapReader::Open(shortHeader.Save(dir, "short.pcap")), nullptr);
}

}  // namespace
}  // namespace tw::test
