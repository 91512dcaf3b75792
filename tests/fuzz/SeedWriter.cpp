// Writes the seed corpora of the fuzz targets from the tests' own inputs: records built by
// RecordBuilder, DNS answers built by DnsMessage, the rule lines of the rule language tests and
// the default rules, the demo capture and capture files of each link type, the shipped INF, a
// settings file. Usage: fuzz_seed_writer OUT_FOLDER (one subfolder per target).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "platform/CaptureFileWriter.h"
#include "rules/RuleFile.h"
#include "support/DnsMessage.h"
#include "support/RecordBuilder.h"

namespace fs = std::filesystem;
using tw::test::Bytes;
using tw::test::DnsMessage;
using tw::test::RecordBuilder;
using tw::test::operator+;

namespace {

// Root folder for every seed, set by main before any seed function runs; each seed lands in
// gOut/target/name.
fs::path gOut;
// Count of files written so far, printed by main at the end.
int gWritten = 0;

// Creates the target's subfolder on every call and truncates any file of the same name, so running
// the writer again replaces seeds instead of adding to them. A failed open also leaves the stream
// failed, so the single check after the write catches both and ends the program with status 1
// before the file is counted.
void Write(const std::string& target, const std::string& name, const void* data, std::size_t size) {
  const fs::path dir = gOut / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
  ++gWritten;
}
// Writes text.size() bytes, so NUL bytes inside the string (as in the settings seeds) reach the
// file.
void Write(const std::string& target, const std::string& name, const std::string& text) {
  Write(target, name, text.data(), text.size());
}
void Write(const std::string& target, const std::string& name, const std::vector<std::byte>& b) {
  Write(target, name, b.data(), b.size());
}

// Reads a file of the source tree, given relative to TW_SOURCE_DIR, as raw bytes; a missing file
// ends the program with status 1 instead of writing an empty seed.
std::string ReadSource(const std::string& relative) {
  std::ifstream in(fs::path(TW_SOURCE_DIR) / relative, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", relative.c_str());
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies each element into a std::byte buffer so DNS messages can go through the byte-vector Write
// overload.
std::vector<std::byte> AsBytes(const Bytes& b) {
  std::vector<std::byte> out(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) out[i] = static_cast<std::byte>(b[i]);
  return out;
}

RecordBuilder Client(std::uint16_t port) {
  return RecordBuilder().From("192.168.0.2", 40000).To("10.0.0.9", port).Outgoing();
}

// Pointer(12) names the answer by the question's name, which starts right after the 12-byte DNS
// header.
Bytes DnsAnswer() {
  DnsMessage m;
  m.Question("www.example.com");
  return m.A(tw::test::Pointer(12), 93, 184, 216, 34).Build();
}
// An AAAA answer (type 28) followed by an A answer, so one message gives the parser both address
// families.
Bytes DnsAaaaAnswer() {
  DnsMessage m;
  m.Question("www.example.com", 28);
  m.Answer(tw::test::Pointer(12), 28,
           {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80});
  return m.A(tw::test::Pointer(12), 93, 184, 216, 34).Build();
}
// A CNAME (type 5) answer, then two A answers. The first one's name is a pointer built from the
// offset taken before the CNAME was added, plus 12. The second is "backup" followed by
// Pointer(17): the question "mail.example.org" starts at 12, and its label "mail" takes 1 + 4
// bytes, so 17 is where "example.org" begins.
Bytes DnsChain() {
  DnsMessage m;
  m.Question("mail.example.org");
  const std::uint16_t alias = m.Offset();
  m.Answer(tw::test::Pointer(12), 5, tw::test::Labels("mx.example.org"));
  m.A(tw::test::Pointer(static_cast<std::uint16_t>(alias + 12)), 10, 0, 0, 25);
  return m.A(tw::test::LabelsOpen("backup") + tw::test::Pointer(17), 10, 0, 0, 26).Build();
}

// Wraps a DNS message as a UDP record coming back from port 53 to the client.
std::vector<std::byte> DnsRecord(const Bytes& message) {
  return RecordBuilder().From("10.0.0.1", 53).To("192.168.0.2", 40000).Udp().Data(message).Build();
}

// Order matters: RecordSeeds names these by index from an eight-entry array, and CaptureSeeds
// numbers its frames by the same index, so a new record needs a new name there. The last record
// claims a 1514-byte frame with no payload.
std::vector<std::vector<std::byte>> SampleRecords() {
  return {
      Client(80).Tcp().Data("GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n").Build(),
      Client(25).Tcp().Data("RCPT TO:<bob@example.com>\r\n").Build(),
      Client(43).Tcp().Data("example.com\r\n").Build(),
      Client(53).Udp().Data(DnsMessage().Query().Question("www.example.com").Build()).Build(),
      DnsRecord(DnsAnswer()),
      RecordBuilder().From("10.0.0.5").To("192.168.0.2").Icmp().Build(),
      RecordBuilder().From("10.0.0.5").To("192.168.0.2").EtherType(tw::kEtherArp).Build(),
      RecordBuilder()
          .From("192.168.0.2", 1025)
          .To("10.0.0.1", 443)
          .Outgoing()
          .Tcp()
          .FrameLength(1514)
          .Build(),
  };
}

// IPv6 records: conversations, extension headers, fragments and the link upkeep.
std::vector<std::vector<std::byte>> Ipv6Records() {
  // A fresh builder for each conversation record, so settings from one record never carry into the
  // next.
  auto v6 = [] { return RecordBuilder().From6("2001:db8::5", 40000).To6("2001:db8::2", 80); };
  // Link-local to all-nodes records whose next-header value is first; the bytes in after are the
  // extension headers and what follows them.
  auto withHeaders = [](std::uint8_t first, std::vector<std::uint8_t> after) {
    return RecordBuilder().From6("fe80::1").To6("ff02::1").IpProtocol(first).Data(after).Build();
  };
  return {
      v6().Tcp().Data("GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n").Build(),
      RecordBuilder()
          .From6("2001:db8::5", 40001)
          .To6("2001:db8::53", 53)
          .Udp()
          .Data(DnsMessage().Query().Question("www.example.com").Build())
          .Build(),
      // Hop-by-Hop, Routing, Destination Options, then UDP.
      withHeaders(0, {43, 0, 1, 4, 0, 0, 0, 0, 60,   0,    0, 0,  0, 0, 0, 0,
                      17, 0, 1, 4, 0, 0, 0, 0, 0x9c, 0x40, 0, 53, 0, 8, 0, 0}),
      // A first fragment of TCP and a later fragment of UDP.
      withHeaders(44, {6, 0, 0, 1, 0, 0, 0,    7, 0x9c, 0x40, 0, 80, 0, 0,
                       0, 1, 0, 0, 0, 0, 0x50, 2, 4,    0,    0, 0,  0, 0}),
      withHeaders(44, {17, 0, 0, 0xB8, 0, 0, 0, 7, 1, 2, 3, 4}),
      // Neighbour solicitation, and a listener report behind Hop-by-Hop.
      withHeaders(58,
                  {135, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}),
      withHeaders(0, {58, 0, 5, 2, 0, 0, 1, 0, 143, 0, 0, 0, 0, 0, 0, 0}),
      // Authentication Header, and a Hop-by-Hop header longer than the packet.
      withHeaders(51, {6, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}),
      withHeaders(0, {17, 200, 0, 0}),
      // An AAAA answer, mail and whois over IPv6.
      RecordBuilder()
          .From6("2001:db8::53", 53)
          .To6("2001:db8::5", 40001)
          .Udp()
          .Data(DnsAaaaAnswer())
          .Build(),
      RecordBuilder()
          .From6("2001:db8::5", 40002)
          .To6("2001:db8::25", 25)
          .Outgoing()
          .Tcp()
          .Data("RCPT TO:<bob@example.com>\r\n")
          .Build(),
      RecordBuilder()
          .From6("2001:db8::5", 40003)
          .To6("2001:db8::43", 43)
          .Outgoing()
          .Tcp()
          .Data("example.com\r\n")
          .Build(),
  };
}

// Splitter seeds: a whole batch, two raw records one byte apart in size ahead of a normal one, and
// a batch whose last record is cut short.
void RecordSeeds() {
  const auto records = SampleRecords();
  Write("record_splitter_fuzz", "batch", tw::test::Pack(records));
  Write("record_splitter_fuzz", "slot-sized-and-oversized",
        tw::test::Pack({tw::test::RawRecord(1516), tw::test::RawRecord(1517), records[0]}));
  std::vector<std::byte> torn = tw::test::Pack({records[1], records[2]});
  // Cutting 7 bytes leaves the second record's stated length longer than what remains.
  torn.resize(torn.size() - 7);
  Write("record_splitter_fuzz", "torn", torn);

  // Paired with SampleRecords by index; both hold eight entries.
  const char* names[] = {"http", "smtp", "whois", "dns-query", "dns-answer", "icmp", "arp", "full"};
  for (std::size_t i = 0; i < records.size(); ++i) Write("packet_text_fuzz", names[i], records[i]);
  Write("packet_text_fuzz", "dns-chain", DnsRecord(DnsChain()));
  const auto ipv6 = Ipv6Records();
  for (std::size_t i = 0; i < ipv6.size(); ++i)
    Write("packet_text_fuzz", "ipv6-" + std::to_string(i), ipv6[i]);
  Write("record_splitter_fuzz", "ipv6-batch", tw::test::Pack(ipv6));

  // The DNS name target takes bare DNS messages, without the record header and frame.
  Write("dns_name_fuzz", "answer", AsBytes(DnsAnswer()));
  Write("dns_name_fuzz", "cname-chain", AsBytes(DnsChain()));
  Write("dns_name_fuzz", "aaaa-answer", AsBytes(DnsAaaaAnswer()));
  Write("dns_name_fuzz", "long-name",
        AsBytes(DnsMessage()
                    .Question("x")
                    .A(tw::test::Labels(tw::test::NameOfLength(250)), 1, 2, 3, 4)
                    .Build()));
}

// Rule seeds go to both rule targets: the default displaying rules joined with CRLF, two small
// files, and the test lines in groups.
void RuleSeeds() {
  std::string defaults;
  for (std::string_view line : tw::kDefaultDisplayingRules) defaults.append(line).append("\r\n");
  // Every rule line of the rule language tests, in files of a few lines each.
  const std::string source = ReadSource("tests/rules/RuleLanguageTest.cpp");
  // Captures the contents of a string literal directly followed by ", true" or ", false", allowing
  // escaped characters inside it.
  const std::regex literal(R"re(\{"((?:[^"\\]|\\.)*)", (?:true|false))re");
  std::vector<std::string> lines;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), literal);
       it != std::sregex_iterator(); ++it) {
    std::string line = (*it)[1];
    // Only escaped quotes are turned back into quotes; other backslash sequences stay as written
    // in the source.
    line = std::regex_replace(line, std::regex(R"(\\")"), "\"");
    lines.push_back(line);
  }
  for (const char* target : {"rule_text_fuzz", "rule_file_fuzz"}) {
    Write(target, "default-display", defaults);
    Write(target, "any", "ANY\n");
    Write(target, "none-excluded", "NONE\r\nEXCLUDED\r\n");
    // Eight lines per file after an INCLUDED line; for example 20 lines give test-lines-0 and -1
    // with eight each and test-lines-2 with four.
    for (std::size_t i = 0; i < lines.size(); i += 8) {
      std::string text = "INCLUDED\n";
      for (std::size_t j = i; j < lines.size() && j < i + 8; ++j) text += lines[j] + "\n";
      Write(target, "test-lines-" + std::to_string(i / 8), text);
    }
  }
  std::printf("%zu rule lines from the rule language tests\n", lines.size());
}

// Replay seeds: the demo capture as shipped, plus the sample records written as capture files of
// three link types.
void CaptureSeeds() {
  const std::string demo = ReadSource("assets/demo.pcap");
  Write("replay_fuzz", "demo.pcap", demo);
  const tw::test::TempDir temp;
  std::vector<tw::test::FilePacket> ethernet;
  std::vector<tw::test::FilePacket> sll;
  std::vector<tw::test::FilePacket> raw;
  for (const auto& record : SampleRecords()) {
    // The frame is the record without its capture header, cut to 200 bytes.
    std::vector<std::byte> frame(record.begin() + tw::kRecordHeaderSize, record.end());
    if (frame.size() > 200) frame.resize(200);
    ethernet.push_back({frame});
    // Dropping the 14-byte Ethernet header leaves the network packet used for the cooked and raw
    // files.
    std::vector<std::byte> network(frame.begin() + 14, frame.end());
    sll.push_back({tw::test::CookedSll(4, tw::kEtherIPv4, network)});
    raw.push_back({network});
  }
  struct File {
    const char* name;
    bool pcapng;
    int linkType;
    const std::vector<tw::test::FilePacket>* packets;
  };
  // The Ethernet packets go out twice, once as libpcap and once as pcapng, with 1, 113 and 12 as
  // the libpcap link types for Ethernet, cooked and raw files.
  const File files[] = {{"ethernet.pcap", false, 1, &ethernet},
                        {"ethernet.pcapng", true, 1, &ethernet},
                        {"sll.pcap", false, 113, &sll},
                        {"raw.pcap", false, 12, &raw}};
  for (const File& f : files) {
    // Written into a temporary folder through the test writers, then read back whole and copied
    // into the corpus.
    const std::string path = temp.File(f.name);
    const bool ok = f.pcapng ? tw::test::WritePcapng(path, f.linkType, *f.packets)
                             : tw::test::WritePcap(path, f.linkType, *f.packets);
    if (!ok) {
      std::fprintf(stderr, "cannot write %s\n", f.name);
      std::exit(1);
    }
    std::ifstream in(path, std::ios::binary);
    Write("replay_fuzz", f.name,
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }

  // Frames as the live device takes them: an Ethernet frame, and an IP packet of a tun device.
  const auto records = SampleRecords();
  // Each frame-packer seed is three bytes, a first byte of 0 for an Ethernet frame or 1 for an IP
  // packet followed by 0x08 0x00, then the frame.
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::vector<std::byte> eth{std::byte{0}, std::byte{0x08}, std::byte{0x00}};
    eth.insert(eth.end(), records[i].begin() + tw::kRecordHeaderSize, records[i].end());
    Write("frame_packer_fuzz", "ethernet-" + std::to_string(i), eth);
    std::vector<std::byte> tun{std::byte{1}, std::byte{0x08}, std::byte{0x00}};
    // Skipping the capture header and the 14-byte Ethernet header leaves the IP packet.
    tun.insert(tun.end(), records[i].begin() + tw::kRecordHeaderSize + 14, records[i].end());
    Write("frame_packer_fuzz", "network-" + std::to_string(i), tun);
  }

  // The same for IPv6: Ethernet frames, and packets of a tun device (first byte 9: the
  // network start with EtherType IPv6).
  const auto ipv6 = Ipv6Records();
  // Same layout as above, with the first bytes 0 and 9 and the type bytes 0x86 0x80.
  for (std::size_t i = 0; i < ipv6.size(); ++i) {
    std::vector<std::byte> eth{std::byte{0}, std::byte{0x86}, std::byte{0x80}};
    eth.insert(eth.end(), ipv6[i].begin() + tw::kRecordHeaderSize, ipv6[i].end());
    Write("frame_packer_fuzz", "ipv6-ethernet-" + std::to_string(i), eth);
    std::vector<std::byte> tun{std::byte{9}, std::byte{0x86}, std::byte{0x80}};
    tun.insert(tun.end(), ipv6[i].begin() + tw::kRecordHeaderSize + 14, ipv6[i].end());
    Write("frame_packer_fuzz", "ipv6-network-" + std::to_string(i), tun);
  }

  // A settings file, then the records shown under it.
  std::string settings =
      "[Genenal]\nShowWizard=0\nRecordedFilePath=/tmp/captures\n[PacketMode]\n"
      "MaxListedPackets=3\n[SessionMode]\nMaxListedSessions=2\nAutoDeleteSessions=1\n"
      "SessionsRemainMinutes=1\n";
  // A NUL ends the INI text; the packed sample records follow it in the same seed.
  settings.push_back('\0');
  const std::vector<std::byte> packed = tw::test::Pack(records);
  settings.append(reinterpret_cast<const char*>(packed.data()), packed.size());
  Write("settings_fuzz", "small-limits", settings);
  // A value that is no number and one at the largest 32-bit unsigned value.
  std::string raw4 =
      "[PacketMode]\nMaxListedPackets=abc\n[SessionMode]\nMaxListedSessions=4294967295\n";
  raw4.push_back('\0');
  raw4.append(reinterpret_cast<const char*>(packed.data()), packed.size());
  Write("settings_fuzz", "odd-values", raw4);
}

// Text seeds: the shipped INF as is and widened, a hand-made INF, and tab-separated list lines.
void TextSeeds() {
  const std::string inf = ReadSource("installer/netsf.inf");
  Write("inf_file_fuzz", "netsf.inf", inf);
  // Starts with the UTF-16LE byte order mark; adding a zero after each byte widens ASCII text to
  // UTF-16LE.
  std::string utf16 = "\xFF\xFE";
  for (char c : inf) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  Write("inf_file_fuzz", "netsf-utf16.inf", utf16);
  // Covers quoted values holding a comma, a comment after a semicolon, %...% string references and
  // a line continued by a backslash.
  Write("inf_file_fuzz", "quotes-strings-continuation.inf",
        "[Version]\nSignature=\"$Windows NT$\"\n[S]\nk = \"a, b\", c ; note\n"
        "%Who% = %Model%, \\\n  x\n[Strings]\nWho=\"C W\"\nModel=M1\n");

  // Seven tab-separated columns, matching how the line-text target splits its input; addresses are
  // zero-padded and the port is padded with spaces as the list writes them.
  Write("line_text_fuzz", "session",
        "14:03:22\t120\t880\t192.168.000.002:1025\t010.000.000.009:  25\tTCP\tEmail to "
        "<bob@example.com>");
  Write("line_text_fuzz", "packet",
        "14:03:22\tOutgoing\tAllowed\t192.168.000.002:1025\t010.000.000.001:  53\tUDP\t74 bytes");
  Write("line_text_fuzz", "icmp",
        "14:03:24\tIncoming\tAllowed\t192.168.000.005\t192.168.000.001\tICMP\t98 bytes");
  Write("line_text_fuzz", "session-ipv6",
        "14:03:22\t120\t880\t[2001:db8::2]:1025\t[2001:db8::1:0:0:9]:25\tTCP\tEmail to "
        "<bob@example.com>");
  Write("line_text_fuzz", "packet-ipv6",
        "14:03:24\tIncoming\tAllowed\t::ffff:192.0.2.5\tfe80::1\tICMP\t98 bytes");
  // Every column "..." except the last, holding no address at all.
  Write("line_text_fuzz", "skipped", "...\t...\t...\t...\t...\t...\tSkipped 12 packets");
}

}  // namespace

// Takes exactly one argument and exits with 2 otherwise; gOut has to be set before the seed
// functions, since each Write builds its path from it.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_FOLDER\n", argv[0]);
    return 2;
  }
  gOut = argv[1];
  RecordSeeds();
  RuleSeeds();
  CaptureSeeds();
  TextSeeds();
  std::printf("%d seed files written under %s\n", gWritten, gOut.c_str());
  return 0;
}
