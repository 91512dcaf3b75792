#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/CaptureRecord.h"
#include "core/Event.h"
#include "core/Notifier.h"
#include "display/DisplayMode.h"
#include "display/ListControl.h"
#include "rules/RuleSet.h"

namespace tw {

// What one selected line turns into: a protocol rule for ARP, RARP and other frames, else a
// rule for the remote address (octets in dotted order, or the IPv6 address's bytes).
struct QuickRuleTarget {
  std::optional<ProtocolIndex> protocol;
  std::array<std::uint8_t, 4> octets{};
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address6{};
};

// The target of a list row in the given mode; nothing for a skipped-packets line or a line
// without an address to read.
[[nodiscard]] std::optional<QuickRuleTarget> QuickRuleTargetOfRow(const ListControl& list, int row,
                                                                  DisplayMode mode);

// "Protocol==IP and Address==10.0.0.5", "Protocol==IP and Address==2001:db8::5" or
// "Protocol==ARP".
[[nodiscard]] std::string QuickRuleLine(const QuickRuleTarget& target);

// True when a compiled rule already selects what the quick rule would add.
[[nodiscard]] bool QuickRuleCovered(const RuleTableImage& image, const QuickRuleTarget& target);

enum class QuickRuleResult { Failed, Added, Covered };

// Adds the rule for one line to the kind's file in `folder` unless a rule there covers it.
// A file that selects by "ANY" or "NONE" is rewritten with its mode line and the new rule.
[[nodiscard]] QuickRuleResult AddQuickRule(const QuickRuleTarget& target, RuleKind kind,
                                           const std::filesystem::path& folder, Notifier& notifier);

// What the commands need from the frame.
struct QuickRuleFrame {
  std::filesystem::path folder;
  const ListControl* list = nullptr;
  DisplayMode mode = DisplayMode::Session;
  Flag* busy = nullptr;  // set while the command runs
  std::function<bool()> blockingOn;
  std::function<bool()> recordingOn;
  std::function<void()> block;   // the Block command
  std::function<void()> record;  // the Record command
  // Reloads the frame's recording set; false when that fails.
  std::function<bool()> reloadRecording;
};

// Texts of the list context menu's two quick-rule items, worded from the rule sets' modes.
struct QuickRuleMenuTexts {
  std::string firewall;   // command 32796
  std::string recording;  // command 32798
};

// The texts for a line of protocol `protocol`: the protocol is named for ARP, RARP and OTHER
// lines, the remote address for any other.
[[nodiscard]] QuickRuleMenuTexts QuickRuleMenuTextsFor(std::string_view protocol,
                                                       bool firewallIncluded,
                                                       bool recordingIncluded);

// Commands 32796 (Firewall) and 32798 (Recording): a rule for each selected line, then the
// change made effective.
void ApplyQuickRules(RuleKind kind, const QuickRuleFrame& frame, Notifier& notifier);

}  // namespace tw
