/*
 * Matches one capture record against a compiled rule table. The public EvaluateRuleTable overloads
 * gather what the header cannot give: for an IPv6 record with its frame, the remote address and
 * whether the packet is link upkeep. They then call Evaluate, which settles ANY and NONE from the
 * mode alone. Otherwise Evaluate works out the record's protocol bits, direction bits, remote
 * address and ports once, then walks the slots; the first rule whose present terms all hold
 * returns the table's mode, and no hit returns its opposite. ResetToAny builds the fallback table.
 */
#include "rules/RuleTableImage.h"

#include <cstring>

#include "core/IpEnds.h"

namespace tw {

namespace {

// Stored frames begin with a 14-byte Ethernet header, so the IPv6 walk starts after it.
constexpr std::size_t kEthernetHeader = 14;

// Bit i is set when the record is of ProtocolIndex i.
std::uint32_t ProtocolMask(std::uint16_t etherType, std::uint8_t ipProtocol, bool upkeep) {
  // An IPv4 record sets bit 0 plus at most one transport bit, so IPv4 TCP gives 3. IPv6 can also
  // set bit 7 for upkeep, so such an ICMPv6 packet answers both ICMP (bit 3) and OTHER (bit 7).
  switch (etherType) {
    case kEtherIPv4: {
      std::uint32_t mask = 1u << 0;
      switch (ipProtocol) {
        case kIpTcp:
          mask |= 1u << 1;
          break;
        case kIpUdp:
          mask |= 1u << 2;
          break;
        case kIpIcmp:
          mask |= 1u << 3;
          break;
        case kIpIgmp:
          mask |= 1u << 4;
          break;
        default:
          break;
      }
      return mask;
    }
    case kEtherIPv6: {
      std::uint32_t mask = 1u << 0;
      if (ipProtocol == kIpTcp) mask |= 1u << 1;
      if (ipProtocol == kIpUdp) mask |= 1u << 2;
      if (ipProtocol == kIpIcmpv6) mask |= 1u << 3;
      if (upkeep) mask |= 1u << 7;
      return mask;
    }
    case kEtherArp:
      return 1u << 5;
    case kEtherRarp:
      return 1u << 6;
    default:
      return 1u << 7;
  }
}

// `remote6`: the remote IPv6 address of an IPv6 record, or null.
bool Evaluate(const RuleTableImage& image, const CaptureRecordHeader& record,
              const std::uint8_t* remote6, bool upkeep) noexcept {
  // Nonzero mode is INCLUDED: a hit returns true and a miss false; EXCLUDED turns both around.
  const bool included = image.mode != 0;
  if (image.selector == kSelectAny) return included;
  if (image.selector == kSelectNone) return !included;

  // Everything a term can ask of the record, worked out once instead of once per slot.
  const std::uint32_t protocols = ProtocolMask(record.etherType, record.ipProtocol, upkeep);
  const bool ipv4 = record.etherType == kEtherIPv4;
  const bool hasPorts = record.ipProtocol == kIpTcp || record.ipProtocol == kIpUdp;
  // Direction 0 is incoming, so the remote end is the source. Ports stay in network order, as the
  // slots store them, so they compare without conversion.
  const bool incoming = record.direction == 0;
  const std::uint32_t remoteAddress = NetToHost32(incoming ? record.srcAddr : record.dstAddr);
  const std::uint16_t localPort = incoming ? record.dstPort : record.srcPort;
  const std::uint16_t remotePort = incoming ? record.srcPort : record.dstPort;
  // Bit c is set when directionCode c holds.
  const std::uint32_t directions = (1u << kDirectionBoth) |
                                   (incoming ? 1u << kDirectionIncoming : 0u) |
                                   (record.direction == 1 ? 1u << kDirectionOutgoing : 0u);

  // A count above 500 from a damaged image is read as 500, so the loop never leaves the slots.
  const std::uint32_t count = image.count < kMaxRules ? image.count : kMaxRules;
  for (std::uint32_t i = 0; i < count; ++i) {
    const CompiledRule& rule = image.rules[i];
    if (rule.hasProtocol) {
      const bool base = rule.protocol < 8 && ((protocols >> rule.protocol) & 1u) != 0;
      // Each present term skips the rule when its test equals its negation flag: a plain term must
      // hold and a negated one must fail.
      if (base == (rule.protocolNegated != 0)) continue;
    }
    if (rule.hasAddress) {
      bool base = false;
      // Comparing network-order bytes with memcmp orders the addresses numerically. With no
      // remote6 (an IPv4 record, or a header alone) base stays false, so a negated IPv6 term
      // holds.
      if (rule.addressIpv6 != 0) {
        if (remote6 != nullptr) {
          const Ipv6AddressRange& bounds = image.ipv6[i];
          base = std::memcmp(bounds.low, remote6, 16) <= 0 &&
                 std::memcmp(remote6, rule.addressIsRange ? bounds.high : bounds.low, 16) <= 0;
        }
      } else if (ipv4) {
        base = rule.addressIsRange
                   ? rule.address <= remoteAddress && remoteAddress <= rule.addressHigh
                   : remoteAddress == rule.address;
      }
      if (base == (rule.addressNegated != 0)) continue;
    }
    if (rule.hasLocalPort) {
      // Ports count only for TCP and UDP. On any other protocol a plain port term fails and a
      // negated one holds.
      const bool base = hasPorts && localPort == rule.localPort;
      if (base == (rule.localPortNegated != 0)) continue;
    }
    if (rule.hasRemotePort) {
      const bool base = hasPorts && remotePort == rule.remotePort;
      if (base == (rule.remotePortNegated != 0)) continue;
    }
    if (rule.hasDirection) {
      const bool base = rule.directionCode < 3 && ((directions >> rule.directionCode) & 1u) != 0;
      // directionNegated is not read; a code of 3 or more never holds.
      if (!base) continue;
    }
    return included;
  }
  return !included;
}

}  // namespace

// Upkeep only when the walk past the extension headers reaches ICMPv6 in an unfragmented packet or
// a first fragment, and at least the type byte is present.
bool IsIpv6LinkUpkeep(const CaptureRecord& record) noexcept {
  if (record.header.etherType != kEtherIPv6 || record.header.ipProtocol != kIpIcmpv6) return false;
  const std::span<const std::byte> frame = StoredFrame(record);
  if (frame.size() < kEthernetHeader) return false;
  const std::span<const std::byte> packet = frame.subspan(kEthernetHeader);
  const Ipv6Transport transport = WalkIpv6(packet);
  if (!transport.found || transport.protocol != kIpIcmpv6 || transport.laterFragment ||
      transport.offset >= packet.size())
    return false;
  const std::uint8_t type = std::to_integer<std::uint8_t>(packet[transport.offset]);
  return (type >= kIcmpv6UpkeepFirst && type <= kIcmpv6UpkeepLast) ||
         type == kIcmpv6ListenerReport2;
}

bool EvaluateRuleTable(const RuleTableImage& image, const CaptureRecordHeader& record) noexcept {
  return Evaluate(image, record, nullptr, false);
}

bool EvaluateRuleTable(const RuleTableImage& image, const CaptureRecord& record) noexcept {
  // Records that are not IPv6 need nothing from the frame.
  if (record.header.etherType != kEtherIPv6) return Evaluate(image, record.header, nullptr, false);
  const IpEnds ends = FrameAddresses(record);
  // If the frame does not yield IPv6 addresses, remote stays null and every IPv6 address term
  // fails.
  const std::uint8_t* remote =
      ends.family == 6 ? ends.Remote(record.header.direction != 0).data() : nullptr;
  return Evaluate(image, record.header, remote, IsIpv6LinkUpkeep(record));
}

void ResetToAny(RuleTableImage& image) noexcept {
  // Zeroes the slots and the IPv6 part too, so nothing of an earlier table survives.
  std::memset(&image, 0, sizeof image);
  image.selector = kSelectAny;
  image.mode = 1;
}

}  // namespace tw
