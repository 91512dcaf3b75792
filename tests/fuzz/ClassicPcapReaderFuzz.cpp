// libFuzzer target for the replay's own reader of classic pcap files, against libpcap: the input
// is written as a file and read by both. Every packet the reader hands out must be the one
// libpcap hands out at that place, and where the reader says the file ended cleanly, libpcap
// must say so after the same packets.
#include <pcap/pcap.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/ClassicPcapReader.h"

using tw::fuzz::Check;

namespace {

struct Packet {
  pcap_pkthdr header;
  std::vector<u_char> data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = tw::fuzz::ScratchFolder() / "classic.pcap";
  if (!tw::fuzz::WriteWholeFile(path, data, size)) tw::fuzz::Fail("write capture file");

  std::vector<Packet> byLibpcap;
  bool libpcapEnded = false;
  char errbuf[PCAP_ERRBUF_SIZE];
  if (std::unique_ptr<pcap_t, void (*)(pcap_t*)> p(pcap_open_offline(path.c_str(), errbuf),
                                                   pcap_close);
      p) {
    pcap_pkthdr* h = nullptr;
    const u_char* bytes = nullptr;
    int rc = 0;
    while ((rc = pcap_next_ex(p.get(), &h, &bytes)) == 1)
      byLibpcap.push_back({*h, std::vector<u_char>(bytes, bytes + h->caplen)});
    libpcapEnded = rc == PCAP_ERROR_BREAK;
  }

  const std::unique_ptr<tw::ClassicPcapReader> reader = tw::ClassicPcapReader::Open(path.string());
  if (!reader) return 0;
  pcap_pkthdr h{};
  const u_char* bytes = nullptr;
  tw::ClassicPcapReader::Result result;
  std::size_t at = 0;
  while ((result = reader->Next(h, bytes)) == tw::ClassicPcapReader::Result::Packet) {
    Check(at < byLibpcap.size(), "the reader hands out no packet libpcap does not");
    const Packet& expected = byLibpcap[at++];
    Check(h.ts.tv_sec == expected.header.ts.tv_sec && h.ts.tv_usec == expected.header.ts.tv_usec,
          "a packet's stamp is libpcap's");
    Check(h.caplen == expected.header.caplen && h.len == expected.header.len,
          "a packet's lengths are libpcap's");
    Check(std::equal(expected.data.begin(), expected.data.end(), bytes),
          "a packet's bytes are libpcap's");
  }
  Check(reader->Delivered() == at, "the reader counts what it handed out");
  if (result == tw::ClassicPcapReader::Result::End)
    Check(libpcapEnded && byLibpcap.size() == at, "a clean end is libpcap's clean end");
  return 0;
}
