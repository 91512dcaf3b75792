/*
 * Holds a fixed list of Ether type, IP protocol and remote-port triples that make a new session
 * suspect. Membership is answered by a linear scan.
 */
#include "display/SuspectPortTable.h"

#include <array>

#include "core/CaptureRecord.h"

namespace tw {

namespace {

// Ports are in host order; the all-zero entry ends every scan.
constexpr std::array<SuspectPort, 15> kSuspectPorts{{
    {kEtherIPv4, kIpTcp, 20},
    {kEtherIPv4, kIpTcp, 21},
    {kEtherIPv4, kIpTcp, 23},
    {kEtherIPv4, kIpTcp, 25},
    {kEtherIPv4, kIpTcp, 69},
    {kEtherIPv4, kIpTcp, 80},
    {kEtherIPv4, kIpTcp, 115},
    {kEtherIPv4, kIpTcp, 445},
    {kEtherIPv4, kIpTcp, 1863},
    {kEtherIPv4, kIpTcp, 6667},
    {kEtherIPv4, kIpTcp, 7000},
    {kEtherIPv4, kIpTcp, 8080},
    {kEtherIPv4, kIpTcp, 8585},
    {kEtherIPv4, kIpTcp, 10324},
    {0, 0, 0},
}};

}  // namespace

std::span<const SuspectPort> SuspectPortTable() {
  return kSuspectPorts;
}

// IPv6 is mapped to IPv4 first, so the IPv4 entries cover both families.
bool IsSuspectPort(std::uint16_t etherType, std::uint8_t ipProtocol, std::uint16_t remotePort) {
  // A port is as suspect over IPv6 as over IPv4.
  if (etherType == kEtherIPv6) etherType = kEtherIPv4;
  for (const SuspectPort& e : kSuspectPorts) {
    // Stops at the all-zero terminator, so no entry after it could ever match.
    if (e.etherType == 0 && e.ipProtocol == 0 && e.port == 0) break;
    if (e.etherType == etherType && e.ipProtocol == ipProtocol && e.port == remotePort) return true;
  }
  return false;
}

}  // namespace tw
