// libFuzzer target for the parsers of packet bytes: the DNS answer parser and the four kinds
// of information text. The input is one capture record, header and frame, as a read returns it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/IpEnds.h"
#include "display/DnsAnswerParser.h"
#include "display/InfoExtractor.h"
#include "display/NameCache.h"

namespace {

class SilentNotifier final : public tw::Notifier {
 public:
  tw::MessageAnswer Show(const tw::Message&) override { return tw::MessageAnswer::Ok; }
};

class CheckingSink final : public tw::NameSink {
 public:
  void RememberName(std::uint32_t, std::string_view name) override {
    if (name.size() > 255) __builtin_trap();
  }
  void RememberName6(const tw::Ipv6Address&, std::string_view name) override {
    if (name.size() > 255) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tw::CaptureRecord record;
  if (!tw::CaptureRecord::View({reinterpret_cast<const std::byte*>(data), size}, record)) return 0;

  CheckingSink sink;
  (void)tw::ParseDnsResponse(record, sink);

  static SilentNotifier notifier;
  static tw::NameCache cache(notifier);
  cache.RememberName(record.header.dstAddr, "fuzz.example");
  if (const tw::IpEnds ends = tw::FrameAddresses(record); ends.family == 6)
    cache.RememberName6(ends.destination, "fuzz6.example");

  // Every kind sees the same record read as IPv4 and as IPv6, first as the session's first
  // record, then as a later one.
  static constexpr std::uint16_t kPorts[] = {53, 43, 25, 80};
  for (const std::uint16_t etherType : {tw::kEtherIPv4, tw::kEtherIPv6}) {
    tw::CaptureRecord later = record;
    later.header.etherType = etherType;
    for (const std::uint16_t port : kPorts) {
      tw::CaptureRecord first = later;
      first.header.ipProtocol = port == 53 ? tw::kIpUdp : tw::kIpTcp;
      first.header.dstPort = tw::HostToNet16(port);
      tw::InfoExtractor extractor;
      extractor.ChooseKind(first);
      std::array<char, tw::kInfoTextSize> text{};
      for (int i = 0; i < 2; ++i) {
        (void)extractor.Extract(later, text, &cache);
        if (text.back() != '\0') __builtin_trap();
      }
    }
  }
  return 0;
}
