/*
 * Compiles rule text into a RuleTableImage. RuleTextCompiler takes lines one at a time: it skips
 * blanks and ';' comments, applies keyword lines through ParseKeywordLine and hands each rule line
 * to ParseRuleLine with the next slot. ParseRuleLine runs RuleParser, a cursor over one line that
 * reads "Name op value" terms and writes each one into the slot and the slot's IPv6 bounds.
 * DottedAddressValue and PortValue reproduce the inet_addr and strtoul conversions, so texts
 * compile to the numbers those functions give.
 */
#include "rules/RuleParser.h"

#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>

namespace tw {

namespace {

// Names, values and operator parts longer than this make the rule invalid.
constexpr std::size_t kMaxToken = 29;
// 255.255.255.255 is the longest dotted address.
constexpr std::size_t kMaxAddressText = 15;
// ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255 is the longest IPv6 address.
constexpr std::size_t kMaxIpv6AddressText = 45;

constexpr char Lower(char c) {
  // Only ASCII letters fold; every other byte compares exactly.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool IsHexLetter(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// A character of an IPv6 address text.
constexpr bool IsIpv6Char(char c) {
  return IsDigit(c) || IsHexLetter(c) || c == ':' || c == '.';
}
constexpr bool IsTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

enum class Field { Protocol, Address, LocalPort, RemotePort, Direction };

// An Address term's value: a dotted IPv4 address or an IPv6 one.
struct AddressValue {
  bool ipv6 = false;
  std::uint32_t v4 = 0;
  std::uint8_t v6[16] = {};
};

// The state of compiling one line: the text, a cursor into it and the slot to fill.
class RuleParser {
 public:
  RuleParser(std::string_view text, CompiledRule& target, Ipv6AddressRange& ipv6)
      : text_(text), target_(target), ipv6_(ipv6) {}

  // A line is one or more terms, each starting with a field name; a later term for the same field
  // writes over the fields of the earlier one. Empty text fails because ReadFieldName needs four
  // characters.
  bool Parse() {
    Field field;
    if (!ReadFieldName(field)) return false;
    for (;;) {
      if (!CompileTerm(field)) return false;
      SkipSpaces();
      if (AtEnd()) return true;
      if (!ReadFieldName(field)) return false;
    }
  }

 private:
  bool AtEnd() const { return cursor_ >= text_.size(); }
  char Peek() const { return text_[cursor_]; }
  std::size_t Remaining() const { return AtEnd() ? 0 : text_.size() - cursor_; }
  void SkipSpaces() {
    while (!AtEnd() && Peek() == ' ') ++cursor_;
  }

  bool ReadFieldName(Field& field) {
    SkipSpaces();
    // Fewer than four characters cannot hold a name, so a line ending in a bare "and" fails here.
    // The "and" is optional, is accepted even before the first term, and needs no space after it.
    if (Remaining() < 4) return false;
    if (EqualsNoCase(text_.substr(cursor_, 3), "and")) {
      cursor_ += 3;
      if (AtEnd()) return false;
    }
    SkipSpaces();
    const std::size_t start = cursor_;
    while (!AtEnd() && Peek() != ' ' && Peek() != '=' && Peek() != '!' && Peek() != '(') ++cursor_;
    const std::string_view name = text_.substr(start, cursor_ - start);
    if (name.size() > kMaxToken) return false;
    if (EqualsNoCase(name, "Protocol"))
      field = Field::Protocol;
    else if (EqualsNoCase(name, "Address"))
      field = Field::Address;
    else if (EqualsNoCase(name, "LocalPort"))
      field = Field::LocalPort;
    else if (EqualsNoCase(name, "RemotePort"))
      field = Field::RemotePort;
    else if (EqualsNoCase(name, "Direction"))
      field = Field::Direction;
    else
      return false;
    return true;
  }

  // "==" or "!=" right after optional spaces, then a value up to the next space.
  bool ReadOperatorAndValue(bool allowNotEqual, bool& negated, std::string_view& value) {
    SkipSpaces();
    // The operator is exactly the next two characters, so "= =" is refused, as is "!=" when
    // allowNotEqual is false.
    if (Remaining() < 2) return false;
    const std::string_view op = text_.substr(cursor_, 2);
    cursor_ += 2;
    if (op == "==")
      negated = false;
    else if (op == "!=" && allowNotEqual)
      negated = true;
    else
      return false;
    if (AtEnd()) return false;
    SkipSpaces();
    const std::size_t start = cursor_;
    while (!AtEnd() && Peek() != ' ') ++cursor_;
    // The value is checked here only for length; each field's compiler decides whether it is
    // valid.
    value = text_.substr(start, cursor_ - start);
    return value.size() <= kMaxToken;
  }

  bool CompileTerm(Field field) {
    switch (field) {
      case Field::Protocol:
        return CompileProtocol();
      case Field::Address:
        return CompileAddress();
      case Field::LocalPort:
        return CompilePort(target_.localPort, target_.localPortNegated, target_.hasLocalPort);
      case Field::RemotePort:
        return CompilePort(target_.remotePort, target_.remotePortNegated, target_.hasRemotePort);
      case Field::Direction:
        return CompileDirection();
    }
    return false;
  }

  bool CompileProtocol() {
    bool negated;
    std::string_view value;
    if (!ReadOperatorAndValue(true, negated, value)) return false;
    // The protocol is stored as its index among the first eight kProtocolNames entries, matched in
    // any letter case.
    for (std::uint32_t i = 0; i < 8; ++i) {
      if (EqualsNoCase(value, kProtocolNames[i])) {
        target_.protocol = i;
        target_.protocolNegated = negated ? 1 : 0;
        target_.hasProtocol = 1;
        return true;
      }
    }
    return false;
  }

  bool CompilePort(std::uint16_t& port, std::uint8_t& negatedByte, std::uint8_t& has) {
    bool negated;
    std::string_view value;
    if (!ReadOperatorAndValue(true, negated, value)) return false;
    const std::optional<std::uint16_t> number = PortValue(value);
    if (!number) return false;
    // Example: "LocalPort==-1" gives 65535 through PortValue, which is stored after HostToNet16.
    port = HostToNet16(*number);
    negatedByte = negated ? 1 : 0;
    has = 1;
    return true;
  }

  bool CompileDirection() {
    bool negated;
    std::string_view value;
    if (!ReadOperatorAndValue(false, negated, value)) return false;
    if (EqualsNoCase(value, "Incoming"))
      target_.directionCode = kDirectionIncoming;
    else if (EqualsNoCase(value, "Outgoing"))
      target_.directionCode = kDirectionOutgoing;
    else if (EqualsNoCase(value, "Both"))
      target_.directionCode = kDirectionBoth;
    else
      return false;
    // Direction accepts only "==", so its negation flag is always cleared.
    target_.directionNegated = 0;
    target_.hasDirection = 1;
    return true;
  }

  // An operator part ends at the first digit. It also ends where it is already a whole
  // operator and an IPv6 address begins with a letter or a colon; before IPv6, such a
  // character made the operator part invalid, so every text that compiled still does.
  bool OperatorEndsHere(std::string_view op, std::initializer_list<std::string_view> whole) const {
    if (IsDigit(Peek())) return true;
    if (!IsHexLetter(Peek()) && Peek() != ':') return false;
    for (std::string_view w : whole)
      if (op == w) return true;
    return false;
  }

  // The address at the cursor. A run of address characters with a colon in it is an IPv6
  // address, which must be valid; otherwise the run of digits and dots is a dotted address,
  // converted as ever (an empty run is no address).
  bool ReadAddress(AddressValue& address) {
    std::size_t end = cursor_;
    bool colon = false;
    // The scan only looks ahead over digits, hex letters, colons and dots; the cursor moves past
    // that run only when a colon makes it IPv6.
    for (; end < text_.size() && IsIpv6Char(text_[end]); ++end) colon = colon || text_[end] == ':';
    if (colon) {
      const std::size_t length = end - cursor_;
      if (length > kMaxIpv6AddressText) return false;
      char text[kMaxIpv6AddressText + 1];
      std::memcpy(text, text_.data() + cursor_, length);
      text[length] = '\0';
      // inet_pton needs a C string, so the run is copied into a NUL-terminated buffer and must
      // convert as a whole.
      if (inet_pton(AF_INET6, text, address.v6) != 1) return false;
      address.ipv6 = true;
      cursor_ = end;
      return true;
    }
    // Without a colon only digits and dots are taken, so text after them, such as the 'x' of
    // "0x0A", is left for the caller to reject.
    const std::size_t start = cursor_;
    while (!AtEnd() && (IsDigit(Peek()) || Peek() == '.')) ++cursor_;
    const std::size_t length = cursor_ - start;
    if (length == 0 || length > kMaxAddressText) return false;
    address.ipv6 = false;
    // Example: "10.1" gives 0x0A000001.
    address.v4 = DottedAddressValue(text_.substr(start, length));
    return true;
  }

  bool CompileAddress() {
    // The operator part: every non-space character up to the first digit.
    char op[kMaxToken];
    std::size_t opLength = 0;
    // Spaces inside the operator are dropped, so "( >= " reads as "(>=".
    while (!AtEnd() && !OperatorEndsHere({op, opLength}, {"==", "!=", "(>=", "(<"})) {
      if (Peek() != ' ') {
        if (opLength == kMaxToken) return false;
        op[opLength++] = Peek();
      }
      ++cursor_;
    }
    if (AtEnd()) return false;
    const std::string_view opText(op, opLength);
    // "(>=" A "and <=" B ")" selects the range, and "(<" A "or >" B ")" selects what lies outside
    // it, so "(<" counts as both a range and a negation.
    const bool range = opText == "(>=" || opText == "(<";
    const bool negated = opText == "!=" || opText == "(<";
    if (!range && opText != "==" && !negated) return false;

    AddressValue low;
    if (!ReadAddress(low)) return false;
    AddressValue high;
    if (range && !ReadRangeTail(negated, high)) return false;
    // Both ends of a range are of one family.
    if (range && high.ipv6 != low.ipv6) return false;

    // An IPv6 term zeroes the IPv4 fields, and a single IPv6 address is stored as the range from
    // itself to itself. An IPv4 term clears the IPv6 bounds, and addressHigh is written only for a
    // range.
    if (low.ipv6) {
      target_.address = 0;
      target_.addressHigh = 0;
      std::memcpy(ipv6_.low, low.v6, 16);
      std::memcpy(ipv6_.high, range ? high.v6 : low.v6, 16);
    } else {
      target_.address = low.v4;
      if (range) target_.addressHigh = high.v4;
      std::memset(&ipv6_, 0, sizeof ipv6_);
    }
    target_.addressIpv6 = low.ipv6 ? 1 : 0;
    target_.addressNegated = negated ? 1 : 0;
    target_.addressIsRange = range ? 1 : 0;
    target_.hasAddress = 1;
    return true;
  }

  // After the first address of a range: "and" "<=" B ")" for IN, "or" ">" B ")" for NOT IN.
  bool ReadRangeTail(bool notIn, AddressValue& high) {
    SkipSpaces();
    const std::string_view joiner = notIn ? "or" : "and";
    if (Remaining() < joiner.size() || !EqualsNoCase(text_.substr(cursor_, joiner.size()), joiner))
      return false;
    cursor_ += joiner.size();
    SkipSpaces();
    const std::string_view wanted = notIn ? ">" : "<=";
    const std::size_t start = cursor_;
    while (!AtEnd() && Peek() != ' ' &&
           !OperatorEndsHere(text_.substr(start, cursor_ - start), {wanted}))
      ++cursor_;
    const std::string_view op = text_.substr(start, cursor_ - start);
    if (op.size() > kMaxToken || op != wanted) return false;
    SkipSpaces();
    if (!ReadAddress(high)) return false;
    SkipSpaces();
    if (AtEnd() || Peek() != ')') return false;
    ++cursor_;
    return true;
  }

  std::string_view text_;
  std::size_t cursor_ = 0;
  // target_ and ipv6_ refer to the caller's storage; the parser owns nothing and is used for one
  // line.
  CompiledRule& target_;
  Ipv6AddressRange& ipv6_;
};

}  // namespace

std::string_view TrimRuleLine(std::string_view line) {
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && IsTrimmed(line[begin])) ++begin;
  while (end > begin && IsTrimmed(line[end - 1])) --end;
  return line.substr(begin, end - begin);
}

bool ParseKeywordLine(std::string_view trimmed, RuleTableImage& image) {
  if (EqualsNoCase(trimmed, "ANY"))
    image.selector = kSelectAny;
  else if (EqualsNoCase(trimmed, "NONE"))
    image.selector = kSelectNone;
  else if (EqualsNoCase(trimmed, "INCLUDED"))
    image.mode = 1;
  else if (EqualsNoCase(trimmed, "EXCLUDED"))
    image.mode = 0;
  else
    return false;
  return true;
}

bool ParseRuleLine(std::string_view line, CompiledRule& slot, Ipv6AddressRange& ipv6) {
  return RuleParser(line, slot, ipv6).Parse();
}

bool ParseRuleLine(std::string_view line, CompiledRule& slot) {
  // dropped receives the IPv6 bounds that this overload discards.
  Ipv6AddressRange dropped{};
  return ParseRuleLine(line, slot, dropped);
}

bool ParseRuleLine(std::string_view line, RuleTableImage& image, std::size_t slotIndex) {
  if (slotIndex >= kMaxRules) return false;
  return ParseRuleLine(line, image.rules[slotIndex], image.ipv6[slotIndex]);
}

bool ParseRuleLine(std::string_view line, SingleRuleImage& image, std::size_t slotIndex) {
  // A single-rule image has only slot 0.
  if (slotIndex != 0) return false;
  return ParseRuleLine(line, image.rules[0], image.ipv6[0]);
}

std::uint32_t DottedAddressValue(std::string_view text) {
  constexpr std::uint32_t kRejected = 0xFFFFFFFFu;
  // The largest value of the last part, by the number of parts before it.
  constexpr std::uint32_t kLastPartMax[4] = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
  std::uint32_t parts[3] = {};
  std::size_t partCount = 0;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
  std::uint64_t value = 0;
  for (;;) {
    if (!IsDigit(at(i))) return kRejected;
    unsigned base = 10;
    // A leading 0 selects octal, and "0x" followed by a hex digit selects hexadecimal. A bare "0x"
    // stays octal, and its 'x' then fails as trailing text.
    if (at(i) == '0') {
      base = 8;
      ++i;
      const char x = Lower(at(i));
      const char after = Lower(at(i + 1));
      if (x == 'x' && (IsDigit(after) || (after >= 'a' && after <= 'f'))) {
        base = 16;
        ++i;
      }
    }
    value = 0;
    for (;; ++i) {
      const char c = Lower(at(i));
      unsigned digit;
      if (IsDigit(c))
        digit = static_cast<unsigned>(c - '0');
      else if (base == 16 && c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else
        break;
      // An 8 or 9 ends an octal part and then fails as trailing text, so "08" is rejected.
      if (digit >= base) break;
      value = value * base + digit;
      // Each part is checked as it grows, so the 64-bit value cannot overflow.
      if (value > 0xFFFFFFFFu) return kRejected;
    }
    if (at(i) != '.') break;
    // Only three parts are kept in parts[], each as an octet, so a fourth dot or an earlier part
    // above 255 rejects.
    if (partCount == 3 || value > 0xFF) return kRejected;
    parts[partCount++] = static_cast<std::uint32_t>(value);
    ++i;
  }
  // Like the C library, only the first character after the address is looked at.
  const char trailing = at(i);
  // Whitespace or the end of the text may follow the address; a letter or any other character
  // rejects it.
  if (trailing != '\0' && !IsTrimmed(trailing)) return kRejected;
  if (value > kLastPartMax[partCount]) return kRejected;
  std::uint32_t result = static_cast<std::uint32_t>(value);
  for (std::size_t k = 0; k < partCount; ++k) result |= parts[k] << (24 - 8 * k);
  return result;
}

std::optional<std::uint16_t> PortValue(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  // Examples: "-1" wraps to 0xFFFFFFFF and gives 65535; "70000" keeps its low 16 bits, 4464; "80x"
  // reads as 80.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !IsDigit(text[i])) return std::nullopt;
  // strtoul of a 32-bit unsigned long: an overflow gives 0xFFFFFFFF whatever the sign.
  std::uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    // The value is clamped so it stays within 64 bits while further digits are read.
    if (value > 0xFFFFFFFFu) {
      overflow = true;
      value = 0xFFFFFFFFu;
    }
  }
  std::uint32_t number = static_cast<std::uint32_t>(value);
  if (overflow)
    number = 0xFFFFFFFFu;
  else if (negative)
    number = 0u - number;
  return static_cast<std::uint16_t>(number & 0xFFFFu);
}

RuleTextCompiler::RuleTextCompiler(RuleTableImage& image) : image_(image) {
  // Zeroing the whole image gives every unused slot and unset field a zero, which ParseRuleLine
  // needs because it writes only the fields a line names.
  std::memset(&image_, 0, sizeof image_);
}

bool RuleTextCompiler::AddLine(std::string_view line) {
  if (!result_.Ok()) return false;
  const std::string_view trimmed = TrimRuleLine(line);
  // Blank and ';' lines are skipped. Keyword lines may appear anywhere, and neither kind counts as
  // a rule.
  if (trimmed.empty() || trimmed.front() == ';') return true;
  if (ParseKeywordLine(trimmed, image_)) return true;
  if (rules_ == kMaxRules) {
    result_.error = RuleTextError::TooManyRules;
    return false;
  }
  // The counter rises before parsing, so ordinal is the 1-based position of the failing rule: a
  // bad third rule line gives 3.
  ++rules_;
  if (!ParseRuleLine(trimmed, image_, rules_ - 1)) {
    result_.error = RuleTextError::BadRule;
    result_.ordinal = rules_;
    return false;
  }
  return true;
}

RuleTextResult RuleTextCompiler::Finish() {
  // count stays 0 after any failure, so a partly compiled table is never counted.
  image_.count = result_.Ok() ? rules_ : 0;
  return result_;
}

RuleTextResult CompileRuleText(std::string_view text, RuleTableImage& image) {
  RuleTextCompiler compiler(image);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::string_view line = text.substr(start, end - start);
    // A CR is dropped only before a LF; on an unterminated last line TrimRuleLine removes it. A
    // text ending in LF gives no extra empty line, because the loop stops when start reaches the
    // size.
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (!compiler.AddLine(line)) break;
    start = end + 1;
  }
  return compiler.Finish();
}

}  // namespace tw
