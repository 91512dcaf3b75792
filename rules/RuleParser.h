#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "rules/RuleTableImage.h"

namespace tw {

// The line's text without leading and trailing space, tab, CR, LF, VT and FF.
[[nodiscard]] std::string_view TrimRuleLine(std::string_view line);

// For a trimmed line: "ANY" and "NONE" set `selector`, "INCLUDED" and "EXCLUDED" set `mode`
// (any letter case), and the answer is true. Any other line changes nothing and gives false.
[[nodiscard]] bool ParseKeywordLine(std::string_view trimmed, RuleTableImage& image);

// Compiles one rule line into a slot and the slot's IPv6 bounds. On false the slot may be partly
// filled. Fields are written over what the slot holds, so a slot that is to hold exactly this
// line must be zero. An Address term takes a dotted IPv4 address or an IPv6 address in any of
// its text forms (RFC 4291: "2001:db8::1", "::ffff:10.0.0.1"), which must be valid; a range has
// both ends of one family, and an IPv6 end is separated from "and" or "or" by a space.
[[nodiscard]] bool ParseRuleLine(std::string_view line, CompiledRule& slot, Ipv6AddressRange& ipv6);
// The same without the IPv6 bounds, which are dropped.
[[nodiscard]] bool ParseRuleLine(std::string_view line, CompiledRule& slot);
// The same into slot `slotIndex` of a table; false for an index past the table.
[[nodiscard]] bool ParseRuleLine(std::string_view line, RuleTableImage& image,
                                 std::size_t slotIndex);
[[nodiscard]] bool ParseRuleLine(std::string_view line, SingleRuleImage& image,
                                 std::size_t slotIndex);

// A dotted address converted as inet_addr does (one to four parts, each decimal, octal with a
// leading 0 or hexadecimal with 0x), as a number with the first octet most significant. A text
// that conversion rejects gives 255.255.255.255.
[[nodiscard]] std::uint32_t DottedAddressValue(std::string_view text);

// A port value as strtoul in base 10 reads it (optional sign, at least one digit, anything
// after the digits ignored, an overflow giving ULONG_MAX of a 32-bit unsigned long), reduced to
// its low 16 bits. Empty when there is no digit.
[[nodiscard]] std::optional<std::uint16_t> PortValue(std::string_view text);

enum class RuleTextError { None, TooManyRules, BadRule };

struct RuleTextResult {
  RuleTextError error = RuleTextError::None;
  // For BadRule, the failing line's position among the rule lines, from 1.
  std::uint32_t ordinal = 0;
  [[nodiscard]] bool Ok() const { return error == RuleTextError::None; }
};

// Compiles a rule text line by line into an image, so that a file can be fed as it is read.
// The image is zeroed first. After a failure the remaining lines are not examined and `count`
// stays 0; after success `count` is the number of rule lines.
class RuleTextCompiler {
 public:
  explicit RuleTextCompiler(RuleTableImage& image);

  // One line without its line feed. False once the text is invalid.
  bool AddLine(std::string_view line);
  // Sets `count` when the text is valid and says how it ended.
  RuleTextResult Finish();

 private:
  RuleTableImage& image_;
  std::uint32_t rules_ = 0;
  RuleTextResult result_;
};

// A whole text: lines end at LF, a CR before it dropped. A function from bytes to result.
[[nodiscard]] RuleTextResult CompileRuleText(std::string_view text, RuleTableImage& image);

}  // namespace tw
