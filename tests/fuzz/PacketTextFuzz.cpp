// libFuzzer target for the parsers of packet bytes: the DNS answer parser and the four kinds
// of information text. The input is one capture record, header and frame, as a read returns it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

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

  // Every kind sees the same record, first as the session's first record, then as a later one.
  static constexpr std::uint16_t kPorts[] = {53, 43, 25, 80};
  for (const std::uint16_t port : kPorts) {
    tw::CaptureRecord first = record;
    first.header.etherType = tw::kEtherIPv4;
    first.header.ipProtocol = port == 53 ? tw::kIpUdp : tw::kIpTcp;
    first.header.dstPort = tw::HostToNet16(port);
    tw::InfoExtractor extractor;
    extractor.ChooseKind(first);
    std::array<char, tw::kInfoTextSize> text{};
    for (int i = 0; i < 2; ++i) {
      (void)extractor.Extract(record, text, &cache);
      if (text.back() != '\0') __builtin_trap();
    }
  }
  return 0;
}
