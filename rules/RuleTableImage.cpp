#include "rules/RuleTableImage.h"

#include <cstring>

namespace tw {

namespace {

// Bit i is set when the record is of ProtocolIndex i.
std::uint32_t ProtocolMask(std::uint16_t etherType, std::uint8_t ipProtocol) {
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
    case kEtherArp:
      return 1u << 5;
    case kEtherRarp:
      return 1u << 6;
    default:
      return 1u << 7;
  }
}

}  // namespace

bool EvaluateRuleTable(const RuleTableImage& image, const CaptureRecordHeader& record) noexcept {
  const bool included = image.mode != 0;
  if (image.selector == kSelectAny) return included;
  if (image.selector == kSelectNone) return !included;

  // Everything a term can ask of the record, worked out once instead of once per slot.
  const std::uint32_t protocols = ProtocolMask(record.etherType, record.ipProtocol);
  const bool ipv4 = record.etherType == kEtherIPv4;
  const bool hasPorts = record.ipProtocol == kIpTcp || record.ipProtocol == kIpUdp;
  const bool incoming = record.direction == 0;
  const std::uint32_t remoteAddress = NetToHost32(incoming ? record.srcAddr : record.dstAddr);
  const std::uint16_t localPort = incoming ? record.dstPort : record.srcPort;
  const std::uint16_t remotePort = incoming ? record.srcPort : record.dstPort;
  // Bit c is set when directionCode c holds.
  const std::uint32_t directions = (1u << kDirectionBoth) |
                                   (incoming ? 1u << kDirectionIncoming : 0u) |
                                   (record.direction == 1 ? 1u << kDirectionOutgoing : 0u);

  const std::uint32_t count = image.count < kMaxRules ? image.count : kMaxRules;
  for (std::uint32_t i = 0; i < count; ++i) {
    const CompiledRule& rule = image.rules[i];
    if (rule.hasProtocol) {
      const bool base = rule.protocol < 8 && ((protocols >> rule.protocol) & 1u) != 0;
      if (base == (rule.protocolNegated != 0)) continue;
    }
    if (rule.hasAddress) {
      bool base = false;
      if (ipv4) {
        base = rule.addressIsRange
                   ? rule.address <= remoteAddress && remoteAddress <= rule.addressHigh
                   : remoteAddress == rule.address;
      }
      if (base == (rule.addressNegated != 0)) continue;
    }
    if (rule.hasLocalPort) {
      const bool base = hasPorts && localPort == rule.localPort;
      if (base == (rule.localPortNegated != 0)) continue;
    }
    if (rule.hasRemotePort) {
      const bool base = hasPorts && remotePort == rule.remotePort;
      if (base == (rule.remotePortNegated != 0)) continue;
    }
    if (rule.hasDirection) {
      const bool base = rule.directionCode < 3 && ((directions >> rule.directionCode) & 1u) != 0;
      if (!base) continue;
    }
    return included;
  }
  return !included;
}

void ResetToAny(RuleTableImage& image) noexcept {
  std::memset(&image, 0, sizeof image);
  image.selector = kSelectAny;
  image.mode = 1;
}

}  // namespace tw
