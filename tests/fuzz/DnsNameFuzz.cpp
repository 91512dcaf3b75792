// libFuzzer target for the DNS answer parser feeding the name cache: the input is the UDP data
// of an incoming answer from port 53, as the helper thread sees it. The cache lives across
// inputs, so it fills past its 500 entries and overwrites as a long run does.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "display/DnsAnswerParser.h"
#include "display/NameCache.h"
#include "fuzz/FuzzSupport.h"

using tw::fuzz::Check;

namespace {

class CheckedCache final : public tw::NameSink {
 public:
  explicit CheckedCache(tw::NameCache& cache) : cache_(cache) {}
  void RememberName(std::uint32_t address, std::string_view name) override {
    Check(name.size() < tw::kCachedNameSize, "a learned name fits the cache entry");
    cache_.RememberName(address, name);
    // The cache answers for an address it has just learned, always zero-terminated.
    std::array<char, tw::kCachedNameSize> full;
    full.fill('x');
    Check(cache_.LookUpName(address, full.data(), full.size()), "a learned address is known");
    Check(std::memchr(full.data(), '\0', full.size()) != nullptr, "looked-up name ends");
    std::array<char, 8> small;
    small.fill('x');
    Check(cache_.LookUpName(address, small.data(), small.size()), "known in a small buffer");
    Check(small.back() == '\0', "a small buffer is cut and zero-terminated");
    ++learned;
  }
  void RememberName6(const tw::Ipv6Address& address, std::string_view name) override {
    Check(name.size() < tw::kCachedNameSize, "a learned name fits the cache entry");
    cache_.RememberName6(address, name);
    std::array<char, 8> small;
    small.fill('x');
    Check(cache_.LookUpName6(address, small.data(), small.size()), "a learned address is known");
    Check(small.back() == '\0', "a small buffer is cut and zero-terminated");
    ++learned;
  }
  int learned = 0;

 private:
  tw::NameCache& cache_;
};

// IPv6: behind a Hop-by-Hop header, which the parser must walk past.
std::vector<std::byte> IncomingDnsAnswer(const std::uint8_t* data, std::size_t size, bool ipv6) {
  std::vector<std::uint8_t> frame;
  if (ipv6) {
    frame.assign(14 + 40 + 8 + 8, 0);
    frame[12] = 0x86;
    frame[13] = 0xDD;
    frame[14] = 0x60;
    frame[20] = 0;  // Hop-by-Hop
    frame[54] = tw::kIpUdp;
    frame[62 + 1] = 53;  // source port
  } else {
    frame.assign(14 + 20 + 8, 0);
    frame[12] = 0x08;  // IPv4
    frame[14] = 0x45;
    frame[23] = tw::kIpUdp;
    frame[34] = 0;
    frame[35] = 53;  // source port
  }
  frame.insert(frame.end(), data, data + size);

  tw::CaptureRecordHeader header{};
  header.etherType = ipv6 ? tw::kEtherIPv6 : tw::kEtherIPv4;
  header.ipProtocol = tw::kIpUdp;
  header.srcPort = tw::HostToNet16(53);
  header.dstPort = tw::HostToNet16(40000);
  header.payloadLen = static_cast<std::uint32_t>(frame.size());
  std::vector<std::byte> record(sizeof header + frame.size());
  std::memcpy(record.data(), &header, sizeof header);
  std::memcpy(record.data() + sizeof header, frame.data(), frame.size());
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tw::fuzz::SilentNotifier notifier;
  static tw::NameCache cache(notifier);
  for (const bool ipv6 : {false, true}) {
    const std::vector<std::byte> bytes = IncomingDnsAnswer(data, size, ipv6);
    tw::CaptureRecord record;
    Check(tw::CaptureRecord::View(bytes, record), "record has a header");

    CheckedCache sink(cache);
    const int remembered = tw::LearnNames(record, sink);
    Check(remembered == sink.learned, "the count says how many names were remembered");
    Check(cache.EntryCount() <= tw::kNameCacheEntries, "the cache never grows past its size");
    Check(cache.Ipv6EntryCount() <= tw::kNameCacheEntries, "nor its IPv6 list");

    // The same answer cut short of what its header claims: read only as far as bytes exist.
    if (record.payload.size() > 15) {
      tw::CaptureRecord cut = record;
      cut.payload = record.payload.first(record.payload.size() / 2);
      CheckedCache cutSink(cache);
      Check(tw::ParseDnsResponse(cut, cutSink) <= remembered, "a cut answer yields no more names");
    }
  }
  Check(notifier.shown == 0, "no message box from a well-behaved cache");
  return 0;
}
