/*
 * Turns selected rows of the packet or session list into firewall or recording rules and adds them
 * to that kind's rule file. ApplyQuickRules walks the selected rows. QuickRuleTargetOfRow reads
 * each row into a protocol or address target. AddQuickRule loads the rule set, skips targets that
 * QuickRuleCovered finds already selected, and writes the QuickRuleLine text. After the rows it
 * runs the frame's Block or Record command, or reloads the recording set, with the frame's busy
 * flag held at 1 for the whole run.
 */
#include "rules/QuickRules.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "display/LineTexts.h"
#include "rules/RuleFile.h"

namespace tw {

namespace {

// Compares ASCII letters without regard to case; the cast to unsigned char keeps std::tolower
// defined for bytes above 127. Strings of different length never match, so "ARP" is not taken for
// "RARP".
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Columns read from a list row; which address column names the remote side depends on mode and
// direction, as chosen in QuickRuleTargetOfRow.
constexpr int kDirectionColumn = 2;
constexpr int kSourceColumn = 4;
constexpr int kRemoteColumn = 5;  // session mode; destination in packet mode
constexpr int kProtocolColumn = 6;

std::uint32_t AddressValue(const std::array<std::uint8_t, 4>& o) {
  return (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) |
         std::uint32_t{o[3]};
}

// CannotOpen is kept apart from WriteFailed because AddQuickRule answers it by writing the whole
// file anew, while a failed write is reported as an error.
enum class AppendResult { Appended, CannotOpen, WriteFailed };

// Appends one line; a last line without its line end gets one first, so the rule stands on a
// line of its own.
AppendResult AppendLine(const std::filesystem::path& path, const std::string& line) {
  // O_RDWR rather than write-only is needed for the pread of the last byte below. The file is not
  // created here, so a missing file gives CannotOpen.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return AppendResult::CannotOpen;
  std::string text;
  // A failed lseek returns -1 and skips the check, as for an empty file; a last byte that cannot
  // be read is treated as a line end, so nothing is put before the rule.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, size - 1) == 1 && last != '\n') text = "\r\n";
  }
  text += line;
  text += "\r\n";
  // The file is closed even after a failed write, and a failed close also counts as WriteFailed.
  const bool ok = WriteAll(fd, text.data(), text.size());
  const bool closed = ::close(fd) == 0;
  return ok && closed ? AppendResult::Appended : AppendResult::WriteFailed;
}

}  // namespace

// In packet mode only the direction texts "Incoming" and "Outgoing" are accepted (case ignored);
// any other text, such as a skipped-packets line, gives nothing. Session mode always reads column
// 5, and any other mode gives nothing.
std::optional<QuickRuleTarget> QuickRuleTargetOfRow(const ListControl& list, int row,
                                                    DisplayMode mode) {
  int addressColumn = kRemoteColumn;
  if (mode == DisplayMode::Packet) {
    const std::string direction = list.Text(row, kDirectionColumn);
    if (EqualsNoCase(direction, "Incoming")) {
      addressColumn = kSourceColumn;
    } else if (!EqualsNoCase(direction, "Outgoing")) {
      return std::nullopt;
    }
  } else if (mode != DisplayMode::Session) {
    return std::nullopt;
  }

  QuickRuleTarget target;
  const std::string protocol = list.Text(row, kProtocolColumn);
  if (EqualsNoCase(protocol, "OTHER")) {
    target.protocol = ProtocolIndex::OTHER;
  } else if (EqualsNoCase(protocol, "RARP")) {
    target.protocol = ProtocolIndex::RARP;
  } else if (EqualsNoCase(protocol, "ARP")) {
    target.protocol = ProtocolIndex::ARP;
  }
  // A row naming ARP, RARP or OTHER is kept even when its address does not parse; any other row
  // with an unreadable address is dropped. When a row has both, QuickRuleLine writes the protocol
  // form.
  const std::optional<AddressAndPort> address = ParseAddressText(list.Text(row, addressColumn));
  if (address) {
    std::memcpy(target.octets.data(), &address->netAddr, 4);
    target.ipv6 = address->ipv6;
    target.address6 = address->address6;
  } else if (!target.protocol) {
    return std::nullopt;
  }
  return target;
}

std::string QuickRuleLine(const QuickRuleTarget& target) {
  if (target.protocol) {
    return std::string("Protocol==") + kProtocolNames[static_cast<int>(*target.protocol)];
  }
  if (target.ipv6) return "Protocol==IP and Address==" + Ipv6Text(target.address6);
  const auto& o = target.octets;
  return "Protocol==IP and Address==" + std::to_string(o[0]) + "." + std::to_string(o[1]) + "." +
         std::to_string(o[2]) + "." + std::to_string(o[3]);
}

// Only rules that hold for both directions are looked at. A protocol target is covered by a
// non-negated rule naming that protocol. An address target is covered only by a rule with an
// address and no port condition.
bool QuickRuleCovered(const RuleTableImage& image, const QuickRuleTarget& target) {
  // Clamped so a count above the table's size never indexes past its kMaxRules slots.
  const std::uint32_t count = std::min(image.count, kMaxRules);
  const std::uint32_t address = AddressValue(target.octets);
  for (std::uint32_t i = 0; i < count; ++i) {
    const CompiledRule& slot = image.rules[i];
    const bool anyDirection = slot.hasDirection == 0 || slot.directionCode == kDirectionBoth;
    if (!anyDirection) continue;
    if (target.protocol) {
      if (slot.hasProtocol != 0 && slot.protocolNegated == 0 &&
          slot.protocol == static_cast<std::uint32_t>(*target.protocol)) {
        return true;
      }
      continue;
    }
    if (slot.hasAddress == 0 || slot.hasLocalPort != 0 || slot.hasRemotePort != 0) continue;
    // An address of the other family never holds for the line's; its negation always does.
    bool inside = false;
    if (target.ipv6) {
      // Compared byte by byte from the first, as numbers in network order.
      const Ipv6AddressRange& bounds = image.ipv6[i];
      const std::uint8_t* a = target.address6.data();
      inside = slot.addressIpv6 != 0 &&
               (slot.addressIsRange != 0
                    ? std::memcmp(a, bounds.low, 16) >= 0 && std::memcmp(a, bounds.high, 16) <= 0
                    : std::memcmp(a, bounds.low, 16) == 0);
    } else {
      inside = slot.addressIpv6 == 0 &&
               (slot.addressIsRange != 0 ? address >= slot.address && address <= slot.addressHigh
                                         : address == slot.address);
    }
    if (inside != (slot.addressNegated != 0)) return true;
  }
  return false;
}

QuickRuleResult AddQuickRule(const QuickRuleTarget& target, RuleKind kind,
                             const std::filesystem::path& folder, Notifier& notifier) {
  const bool firewall = kind == RuleKind::Firewall;
  RuleSet set(kind, folder, notifier);
  // Without a loaded image there is nothing to check against, so nothing is written.
  if (!set.LoadRuleFile()) {
    notifier.Error(firewall ? "Can not set the rule of firewall!"
                            : "Can not set the rule of recording!");
    return QuickRuleResult::Failed;
  }
  const RuleTableImage& image = *set.GetImage().image;
  // A full table refuses the rule before anything is written.
  if (image.count >= kMaxRules) {
    notifier.Error("Too many rules!(The Maximum count of rules is up to " +
                   std::to_string(kMaxRules) + ".)");
    return QuickRuleResult::Failed;
  }
  // An ANY or NONE file is not checked for coverage; it is replaced by its mode line and the new
  // rule.
  const bool rewrite = image.selector == kSelectAny || image.selector == kSelectNone;
  if (!rewrite && QuickRuleCovered(image, target)) return QuickRuleResult::Covered;

  const std::string line = QuickRuleLine(target);
  const std::filesystem::path path = set.RuleFilePath();
  // Starting at CannotOpen sends both the rewrite case and an unopenable file to a full rewrite; a
  // WriteFailed append is not retried that way.
  AppendResult appended = AppendResult::CannotOpen;
  if (!rewrite) appended = AppendLine(path, line);
  bool written = appended == AppendResult::Appended;
  if (appended == AppendResult::CannotOpen) {
    written = WriteTextFileLines(path, {image.mode != 0 ? "INCLUDED" : "EXCLUDED", line});
  }
  if (!written) {
    notifier.Error(firewall ? "Can not set the firewall rule !"
                            : "Can not set the rule of recording!");
    return QuickRuleResult::Failed;
  }
  return QuickRuleResult::Added;
}

// Rows without a target are skipped, and Covered rows add nothing. The first Failed ends the loop,
// its error already shown by AddQuickRule, and then no command runs.
void ApplyQuickRules(RuleKind kind, const QuickRuleFrame& frame, Notifier& notifier) {
  if (frame.list == nullptr) return;
  const std::vector<int> selected = frame.list->SelectedRows();
  if (selected.empty()) return;
  // Reset to 0 at the end on every path that got past the empty checks.
  if (frame.busy != nullptr) frame.busy->store(1);

  bool added = false;
  bool failed = false;
  for (int row : selected) {
    const std::optional<QuickRuleTarget> target =
        QuickRuleTargetOfRow(*frame.list, row, frame.mode);
    if (!target) continue;
    const QuickRuleResult result = AddQuickRule(*target, kind, frame.folder, notifier);
    if (result == QuickRuleResult::Failed) {
      failed = true;
      break;
    }
    if (result == QuickRuleResult::Added) added = true;
  }

  if (!failed) {
    if (kind == RuleKind::Firewall) {
      // With no blockingOn callback, blocking counts as off and Block runs once; when blocking is
      // on, Block runs twice only if a rule was added.
      const bool on = frame.blockingOn && frame.blockingOn();
      if (on) {
        if (added && frame.block) {
          frame.block();
          frame.block();
        }
      } else if (frame.block) {
        frame.block();
      }
    } else if (kind == RuleKind::Recording) {
      // When recording is on, only an added rule causes a reload, and a missing reload callback is
      // reported like a failed reload. When it is off, Record runs whether or not a rule was
      // added.
      const bool on = frame.recordingOn && frame.recordingOn();
      if (on) {
        if (added && (!frame.reloadRecording || !frame.reloadRecording())) {
          notifier.Error("Can not set the rule of recording!");
        }
      } else if (frame.record) {
        frame.record();
      }
    }
  }
  if (frame.busy != nullptr) frame.busy->store(0);
}

QuickRuleMenuTexts QuickRuleMenuTextsFor(std::string_view protocol, bool firewallIncluded,
                                         bool recordingIncluded) {
  // Frames without IP addresses are named by their protocol.
  bool namesProtocol = false;
  for (std::string_view name : {"OTHER", "RARP", "ARP"})
    namesProtocol = namesProtocol || EqualsNoCase(protocol, name);
  const std::string p(protocol);
  QuickRuleMenuTexts texts;
  // firewallIncluded picks black-list wording over white-list wording, and recordingIncluded picks
  // "Add" over "Remove".
  if (namesProtocol) {
    texts.firewall =
        "Add " + p +
        (firewallIncluded ? " protocol to the black list(&B)" : " protocol to the white list(&B)");
    texts.recording = recordingIncluded ? "Add " + p + " protocol to the recording list(&R)"
                                        : "Remove " + p + " protocol from the recording list(&R)";
  } else {
    texts.firewall = firewallIncluded ? "Add the remote IP address to the black list(&B)"
                                      : "Add the remote IP address to the white list(&B)";
    texts.recording = recordingIncluded
                          ? "Add the remote IP address to the recording list(&R)"
                          : "Remove the remote IP address from the recording list(&R)";
  }
  return texts;
}

}  // namespace tw
