// libFuzzer target for the rule language: the input is the text of a rule file. The whole
// text goes through the compiler at once and line by line, and each line through the
// single-rule compiler the rule editor uses; every compiled table is then matched.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "rules/RuleParser.h"

using tw::fuzz::Check;

namespace {

// A header taken from the input's first bytes, so matching sees varied records.
tw::CaptureRecordHeader HeaderFrom(std::string_view text) {
  tw::CaptureRecordHeader header{};
  std::memcpy(&header, text.data(), std::min(text.size(), sizeof header));
  return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw::fuzz::AsText(data, size);
  auto whole = std::make_unique<tw::RuleTableImage>();
  auto fed = std::make_unique<tw::RuleTableImage>();
  std::memset(whole.get(), 0xA5, sizeof *whole);  // the compiler zeroes what it is given
  const tw::RuleTextResult result = tw::CompileRuleText(text, *whole);

  tw::RuleTextCompiler compiler(*fed);
  bool going = true;
  for (const std::string_view line : tw::fuzz::SplitLines(text)) {
    if (going) going = compiler.AddLine(line);
    tw::SingleRuleImage single{};
    (void)tw::ParseRuleLine(line, single, 0);
    tw::CompiledRule slot{};
    (void)tw::ParseRuleLine(line, slot);
    (void)tw::DottedAddressValue(tw::TrimRuleLine(line));
    (void)tw::PortValue(tw::TrimRuleLine(line));
  }
  const tw::RuleTextResult fedResult = compiler.Finish();
  Check(fedResult.error == result.error && fedResult.ordinal == result.ordinal,
        "a text compiles the same whole or line by line");
  Check(std::memcmp(whole.get(), fed.get(), sizeof *whole) == 0, "and into the same table");

  if (result.Ok()) {
    Check(whole->count <= tw::kMaxRules, "at most 500 rules");
    for (std::uint32_t i = whole->count; i < tw::kMaxRules; ++i) {
      static constexpr tw::CompiledRule kZero{};
      Check(std::memcmp(&whole->rules[i], &kZero, sizeof kZero) == 0, "unused slots stay zero");
      static constexpr tw::Ipv6AddressRange kNoAddress{};
      Check(std::memcmp(&whole->ipv6[i], &kNoAddress, sizeof kNoAddress) == 0,
            "and so do their IPv6 entries");
    }
    for (std::uint32_t i = 0; i < whole->count; ++i) {
      Check(whole->rules[i].protocol <= 7 || !whole->rules[i].hasProtocol, "a known protocol");
      static constexpr tw::Ipv6AddressRange kNoAddress{};
      Check(whole->rules[i].addressIpv6 != 0 ||
                std::memcmp(&whole->ipv6[i], &kNoAddress, sizeof kNoAddress) == 0,
            "an IPv6 entry only for an IPv6 address");
    }
  } else {
    Check(whole->count == 0, "a failed text leaves no rule count");
    Check(result.error != tw::RuleTextError::BadRule || result.ordinal >= 1,
          "a bad rule names its line from 1");
  }
  (void)tw::EvaluateRuleTable(*whole, HeaderFrom(text));
  return 0;
}
