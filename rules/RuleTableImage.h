#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/CaptureRecord.h"

namespace tw {

// The compiled form of one rule list. The same bytes are matched by the display and archive
// threads and handed whole to the blocking layer, so the layout is fixed: little-endian, no
// padding, ports in network order, addresses as numbers with the first dotted octet most
// significant (10.0.0.1 is the bytes 01 00 00 0A). IPv6 addresses do not fit a slot: they stand
// in a part of their own after the slots, at the slot's index, as 16 bytes in network order.

inline constexpr std::uint32_t kMaxRules = 500;

// `selector`: any value other than Any and None lets the rules decide.
enum RuleSelector : std::uint32_t { kSelectByRules = 0, kSelectAny = 1, kSelectNone = 2 };

// `directionCode`: any other value never holds.
enum RuleDirection : std::uint32_t {
  kDirectionBoth = 0,
  kDirectionIncoming = 1,
  kDirectionOutgoing = 2
};

// One rule. Negation and presence bytes stand in evaluation order: Protocol, Address,
// LocalPort, RemotePort, Direction. The compiler writes only 0 and 1 to them; the matcher
// treats any nonzero byte as 1. `directionNegated` is always 0 and never consulted.
struct CompiledRule {
  std::uint32_t protocol;     // ProtocolIndex 0..7; any other value never holds
  std::uint32_t address;      // the Address term's value, or the low bound of a range
  std::uint32_t addressHigh;  // the high bound of a range; may be stale when not a range
  std::uint16_t localPort;    // network order
  std::uint16_t remotePort;   // network order
  std::uint32_t directionCode;
  std::uint8_t protocolNegated;
  std::uint8_t addressNegated;  // "!=" or the NOT IN range
  std::uint8_t localPortNegated;
  std::uint8_t remotePortNegated;
  std::uint8_t directionNegated;
  std::uint8_t hasProtocol;
  std::uint8_t hasAddress;
  std::uint8_t hasLocalPort;
  std::uint8_t hasRemotePort;
  std::uint8_t hasDirection;
  std::uint8_t addressIsRange;
  // The Address term is written in IPv6: its bounds are the table's `ipv6` entry of this slot,
  // `address` and `addressHigh` are 0, and it holds only for IPv6 packets.
  std::uint8_t addressIpv6;
};

// The bounds of an IPv6 Address term; for a single address both are that address.
struct Ipv6AddressRange {
  std::uint8_t low[16];
  std::uint8_t high[16];
};

// The whole table: a 12-byte header, 500 slots and the IPv6 part. Only the first `count` slots
// are consulted; after a successful compilation the slots and IPv6 entries from `count` on are
// zero, and so is the IPv6 entry of every rule without an IPv6 address.
struct RuleTableImage {
  std::uint32_t selector;  // RuleSelector
  std::uint8_t mode;       // nonzero INCLUDED, 0 EXCLUDED
  std::uint8_t reserved[3];
  std::uint32_t count;  // 0..500; a larger value is read as 500
  CompiledRule rules[kMaxRules];
  Ipv6AddressRange ipv6[kMaxRules];
};

// The same header with a single slot, as the rule editor compiles one line.
struct SingleRuleImage {
  std::uint32_t selector;
  std::uint8_t mode;
  std::uint8_t reserved[3];
  std::uint32_t count;
  CompiledRule rules[1];
  Ipv6AddressRange ipv6[1];
};

// The IPv4 layout (header and slots) comes first, as it always did; the IPv6 part follows.
inline constexpr std::size_t kRuleTableIpv4PartSize = 16012;
inline constexpr std::size_t kRuleTableImageSize = kRuleTableIpv4PartSize + 500 * 32;
inline constexpr std::size_t kSingleRuleImageSize = 44 + 32;
inline constexpr std::size_t kRuleTableHeaderSize = 12;
inline constexpr std::size_t kCompiledRuleSize = 32;

static_assert(sizeof(CompiledRule) == kCompiledRuleSize);
static_assert(offsetof(CompiledRule, protocol) == 0);
static_assert(offsetof(CompiledRule, address) == 4);
static_assert(offsetof(CompiledRule, addressHigh) == 8);
static_assert(offsetof(CompiledRule, localPort) == 12);
static_assert(offsetof(CompiledRule, remotePort) == 14);
static_assert(offsetof(CompiledRule, directionCode) == 16);
static_assert(offsetof(CompiledRule, protocolNegated) == 20);
static_assert(offsetof(CompiledRule, addressNegated) == 21);
static_assert(offsetof(CompiledRule, localPortNegated) == 22);
static_assert(offsetof(CompiledRule, remotePortNegated) == 23);
static_assert(offsetof(CompiledRule, directionNegated) == 24);
static_assert(offsetof(CompiledRule, hasProtocol) == 25);
static_assert(offsetof(CompiledRule, hasAddress) == 26);
static_assert(offsetof(CompiledRule, hasLocalPort) == 27);
static_assert(offsetof(CompiledRule, hasRemotePort) == 28);
static_assert(offsetof(CompiledRule, hasDirection) == 29);
static_assert(offsetof(CompiledRule, addressIsRange) == 30);
static_assert(offsetof(CompiledRule, addressIpv6) == 31);
static_assert(sizeof(Ipv6AddressRange) == 32);

static_assert(sizeof(RuleTableImage) == kRuleTableImageSize);
static_assert(offsetof(RuleTableImage, selector) == 0);
static_assert(offsetof(RuleTableImage, mode) == 4);
static_assert(offsetof(RuleTableImage, reserved) == 5);
static_assert(offsetof(RuleTableImage, count) == 8);
static_assert(offsetof(RuleTableImage, rules) == kRuleTableHeaderSize);
static_assert(offsetof(RuleTableImage, ipv6) == kRuleTableIpv4PartSize);

static_assert(sizeof(SingleRuleImage) == kSingleRuleImageSize);
static_assert(offsetof(SingleRuleImage, count) == 8);
static_assert(offsetof(SingleRuleImage, rules) == kRuleTableHeaderSize);
static_assert(offsetof(SingleRuleImage, ipv6) == kRuleTableHeaderSize + kCompiledRuleSize);

static_assert(std::is_trivially_copyable_v<RuleTableImage>);
static_assert(std::is_standard_layout_v<RuleTableImage>);
static_assert(std::is_trivially_copyable_v<SingleRuleImage>);

// True when the list selects the record (its action applies). Reads only: no lock, no
// allocation, no text; safe on any table that nobody is rebuilding. An IPv6 record's addresses
// and ICMPv6 type are read from its frame.
//
// What the protocol names select:
//  - "IP": IPv4 and IPv6, whatever they carry;
//  - "TCP", "UDP": IPv4 or IPv6 (after its extension headers) carrying that protocol;
//  - "ICMP": ICMP over IPv4 and ICMPv6;  "IGMP": IPv4 only;  "ARP", "RARP": as ever;
//  - "OTHER": frames that are neither IPv4, IPv6, ARP nor RARP, and the IPv6 link's own
//    upkeep, neighbour discovery and multicast listener messages (IsIpv6LinkUpkeep), which an
//    IPv6 machine needs as an IPv4 one needs ARP and which "OTHER" always selected.
[[nodiscard]] bool EvaluateRuleTable(const RuleTableImage& image,
                                     const CaptureRecord& record) noexcept;
// For a header without its frame: an IPv6 record then has no addresses and is no upkeep.
[[nodiscard]] bool EvaluateRuleTable(const RuleTableImage& image,
                                     const CaptureRecordHeader& record) noexcept;

// ICMPv6 types 130-137 and 143: multicast listener query, report and done, router and
// neighbour solicitation and advertisement, redirect, and the version 2 listener report.
[[nodiscard]] bool IsIpv6LinkUpkeep(const CaptureRecord& record) noexcept;
inline constexpr std::uint8_t kIcmpv6UpkeepFirst = 130;
inline constexpr std::uint8_t kIcmpv6UpkeepLast = 137;
inline constexpr std::uint8_t kIcmpv6ListenerReport2 = 143;

// The fallback of a missing or broken file: "ANY" in INCLUDED mode, no rules, every slot zero.
void ResetToAny(RuleTableImage& image) noexcept;

}  // namespace tw
