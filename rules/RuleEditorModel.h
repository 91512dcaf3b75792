#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Notifier.h"
#include "rules/RuleTableImage.h"

namespace tw {

// The rule editor's controls by their resource numbers.
enum class EditorControl : int {
  ProtocolOp = 1011,
  Protocol = 1012,
  SingleOp = 1013,
  SingleAddress = 1014,
  RangeOp = 1015,
  RangeFrom = 1018,
  RangeTo = 1019,
  LocalPortOp = 1020,
  LocalPortEdit = 1021,
  RemotePortOp = 1022,
  RemotePortEdit = 1023,
  LocalPortCheck = 1024,
  RemotePortCheck = 1025,
  AddressCheck = 1026,
  AnyCheck = 1027,
  SingleForm = 1028,
  RangeForm = 1029,
  NoneCheck = 1030,
  DirectionIncoming = 1034,
  DirectionOutgoing = 1035,
  DirectionBoth = 1036,
};

inline constexpr std::array<std::string_view, 2> kIsItems = {"IS", "IS NOT"};
inline constexpr std::array<std::string_view, 2> kInItems = {"IN", "NOT IN"};
inline constexpr std::string_view kRuleEditorTitle = "Calderwick Tarnwatch 2.0 Rule Editor Dialog";

using Ipv6Bytes = std::array<std::uint8_t, 16>;

// What the controls hold. Combo boxes are item positions (1011, 1013, 1020, 1022: 0 "IS",
// 1 "IS NOT"; 1015: 0 "IN", 1 "NOT IN"; 1012: the ProtocolIndex). IPv4 addresses are numbers
// with the first octet most significant; an address box that holds an IPv6 address has its
// bytes beside the number, which is then unused. The port edits keep their text as typed.
struct RuleEditorValues {
  int protocolOp = 0;
  int protocol = 0;
  int direction = 0;  // 0 Both, 1 Incoming, 2 Outgoing
  bool localPortCheck = false;
  int localPortOp = 0;
  std::string localPortText = "0";
  bool remotePortCheck = false;
  int remotePortOp = 0;
  std::string remotePortText = "0";
  bool addressCheck = false;
  int addressForm = 0;  // 0 single, 1 range
  int singleOp = 0;
  std::uint32_t singleAddress = 0;
  int rangeOp = 0;
  std::uint32_t rangeFrom = 0;
  std::uint32_t rangeTo = 0;
  std::optional<Ipv6Bytes> singleAddress6;
  std::optional<Ipv6Bytes> rangeFrom6;
  std::optional<Ipv6Bytes> rangeTo6;
  bool anyCheck = false;
  bool noneCheck = false;

  bool operator==(const RuleEditorValues&) const = default;
};

// The rule text the controls describe (without the ANY and NONE boxes); nothing when a checked
// port edit does not hold a whole number from 0 to 65535, or a range has one IPv4 and one IPv6
// end. IPv6 addresses are written in their compressed form (RFC 5952).
[[nodiscard]] std::optional<std::string> BuildRuleText(const RuleEditorValues& values);

// "IS"/"IS NOT" port edit check: the port, or nothing for text that is not 0 to 65535.
[[nodiscard]] std::optional<std::uint16_t> EditorPortValue(std::string_view text);

// The compressed text of an IPv6 address ("2001:db8::1"), and its bytes from any of its text
// forms (nothing for text that is no IPv6 address).
[[nodiscard]] std::string Ipv6AddressText(const Ipv6Bytes& address);
[[nodiscard]] std::optional<Ipv6Bytes> Ipv6AddressValue(std::string_view text);

inline constexpr std::string_view kRangeFamilyMessage =
    "Both ends of an IP address range must be IPv4, or both IPv6.";

// The rule editor without its window: the control values, which controls are enabled, the
// reading of a rule through the compiler and the result of OK.
class RuleEditorModel {
 public:
  explicit RuleEditorModel(Notifier& notifier) : notifier_(notifier) { enabled_.fill(true); }

  // Showing: resets the controls and reads `ruleText` into them ("Rule string error!" when it
  // does not compile), then runs the enabling rules.
  void Show(std::string_view ruleText);

  [[nodiscard]] const RuleEditorValues& Values() const { return values_; }
  [[nodiscard]] bool Enabled(EditorControl control) const;

  // User actions; each runs the enabling rule its control triggers.
  void SetProtocolOp(int item);
  void SetProtocol(int item);
  void SetDirection(int choice) { values_.direction = choice; }
  void SetLocalPortCheck(bool on);
  void SetRemotePortCheck(bool on);
  void SetAddressCheck(bool on);
  void SetAddressForm(int form);
  void SetAnyCheck(bool on);
  void SetNoneCheck(bool on);
  void SetLocalPortOp(int item) { values_.localPortOp = item; }
  void SetRemotePortOp(int item) { values_.remotePortOp = item; }
  void SetLocalPortText(std::string text) { values_.localPortText = std::move(text); }
  void SetRemotePortText(std::string text) { values_.remotePortText = std::move(text); }
  void SetSingleOp(int item) { values_.singleOp = item; }
  void SetSingleAddress(std::uint32_t address) {
    values_.singleAddress = address;
    values_.singleAddress6.reset();
  }
  void SetRangeOp(int item) { values_.rangeOp = item; }
  void SetRangeFrom(std::uint32_t address) {
    values_.rangeFrom = address;
    values_.rangeFrom6.reset();
  }
  void SetRangeTo(std::uint32_t address) {
    values_.rangeTo = address;
    values_.rangeTo6.reset();
  }
  void SetSingleAddress6(const Ipv6Bytes& address) { values_.singleAddress6 = address; }
  void SetRangeFrom6(const Ipv6Bytes& address) { values_.rangeFrom6 = address; }
  void SetRangeTo6(const Ipv6Bytes& address) { values_.rangeTo6 = address; }

  // OK: the result text, or nothing when the dialog stays open (a port edit refused, an ANY or
  // NONE question declined).
  [[nodiscard]] std::optional<std::string> Ok();

 private:
  void SetEnabled(EditorControl control, bool on);
  void SetAllRuleControls(bool on);
  void ProtocolRule();
  void LocalPortRule();
  void RemotePortRule();
  void AddressRule();
  void AddressFormRule();
  void ReadSlot(const CompiledRule& slot, const Ipv6AddressRange& ipv6);

  Notifier& notifier_;
  RuleEditorValues values_;
  std::array<bool, 32> enabled_{};
};

}  // namespace tw
