/*
 * Holds the rule editor's control values and enabled states without a window, and converts between
 * them and rule text. Show resets both, compiles the given text into a one-slot image with
 * ParseRuleLine, copies that slot into the values through ReadSlot, then runs the enabling rules.
 * Each setter stores its value and reruns the rule its control drives. ProtocolRule decides
 * whether the port and address boxes may be checked, and AddressRule and AddressFormRule pick
 * which address controls are live. Ok checks the port texts and range ends, asks before ANY or
 * NONE, and otherwise returns BuildRuleText's text.
 */
#include "rules/RuleEditorModel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "core/CaptureRecord.h"
#include "rules/RuleParser.h"

namespace tw {

namespace {

// enabled_ is indexed by resource number minus this lowest one; the highest, 1036, lands at index
// 25 of the 32 slots.
constexpr int kFirstControl = static_cast<int>(EditorControl::ProtocolOp);

// Every control except the ANY and NONE boxes, so checking either of those disables the rest while
// leaving both boxes enabled to undo it.
constexpr EditorControl kRuleControls[] = {
    EditorControl::ProtocolOp,        EditorControl::Protocol,
    EditorControl::DirectionBoth,     EditorControl::DirectionIncoming,
    EditorControl::DirectionOutgoing, EditorControl::LocalPortCheck,
    EditorControl::LocalPortOp,       EditorControl::LocalPortEdit,
    EditorControl::RemotePortCheck,   EditorControl::RemotePortOp,
    EditorControl::RemotePortEdit,    EditorControl::AddressCheck,
    EditorControl::SingleForm,        EditorControl::SingleOp,
    EditorControl::SingleAddress,     EditorControl::RangeForm,
    EditorControl::RangeOp,           EditorControl::RangeFrom,
    EditorControl::RangeTo,
};

std::string DottedText(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Combo position 1 ("IS NOT" or "NOT IN") gives "!="; every other position gives "==".
const char* Operator(int item) {
  return item == 1 ? "!=" : "==";
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr const char* kPortMessage = "Please enter an integer between 0 and 65535.";
constexpr const char* kAnyQuestion =
    "Selecting the \"ANY\" option will cause all the others rules will be removed, do you want "
    "to continue?";
constexpr const char* kNoneQuestion =
    "Selecting the \"NONE\" option will cause all the others rules will be removed, do you want "
    "to continue?";

}  // namespace

// Trims spaces and tabs at both ends, then accepts only decimal digits. The five-digit limit keeps
// the value at most 99999 before the range test: " 8080\t" gives 8080, while "65536", "+1", empty
// and blank text give nothing.
std::optional<std::uint16_t> EditorPortValue(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string Ipv6AddressText(const Ipv6Bytes& address) {
  char text[INET6_ADDRSTRLEN];
  // A conversion failure falls back to "::".
  if (inet_ntop(AF_INET6, address.data(), text, sizeof text) == nullptr) return "::";
  return text;
}

// inet_pton needs a NUL-terminated string, so the text is copied into a buffer; the length test
// leaves room for the terminator.
std::optional<Ipv6Bytes> Ipv6AddressValue(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  Ipv6Bytes bytes{};
  if (inet_pton(AF_INET6, buffer, bytes.data()) != 1) return std::nullopt;
  return bytes;
}

// Both port texts must parse even when their boxes are unchecked, or no text is built. The text
// always starts with protocol and direction, and address and port conditions follow only when
// checked.
std::optional<std::string> BuildRuleText(const RuleEditorValues& v) {
  const auto localPort = EditorPortValue(v.localPortText);
  const auto remotePort = EditorPortValue(v.remotePortText);
  if (!localPort || !remotePort) return std::nullopt;

  // Keeps the index into kProtocolNames within 0 to 7 whatever the combo position.
  const int protocol = std::clamp(v.protocol, 0, 7);
  std::string text = "Protocol";
  text += Operator(v.protocolOp);
  text += kProtocolNames[protocol];
  text += " and Direction==";
  text += v.direction == 1 ? "Incoming" : v.direction == 2 ? "Outgoing" : "Both";
  if (v.addressCheck) {
    text += " and Address";
    if (v.addressForm == 0) {
      text += Operator(v.singleOp);
      text += v.singleAddress6 ? Ipv6AddressText(*v.singleAddress6) : DottedText(v.singleAddress);
    } else if (v.rangeFrom6.has_value() != v.rangeTo6.has_value()) {
      return std::nullopt;
    } else if (v.rangeFrom6) {
      // Ordered as 128-bit numbers, most significant byte first.
      const Ipv6Bytes& low = std::min(*v.rangeFrom6, *v.rangeTo6);
      const Ipv6Bytes& high = std::max(*v.rangeFrom6, *v.rangeTo6);
      // A space before "and" and "or": glued to an IPv6 address they would read as its digits.
      if (v.rangeOp == 1) {
        text += "(<" + Ipv6AddressText(low) + " or >" + Ipv6AddressText(high) + ")";
      } else {
        text += "(>=" + Ipv6AddressText(low) + " and <=" + Ipv6AddressText(high) + ")";
      }
    } else {
      const std::uint32_t low = std::min(v.rangeFrom, v.rangeTo);
      const std::uint32_t high = std::max(v.rangeFrom, v.rangeTo);
      if (v.rangeOp == 1) {
        text += "(<" + DottedText(low) + " or >" + DottedText(high) + ")";
      } else {
        text += "(>=" + DottedText(low) + " and <=" + DottedText(high) + ")";
      }
    }
  }
  if (v.localPortCheck) {
    text += " and LocalPort";
    text += Operator(v.localPortOp);
    text += std::to_string(*localPort);
  }
  if (v.remotePortCheck) {
    text += " and RemotePort";
    text += Operator(v.remotePortOp);
    text += std::to_string(*remotePort);
  }
  return text;
}

bool RuleEditorModel::Enabled(EditorControl control) const {
  const int index = static_cast<int>(control) - kFirstControl;
  // Controls outside the 32 slots report disabled.
  if (index < 0 || index >= static_cast<int>(enabled_.size())) return false;
  return enabled_[static_cast<std::size_t>(index)];
}

void RuleEditorModel::SetEnabled(EditorControl control, bool on) {
  enabled_[static_cast<std::size_t>(static_cast<int>(control) - kFirstControl)] = on;
}

void RuleEditorModel::SetAllRuleControls(bool on) {
  for (EditorControl control : kRuleControls) SetEnabled(control, on);
}

void RuleEditorModel::Show(std::string_view ruleText) {
  // Values and enabled states are reset first so nothing from an earlier rule survives; text that
  // fails to compile shows the error and leaves the defaults.
  values_ = RuleEditorValues{};
  enabled_.fill(true);
  if (!ruleText.empty()) {
    if (EqualsNoCase(ruleText, "ANY")) {
      values_.anyCheck = true;
    } else if (EqualsNoCase(ruleText, "NONE")) {
      values_.noneCheck = true;
    } else {
      SingleRuleImage image{};
      if (ParseRuleLine(ruleText, image, 0)) {
        ReadSlot(image.rules[0], image.ipv6[0]);
      } else {
        notifier_.Show({"Rule string error!", "Error", MessageIcon::Error, MessageButtons::Ok});
      }
    }
  }
  // ProtocolRule may uncheck port or address boxes the read rule had set when its protocol does
  // not allow them. ANY and NONE are applied last so the rules before them cannot re-enable
  // controls.
  ProtocolRule();
  LocalPortRule();
  RemotePortRule();
  AddressRule();
  if (values_.anyCheck) {
    SetAnyCheck(true);
  } else if (values_.noneCheck) {
    SetNoneCheck(true);
  }
}

// The IPv4 numbers are always copied, but the IPv6 bytes only when the slot's address is IPv6, so
// the optionals mark which family BuildRuleText writes.
void RuleEditorModel::ReadSlot(const CompiledRule& slot, const Ipv6AddressRange& ipv6) {
  values_.protocolOp = slot.protocolNegated != 0 ? 1 : 0;
  // Protocol numbers 8 and above fall back to position 0.
  values_.protocol = slot.protocol < 8 ? static_cast<int>(slot.protocol) : 0;
  // A rule without a direction reads as Both (0).
  values_.direction = slot.hasDirection != 0 ? static_cast<int>(slot.directionCode) : 0;
  values_.localPortCheck = slot.hasLocalPort != 0;
  values_.localPortOp = slot.localPortNegated != 0 ? 1 : 0;
  // Ports are stored in network byte order and converted to host numbers for the edits.
  values_.localPortText = std::to_string(NetToHost16(slot.localPort));
  values_.remotePortCheck = slot.hasRemotePort != 0;
  values_.remotePortOp = slot.remotePortNegated != 0 ? 1 : 0;
  values_.remotePortText = std::to_string(NetToHost16(slot.remotePort));
  values_.addressCheck = slot.hasAddress != 0;
  values_.addressForm = slot.addressIsRange != 0 ? 1 : 0;
  Ipv6Bytes low{}, high{};
  std::copy(std::begin(ipv6.low), std::end(ipv6.low), low.begin());
  std::copy(std::begin(ipv6.high), std::end(ipv6.high), high.begin());
  const bool v6 = slot.hasAddress != 0 && slot.addressIpv6 != 0;
  if (values_.addressForm == 1) {
    values_.rangeOp = slot.addressNegated != 0 ? 1 : 0;
    values_.rangeFrom = slot.address;
    values_.rangeTo = slot.addressHigh;
    if (v6) {
      values_.rangeFrom6 = low;
      values_.rangeTo6 = high;
    }
  } else {
    values_.singleOp = slot.addressNegated != 0 ? 1 : 0;
    values_.singleAddress = slot.address;
    if (v6) values_.singleAddress6 = low;
  }
}

// Ports are allowed only for "IS" with protocol position 1 or 2, and addresses only for "IS" with
// positions 0 to 4. A box that becomes disabled is also unchecked, so BuildRuleText never writes a
// condition the user can no longer change. The dependent rules then rerun so the edits follow
// their boxes.
void RuleEditorModel::ProtocolRule() {
  const bool is = values_.protocolOp == 0;
  const bool ports = is && (values_.protocol == 1 || values_.protocol == 2);
  const bool address = is && values_.protocol >= 0 && values_.protocol <= 4;
  if (!ports) {
    values_.localPortCheck = false;
    values_.remotePortCheck = false;
  }
  SetEnabled(EditorControl::LocalPortCheck, ports);
  SetEnabled(EditorControl::RemotePortCheck, ports);
  if (!address) values_.addressCheck = false;
  SetEnabled(EditorControl::AddressCheck, address);
  LocalPortRule();
  RemotePortRule();
  AddressRule();
}

void RuleEditorModel::LocalPortRule() {
  SetEnabled(EditorControl::LocalPortOp, values_.localPortCheck);
  SetEnabled(EditorControl::LocalPortEdit, values_.localPortCheck);
}

void RuleEditorModel::RemotePortRule() {
  SetEnabled(EditorControl::RemotePortOp, values_.remotePortCheck);
  SetEnabled(EditorControl::RemotePortEdit, values_.remotePortCheck);
}

// A checked box enables both form choices and lets AddressFormRule choose between single and range
// controls; an unchecked box disables all seven address controls.
void RuleEditorModel::AddressRule() {
  if (values_.addressCheck) {
    SetEnabled(EditorControl::SingleForm, true);
    SetEnabled(EditorControl::RangeForm, true);
    AddressFormRule();
    return;
  }
  for (EditorControl c :
       {EditorControl::SingleForm, EditorControl::RangeForm, EditorControl::SingleOp,
        EditorControl::SingleAddress, EditorControl::RangeOp, EditorControl::RangeFrom,
        EditorControl::RangeTo}) {
    SetEnabled(c, false);
  }
}

void RuleEditorModel::AddressFormRule() {
  const bool single = values_.addressForm == 0;
  SetEnabled(EditorControl::SingleOp, single);
  SetEnabled(EditorControl::SingleAddress, single);
  SetEnabled(EditorControl::RangeOp, !single);
  SetEnabled(EditorControl::RangeFrom, !single);
  SetEnabled(EditorControl::RangeTo, !single);
}

void RuleEditorModel::SetProtocolOp(int item) {
  values_.protocolOp = item == 1 ? 1 : 0;
  ProtocolRule();
}

void RuleEditorModel::SetProtocol(int item) {
  // A stray position still lands on one of positions 0 to 7.
  values_.protocol = std::clamp(item, 0, 7);
  ProtocolRule();
}

void RuleEditorModel::SetLocalPortCheck(bool on) {
  values_.localPortCheck = on;
  LocalPortRule();
}

void RuleEditorModel::SetRemotePortCheck(bool on) {
  values_.remotePortCheck = on;
  RemotePortRule();
}

void RuleEditorModel::SetAddressCheck(bool on) {
  values_.addressCheck = on;
  AddressRule();
}

void RuleEditorModel::SetAddressForm(int form) {
  // Any form other than 1 means single.
  values_.addressForm = form == 1 ? 1 : 0;
  AddressFormRule();
}

// Turning ANY on clears NONE and disables the 19 rule controls. Turning it off re-enables them
// all, then reruns ProtocolRule; without that rerun the port and address sub-controls would stay
// enabled whatever their boxes say.
void RuleEditorModel::SetAnyCheck(bool on) {
  values_.anyCheck = on;
  if (on) {
    values_.noneCheck = false;
    SetAllRuleControls(false);
  } else {
    SetAllRuleControls(true);
    ProtocolRule();
  }
}

// Same as SetAnyCheck with the two boxes swapped.
void RuleEditorModel::SetNoneCheck(bool on) {
  values_.noneCheck = on;
  if (on) {
    values_.anyCheck = false;
    SetAllRuleControls(false);
  } else {
    SetAllRuleControls(true);
    ProtocolRule();
  }
}

std::optional<std::string> RuleEditorModel::Ok() {
  // Port texts are checked first, even when ANY or NONE is checked or the port boxes are
  // unchecked.
  if (!EditorPortValue(values_.localPortText) || !EditorPortValue(values_.remotePortText)) {
    notifier_.Show({kPortMessage, "Error", MessageIcon::Error, MessageButtons::Ok});
    return std::nullopt;
  }
  // The family test applies only to a live range, not one hidden behind ANY, NONE or the single
  // form.
  if (values_.addressCheck && values_.addressForm == 1 && !values_.anyCheck && !values_.noneCheck &&
      values_.rangeFrom6.has_value() != values_.rangeTo6.has_value()) {
    notifier_.Show(
        {std::string(kRangeFamilyMessage), "Error", MessageIcon::Error, MessageButtons::Ok});
    return std::nullopt;
  }
  if (values_.anyCheck || values_.noneCheck) {
    const bool any = values_.anyCheck;
    const MessageAnswer answer = notifier_.Show({any ? kAnyQuestion : kNoneQuestion, "Warning",
                                                 MessageIcon::Warning, MessageButtons::YesNo});
    // Only Yes returns the bare word; any other answer keeps the dialog open.
    if (answer != MessageAnswer::Yes) return std::nullopt;
    return std::string(any ? "ANY" : "NONE");
  }
  // Both cases in which BuildRuleText gives nothing were refused above, so text is returned here.
  return BuildRuleText(values_);
}

}  // namespace tw
