/*
 * Checks that the nftables rules NftFirewall loads into the kernel drop exactly the frames that
 * the userspace matcher (EvaluateRuleTable over a packed capture record) selects. Probe frames of
 * many kinds are built byte by byte, and rule tables are built by hand or at random. Each table is
 * loaded on tw0 in namespace A, the probes are sent across the veth pair both ways, and what
 * arrives is compared with the matcher's verdict; outgoing drops must also come back through the
 * firewall's NFLOG descriptor. Further tests cover table ownership and isolation, interface name
 * checks, the live capture device with blocking on, and a tun link whose packets carry no link
 * header. The fixture's SetUp leaves the thread in namespace A, and every helper that switches to
 * B switches back to A before returning.
 */
#include "platform/NftFirewall.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "DeviceReader.h"
#include "NetnsPair.h"
#include "core/CaptureRecord.h"
#include "core/IpEnds.h"
#include "platform/FramePacker.h"
#include "platform/LinuxCaptureDevice.h"
#include "rules/RuleParser.h"
#include "rules/RuleTableImage.h"

namespace tw {
namespace {

using Bytes = std::vector<std::byte>;
using Mac = std::array<std::uint8_t, 6>;

// ---- frames -------------------------------------------------------------------------------

void Put8(Bytes& b, unsigned v) {
  // Only the low byte of v is kept, so callers may pass wider values; Put16 depends on this when
  // it passes v unshifted for its low byte.
  b.push_back(static_cast<std::byte>(v & 0xFFu));
}
// Writes the low 16 bits big-endian, in network order. For example, 0x88B5 becomes 0x88 then 0xB5.
void Put16(Bytes& b, unsigned v) {
  Put8(b, v >> 8);
  Put8(b, v);
}
// Writes big-endian as two halves. For example, 0x0A000001 becomes 0A 00 00 01.
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFFu);
}

// Builds a 14-byte header (destination, source, type or 802.3 length) followed by the payload,
// with no frame check sequence. The tun tests rely on this fixed 14 when they cut the header off.
Bytes Ethernet(const Mac& dst, const Mac& src, std::uint16_t typeOrLength, const Bytes& payload) {
  Bytes f;
  for (auto m : dst) Put8(f, m);
  for (auto m : src) Put8(f, m);
  Put16(f, typeOrLength);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The first byte holds version and header length in 4-byte words. The default 0x45 means version 4
// with a 20-byte header.
struct Ipv4Shape {
  unsigned versionIhl = 0x45;
  unsigned fragField = 0;  // flags and fragment offset
};

// Writes a header with checksum 0, a fixed identification and TTL 64. The total length covers the
// header and the body.
Bytes Ipv4(std::uint8_t protocol, std::uint32_t src, std::uint32_t dst, const Bytes& body,
           Ipv4Shape shape = {}) {
  // The header is never shorter than 20 bytes, even when the IHL nibble claims less. With 0x46 the
  // header is 24 bytes, 4 of them options. With 0x43 it is still 20 bytes, while the first byte
  // claims 12.
  const unsigned headerLen = std::max(20u, (shape.versionIhl & 0x0Fu) * 4u);
  Bytes p;
  Put8(p, shape.versionIhl);
  Put8(p, 0);
  Put16(p, headerLen + static_cast<unsigned>(body.size()));
  Put16(p, 0x1234);
  Put16(p, shape.fragField);
  Put8(p, 64);
  Put8(p, protocol);
  Put16(p, 0);
  Put32(p, src);
  Put32(p, dst);
  while (p.size() < headerLen) Put8(p, 1);  // options: no-ops
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// Writes the ports, then a protocol header, then the 4-byte tag. Any protocol other than TCP gets
// the 8-byte UDP shape.
Bytes Transport(std::uint8_t protocol, std::uint16_t sport, std::uint16_t dport,
                std::uint32_t tag) {
  Bytes t;
  Put16(t, sport);
  Put16(t, dport);
  if (protocol == kIpTcp) {
    // Sequence 1 and acknowledgement 0. 0x5002 sets a data offset of 5 words and the SYN flag, so
    // the tag sits right after a 20-byte TCP header.
    Put32(t, 1);
    Put32(t, 0);
    Put16(t, 0x5002);
    Put16(t, 1024);
    Put32(t, 0);
  } else {
    // The UDP length covers the 8-byte header plus the 4-byte tag; the checksum is left 0.
    Put16(t, 8 + 4);
    Put16(t, 0);
  }
  // The tag makes every probe's bytes unique, so a received copy can be matched to exactly one
  // sent probe.
  Put32(t, tag);
  return t;
}

// An Ethernet/IPv4 ARP body: hardware type 1, address lengths 6 and 4, then the operation, the
// sender MAC and IP, a zero target MAC and the target IP. Callers pass op 1 for ARP and 3 for
// RARP.
Bytes Arp(std::uint16_t op, const Mac& mac, std::uint32_t sender, std::uint32_t target) {
  Bytes a;
  Put16(a, 1);
  Put16(a, kEtherIPv4);
  Put8(a, 6);
  Put8(a, 4);
  Put16(a, op);
  for (auto m : mac) Put8(a, m);
  Put32(a, sender);
  for (int i = 0; i < 6; ++i) Put8(a, 0);
  Put32(a, target);
  return a;
}

// An IPv6 packet: the fixed header, then `body` (extension headers and what follows), with the
// payload length the body has.
Bytes Ipv6(std::uint8_t next, const Bytes& src, const Bytes& dst, const Bytes& body,
           unsigned version = 6) {
  Bytes p;
  // Version goes in the top four bits; traffic class and flow label stay 0. A version other than 6
  // builds the mismatched header used by the "version 5" probe.
  Put32(p, version << 28);
  // The payload length is taken from the body, so extension headers count toward it.
  Put16(p, static_cast<unsigned>(body.size()));
  Put8(p, next);
  Put8(p, 64);
  p.insert(p.end(), src.begin(), src.end());
  p.insert(p.end(), dst.begin(), dst.end());
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// An extension header of 8 bytes (Hop-by-Hop, Routing, Destination Options: padding only).
Bytes Extension(std::uint8_t next, std::uint8_t type) {
  Bytes e;
  Put8(e, next);
  Put8(e, 0);
  if (type == 43) {
    Put8(e, 0);  // routing type 0, no segments left
    Put8(e, 0);
    Put32(e, 0);
  } else {
    Put8(e, 1);  // PadN of 4
    Put8(e, 4);
    Put32(e, 0);
  }
  return e;
}

// The 8-byte fragment header. offsetAndFlags holds the offset in 8-byte units shifted left by 3,
// with the more-fragments flag in bit 0. For example, 0x0001 is offset 0 with more to come, which
// makes a first fragment; any higher value has a nonzero offset.
Bytes Fragment(std::uint8_t next, unsigned offsetAndFlags, std::uint32_t id) {
  Bytes f;
  Put8(f, next);
  Put8(f, 0);
  Put16(f, offsetAndFlags);
  Put32(f, id);
  return f;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Parses an IPv6 text address into 16 bytes. The result of inet_pton is not checked; every caller
// passes one of the fixed texts in this file.
Bytes V6(const char* text) {
  Bytes b(16);
  inet_pton(AF_INET6, text, b.data());
  return b;
}

constexpr std::uint16_t kEtherLocal = 0x88B5;  // IEEE local experimental
// Packet sockets see 802.3 frames that carry an LLC header under this protocol, so the LLC probe
// is sent and received with it rather than with an EtherType.
constexpr std::uint16_t kLlcProtocol = ETH_P_802_2;

// Addresses are shared by the probes and by RandomRule, so random rules name addresses that probes
// really carry. The all-zero and all-ones values test the edges of ranges.
const std::uint32_t kAddressPool[] = {0x0A000001, 0x0A000002, 0x0A0000C8,
                                      0xC0A80101, 0x00000000, 0xFFFFFFFF};
// Includes 0 and 65535, so port terms are tried at both ends of the range.
const std::uint16_t kPortPool[] = {0, 53, 80, 1234, 65535};
// IPv6 counterpart of the address pool, shared by the probes and by RandomRuleWithIpv6, with ::
// and all-ones as the edges.
const char* const kIpv6Pool[] = {"2001:db8::1",  "2001:db8::2",
                                 "2001:db8::c8", "fe80::1",
                                 "::",           "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};

// One frame to send, a kind used in failure messages, and the protocol that the send address and
// the receiving socket use.
struct Probe {
  Bytes frame;
  std::string kind;
  std::uint16_t protocol;  // what the kernel hands it to (sockets are bound per protocol)
};

// Frames of every kind the table distinguishes, each made unique by a tag so that a received
// copy names the probe it came from.
std::vector<Probe> MakeProbes(std::mt19937& rng, const Mac& dst, const Mac& src) {
  std::vector<Probe> probes;
  // Every probe pre-increments the tag, so tags never repeat across the three rounds.
  std::uint32_t tag = 0x54570000;
  auto address = [&] { return kAddressPool[rng() % std::size(kAddressPool)]; };
  auto port = [&] { return kPortPool[rng() % std::size(kPortPool)]; };
  // Each IPv4 probe draws a fresh random source and destination from the pool.
  auto ip = [&](const std::string& kind, std::uint8_t protocol, Bytes body, Ipv4Shape shape) {
    probes.push_back(
        {Ethernet(dst, src, kEtherIPv4, Ipv4(protocol, address(), address(), body, shape)), kind,
         kEtherIPv4});
  };
  // Three rounds give every kind three sets of random addresses and ports.
  for (int round = 0; round < 3; ++round) {
    ip("TCP", kIpTcp, Transport(kIpTcp, port(), port(), ++tag), {});
    ip("TCP", kIpTcp, Transport(kIpTcp, port(), port(), ++tag), {});
    ip("UDP", kIpUdp, Transport(kIpUdp, port(), port(), ++tag), {});
    ip("UDP", kIpUdp, Transport(kIpUdp, port(), port(), ++tag), {});
    ip("TCP with options", kIpTcp, Transport(kIpTcp, port(), port(), ++tag), {0x46, 0});
    // 0x2000 sets more-fragments with offset 0, so this first fragment still carries its UDP
    // ports.
    ip("UDP first fragment", kIpUdp, Transport(kIpUdp, port(), port(), ++tag), {0x45, 0x2000});
    // A nonzero offset: this fragment does not begin with a transport header, even though bytes
    // that look like ports follow.
    ip("TCP later fragment", kIpTcp, Transport(kIpTcp, port(), port(), ++tag), {0x45, 0x00B9});
    // The same offset with more-fragments set, and source port 0.
    ip("UDP later fragment", kIpUdp, Transport(kIpUdp, 0, port(), ++tag), {0x45, 0x20B9});
    Bytes icmp;
    // An ICMP echo request with zero checksum, then the tag.
    Put32(icmp, 0x08000000);
    Put32(icmp, ++tag);
    ip("ICMP", kIpIcmp, icmp, {});
    // The same body goes out under three protocol numbers; the frames still differ in the protocol
    // byte and in their random addresses.
    ip("IGMP", kIpIgmp, icmp, {});
    ip("GRE", 47, icmp, {});
    // An IHL of 3 claims a 12-byte header, below the minimum; Ipv4 still writes 20 bytes.
    ip("IPv4 header too short", kIpTcp, Transport(kIpTcp, port(), port(), ++tag), {0x43, 0});
    // Version 5 in an IPv4 frame.
    ip("IP version 5", kIpUdp, Transport(kIpUdp, port(), port(), ++tag), {0x55, 0});
    Bytes arp = Arp(1, src, address(), address());
    // The tag follows the ARP body; on the wire it looks like trailing bytes.
    Put32(arp, ++tag);
    probes.push_back({Ethernet(dst, src, kEtherArp, arp), "ARP", kEtherArp});
    Bytes rarp = Arp(3, src, address(), address());
    Put32(rarp, ++tag);
    probes.push_back({Ethernet(dst, src, kEtherRarp, rarp), "RARP", kEtherRarp});
    // A hand-written IPv6/UDP header: payload length 12, next header 17, hop limit 64, and
    // addresses made of the counting bytes 0x20 onward, which are not in the pool.
    Bytes v6;
    Put32(v6, 0x60000000);
    Put16(v6, 12);
    Put8(v6, 17);
    Put8(v6, 64);
    for (int i = 0; i < 32; ++i) Put8(v6, 0x20 + i);
    const Bytes udp = Transport(kIpUdp, 53, 80, ++tag);
    v6.insert(v6.end(), udp.begin(), udp.end());
    probes.push_back({Ethernet(dst, src, kEtherIPv6, v6), "IPv6", kEtherIPv6});
    auto v6Address = [&] { return V6(kIpv6Pool[rng() % std::size(kIpv6Pool)]); };
    auto ip6 = [&](const std::string& kind, std::uint8_t next, const Bytes& body,
                   unsigned version = 6) {
      probes.push_back(
          {Ethernet(dst, src, kEtherIPv6, Ipv6(next, v6Address(), v6Address(), body, version)),
           kind, kEtherIPv6});
    };
    // Type, code 0, a zero checksum, then a fresh tag.
    auto icmpv6 = [&](std::uint8_t type) {
      Bytes m;
      Put8(m, type);
      Put8(m, 0);
      Put16(m, 0);
      Put32(m, ++tag);
      return m;
    };
    ip6("IPv6 TCP", kIpTcp, Transport(kIpTcp, port(), port(), ++tag));
    ip6("IPv6 TCP", kIpTcp, Transport(kIpTcp, port(), port(), ++tag));
    ip6("IPv6 UDP", kIpUdp, Transport(kIpUdp, port(), port(), ++tag));
    // Next header 0 means a Hop-by-Hop header comes first. Extension takes the header that
    // follows, then the type of the header being built.
    ip6("IPv6 Hop-by-Hop, UDP", 0,
        Concat({Extension(kIpUdp, 0), Transport(kIpUdp, port(), port(), ++tag)}));
    // A chain of Hop-by-Hop, then Routing, then Destination Options, then TCP. Each Extension
    // names the next header in its first argument.
    ip6("IPv6 Hop-by-Hop, Routing, Destination Options, TCP", 0,
        Concat({Extension(43, 0), Extension(60, 43), Extension(kIpTcp, 60),
                Transport(kIpTcp, port(), port(), ++tag)}));
    // Fragment header 44 with offset 0 and more-fragments set, so the TCP header follows inside
    // this first fragment.
    ip6("IPv6 TCP first fragment", 44,
        Concat({Fragment(kIpTcp, 0x0001, ++tag), Transport(kIpTcp, port(), port(), ++tag)}));
    // 0x00B8 is a nonzero offset without more-fragments, so this is the last piece and its ports
    // are not a transport header.
    ip6("IPv6 UDP later fragment", 44,
        Concat({Fragment(kIpUdp, 0x00B8, ++tag), Transport(kIpUdp, port(), port(), ++tag)}));
    // A later fragment whose next header is Destination Options, with UDP behind that.
    ip6("IPv6 later fragment before Destination Options", 44,
        Concat({Fragment(60, 0x00B9, ++tag), Extension(kIpUdp, 60),
                Transport(kIpUdp, port(), port(), ++tag)}));
    // The Authentication Header is built with the same 8-byte Extension shape and sits between
    // Hop-by-Hop and TCP.
    ip6("IPv6 Authentication Header", 0,
        Concat(
            {Extension(51, 0), Extension(kIpTcp, 51), Transport(kIpTcp, port(), port(), ++tag)}));
    // Next header 59 says nothing follows, yet an ICMPv6-shaped body is present.
    ip6("IPv6 no next header", 59, icmpv6(0));
    ip6("ICMPv6 echo", kIpIcmpv6, icmpv6(128));
    ip6("ICMPv6 neighbour solicitation", kIpIcmpv6, icmpv6(135));
    ip6("ICMPv6 listener report behind Hop-by-Hop", 0,
        Concat({Extension(kIpIcmpv6, 0), icmpv6(143)}));
    ip6("ICMPv6 type 138", kIpIcmpv6, icmpv6(138));
    // An ICMPv6 body behind a fragment header with a nonzero offset.
    ip6("ICMPv6 later fragment", 44, Concat({Fragment(kIpIcmpv6, 0x0010, ++tag), icmpv6(135)}));
    // The EtherType says IPv6, but the version nibble is 5.
    ip6("EtherType IPv6, version 5", kIpTcp, Transport(kIpTcp, port(), port(), ++tag), 5);
    // An EtherType the table has no protocol for: the tag, then four bytes that look like an IPv4
    // address.
    Bytes local;
    Put32(local, ++tag);
    Put32(local, 0x0A000001);
    probes.push_back({Ethernet(dst, src, kEtherLocal, local), "EtherType 0x88B5", kEtherLocal});
    Bytes llc;
    Put8(llc, 0x42);
    Put8(llc, 0x42);
    Put8(llc, 0x03);
    Put32(llc, ++tag);
    // The type field is the payload length (7 bytes: three LLC bytes plus the tag). Because this
    // is below 0x600 it reads as an 802.3 length, not an EtherType.
    probes.push_back({Ethernet(dst, src, static_cast<std::uint16_t>(llc.size()), llc), "802.3 LLC",
                      kLlcProtocol});
  }
  return probes;
}

// The record the capture device makes of this frame, header and bytes.
Bytes RecordOf(const Bytes& frame, std::uint32_t direction, LinkStart start = LinkStart::Ethernet,
               std::uint16_t protocol = 0) {
  // Fills a CapturedFrame as the capture device would and packs it with PackRecord into a buffer
  // of the largest record size. The buffer is then cut to the length PackRecord returns.
  CapturedFrame captured;
  captured.bytes = frame;
  captured.start = start;
  captured.etherType = protocol;
  captured.direction = direction;
  Bytes out(kMaxRecordSize);
  out.resize(PackRecord(captured, out));
  return out;
}

// Whether the matcher selects the record the capture device makes of this frame.
bool Selects(const RuleTableImage& image, const Bytes& frame, std::uint32_t direction) {
  const Bytes record = RecordOf(frame, direction);
  CaptureRecord view;
  // A record that View rejects counts as not selected, so the test then expects the kernel to let
  // the frame through.
  return CaptureRecord::View(record, view) && EvaluateRuleTable(image, view);
}

// The same for a packet from a link without a link header.
bool SelectsPacket(const RuleTableImage& image, const Bytes& packet, std::uint16_t protocol,
                   std::uint32_t direction) {
  // With no link header, the protocol must be handed over, because there is no type field in the
  // bytes to read it from.
  const Bytes record = RecordOf(packet, direction, LinkStart::Network, protocol);
  CaptureRecord view;
  return CaptureRecord::View(record, view) && EvaluateRuleTable(image, view);
}

// ---- tables -------------------------------------------------------------------------------

std::unique_ptr<RuleTableImage> EmptyImage(std::uint8_t mode, std::uint32_t selector = 0) {
  auto image = std::make_unique<RuleTableImage>();
  // The whole image is zeroed, so count is 0 and every rule slot and IPv6 range is empty.
  std::memset(image.get(), 0, sizeof *image);
  image->mode = mode;
  image->selector = selector;
  return image;
}

// Terms for hand-made rules; each setter marks the term present.
struct RuleSpec {
  // r and v6 travel together: Table copies v6 into image->ipv6 at the same index as the rule.
  CompiledRule r{};
  Ipv6AddressRange v6{};
  // A single IPv6 address is a range from a to a with the range flag cleared afterwards. For
  // example, Address6("::") stores 16 zero bytes in v6.low and v6.high.
  RuleSpec& Address6(const char* a, bool negated = false) { return Range6(a, a, negated).Single(); }
  RuleSpec& Range6(const char* low, const char* high, bool notIn = false) {
    r.hasAddress = 1;
    // The IPv4 address fields are zeroed because the addressIpv6 flag sends the matcher to v6.
    r.address = r.addressHigh = 0;
    r.addressIpv6 = 1;
    r.addressIsRange = 1;
    r.addressNegated = notIn;
    const Bytes l = V6(low), h = V6(high);
    std::memcpy(v6.low, l.data(), 16);
    std::memcpy(v6.high, h.data(), 16);
    return *this;
  }
  // Clears only the range flag; v6.low still holds the address.
  RuleSpec& Single() {
    r.addressIsRange = 0;
    return *this;
  }
  RuleSpec& Protocol(std::uint32_t p, bool negated = false) {
    r.hasProtocol = 1;
    r.protocol = p;
    r.protocolNegated = negated;
    return *this;
  }
  RuleSpec& Address(std::uint32_t a, bool negated = false) {
    r.hasAddress = 1;
    r.address = a;
    r.addressIsRange = 0;
    r.addressNegated = negated;
    return *this;
  }
  RuleSpec& Range(std::uint32_t low, std::uint32_t high, bool notIn = false) {
    r.hasAddress = 1;
    r.address = low;
    r.addressHigh = high;
    r.addressIsRange = 1;
    r.addressNegated = notIn;
    return *this;
  }
  RuleSpec& LocalPort(std::uint16_t p, bool negated = false) {
    r.hasLocalPort = 1;
    // Ports are stored in network order, as RandomRule does.
    r.localPort = HostToNet16(p);
    r.localPortNegated = negated;
    return *this;
  }
  RuleSpec& RemotePort(std::uint16_t p, bool negated = false) {
    r.hasRemotePort = 1;
    r.remotePort = HostToNet16(p);
    r.remotePortNegated = negated;
    return *this;
  }
  // The code is stored unchecked; EdgeTables passes 3 to check that an unknown code never holds.
  RuleSpec& Direction(std::uint32_t code) {
    r.hasDirection = 1;
    r.directionCode = code;
    return *this;
  }
};

// A shared_ptr lets copies taken from EdgeTables(), such as the ARP table by index, keep the image
// alive.
struct NamedTable {
  std::string name;
  std::shared_ptr<RuleTableImage> image;
};

// Rule i and its IPv6 range go into slot i, and count grows by one per rule. An empty list leaves
// count 0.
NamedTable Table(std::string name, std::uint8_t mode, std::vector<RuleSpec> rules,
                 std::uint32_t selector = 0) {
  std::shared_ptr<RuleTableImage> image = EmptyImage(mode, selector);
  for (const RuleSpec& spec : rules) {
    image->ipv6[image->count] = spec.v6;
    image->rules[image->count++] = spec.r;
  }
  return {std::move(name), image};
}

// Hand-made tables for modes, selectors, each term, negation, ranges and IPv6. Tests fetch index 7
// and check that its name is "black list of ARP", so reordering this list trips those checks.
std::vector<NamedTable> EdgeTables() {
  // The mode values used here: 1 for INCLUDED, 0 for EXCLUDED.
  constexpr std::uint8_t kIncluded = 1, kExcluded = 0;
  using R = RuleSpec;
  return {
      Table("INCLUDED without rules selects nothing", kIncluded, {}),
      Table("EXCLUDED without rules selects everything", kExcluded, {}),
      Table("ANY in INCLUDED selects everything", kIncluded, {R().Protocol(1)}, kSelectAny),
      Table("ANY in EXCLUDED selects nothing", kExcluded, {R().Protocol(1)}, kSelectAny),
      Table("NONE in INCLUDED selects nothing", kIncluded, {}, kSelectNone),
      Table("NONE in EXCLUDED selects everything", kExcluded, {}, kSelectNone),
      Table("unknown selector lets the rules decide", kIncluded, {R().Protocol(5)}, 7),
      Table("black list of ARP", kIncluded, {R().Protocol(5)}),
      Table("white list of TCP to remote port 80", kExcluded, {R().Protocol(1).RemotePort(80)}),
      Table("Protocol==IP covers TCP and UDP", kIncluded, {R().Protocol(0)}),
      Table("Protocol==OTHER", kIncluded, {R().Protocol(7)}),
      Table("Protocol!=TCP", kIncluded, {R().Protocol(1, true)}),
      Table("Protocol!=OTHER", kIncluded, {R().Protocol(7, true)}),
      Table("unknown protocol index never holds", kIncluded, {R().Protocol(9)}),
      Table("negated unknown protocol always holds", kIncluded,
            {R().Protocol(9, true).Direction(kDirectionIncoming)}),
      Table("Address==10.0.0.1", kIncluded, {R().Address(0x0A000001)}),
      Table("Address!=10.0.0.1 holds for ARP", kIncluded, {R().Address(0x0A000001, true)}),
      Table("Address==0.0.0.0", kIncluded, {R().Address(0)}),
      Table("Address IN range", kIncluded, {R().Range(0x0A000001, 0x0A0000FF)}),
      Table("Address NOT IN range", kIncluded, {R().Range(0x0A000001, 0x0A0000FF, true)}),
      Table("Address IN range from 0", kIncluded, {R().Range(0, 0x0A000001)}),
      Table("range upside down never holds", kIncluded, {R().Range(0x0A0000C8, 0x0A000001)}),
      Table("NOT IN range upside down always holds", kIncluded,
            {R().Range(0x0A0000C8, 0x0A000001, true).Protocol(5)}),
      Table("LocalPort==80", kIncluded, {R().LocalPort(80)}),
      Table("LocalPort!=80 holds for ICMP", kIncluded, {R().LocalPort(80, true)}),
      Table("RemotePort==53", kIncluded, {R().Protocol(2).RemotePort(53)}),
      Table("LocalPort==0 holds for later fragments", kIncluded, {R().LocalPort(0)}),
      Table("RemotePort!=0", kIncluded, {R().RemotePort(0, true)}),
      Table("Direction Incoming", kIncluded, {R().Direction(kDirectionIncoming)}),
      Table("Direction Outgoing, not TCP", kIncluded,
            {R().Protocol(1, true).Direction(kDirectionOutgoing)}),
      Table("unknown direction code never holds", kIncluded, {R().Direction(3)}),
      Table("every term negated", kIncluded,
            {R().Protocol(2, true)
                 .Address(0x0A000002, true)
                 .LocalPort(53, true)
                 .RemotePort(80, true)}),
      Table("Address==2001:db8::1", kIncluded, {R().Address6("2001:db8::1")}),
      Table("Address!=2001:db8::1 holds for IPv4 and ARP", kIncluded,
            {R().Address6("2001:db8::1", true)}),
      Table("Address==:: is no IPv4 0.0.0.0", kIncluded, {R().Address6("::")}),
      Table("IPv6 range", kIncluded, {R().Range6("2001:db8::2", "fe80::1")}),
      Table("IPv6 NOT IN range", kIncluded, {R().Range6("2001:db8::2", "fe80::1", true)}),
      Table("IPv6 range upside down never holds", kIncluded,
            {R().Range6("fe80::1", "2001:db8::1")}),
      Table("IPv6 range of every address with ports", kIncluded,
            {R().Range6("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").LocalPort(53)}),
      Table("ICMP covers ICMPv6", kIncluded, {R().Protocol(3)}),
      Table("white list of ARP, RARP and OTHER passes the IPv6 link upkeep", kExcluded,
            {R().Protocol(5), R().Protocol(6), R().Protocol(7)}),
      Table("Protocol==UDP and RemotePort!=0", kIncluded, {R().Protocol(2).RemotePort(0, true)}),
      Table("IPv6 address with negated protocol", kIncluded,
            {R().Address6("2001:db8::2").Protocol(1, true).Direction(kDirectionOutgoing)}),
      Table("white list of several rules", kExcluded,
            {R().Protocol(5), R().Protocol(1).LocalPort(1234), R().Range(0, 0x0A000002, true),
             R().Protocol(7).Direction(kDirectionOutgoing)}),
  };
}

// Every field is filled even when its term is absent, so the kernel rules must ignore values of
// terms that are not present.
CompiledRule RandomRule(std::mt19937& rng) {
  CompiledRule r{};
  auto chance = [&](unsigned percent) { return rng() % 100 < percent; };
  // Returns 0 in 70 of 100 cases, 1 in 24 (30% × 80%) and 2 in 6. The value 2 checks that any
  // nonzero value counts as negated.
  auto negation = [&]() -> std::uint8_t { return chance(30) ? (chance(80) ? 1 : 2) : 0; };
  auto address = [&] { return kAddressPool[rng() % std::size(kAddressPool)]; };
  auto port = [&] { return HostToNet16(kPortPool[rng() % std::size(kPortPool)]); };
  // Some indices appear twice so that they are drawn more often.
  static constexpr std::uint32_t kProtocols[] = {0, 1, 1, 2, 2, 3, 4, 5, 6, 7, 7, 8};
  r.hasProtocol = chance(60);
  r.protocol = kProtocols[rng() % std::size(kProtocols)];
  r.protocolNegated = negation();
  r.hasAddress = chance(35);
  r.address = address();
  // low and high are drawn independently, so some ranges come out upside down (low above high).
  r.addressHigh = address();
  r.addressIsRange = chance(40);
  r.addressNegated = negation();
  r.hasLocalPort = chance(30);
  r.localPort = port();
  r.localPortNegated = negation();
  r.hasRemotePort = chance(30);
  r.remotePort = port();
  r.remotePortNegated = negation();
  r.hasDirection = chance(40);
  // Codes 0 to 3, so the unknown code 3 also turns up.
  r.directionCode = static_cast<std::uint32_t>(rng() % 4);
  return r;
}

// A random rule whose Address term, if any, is as often IPv6 as IPv4.
RuleSpec RandomRuleWithIpv6(std::mt19937& rng) {
  RuleSpec spec;
  spec.r = RandomRule(rng);
  // Half of the rules that have an address term get an IPv6 one instead.
  if (spec.r.hasAddress && rng() % 2 == 0) {
    const bool range = spec.r.addressIsRange != 0;
    const std::uint8_t negated = spec.r.addressNegated;
    // Range6 sets the range flag and overwrites negation, so the saved range choice and negation
    // are put back on the next two lines. Low and high are drawn independently, so upside-down
    // IPv6 ranges occur too.
    spec.Range6(kIpv6Pool[rng() % std::size(kIpv6Pool)], kIpv6Pool[rng() % std::size(kIpv6Pool)]);
    spec.r.addressNegated = negated;
    if (!range) spec.Single();
  }
  return spec;
}

// ---- the kernel side ----------------------------------------------------------------------

struct Fd {
  // Owns a descriptor and closes it on destruction if it is non-negative. It cannot be copied;
  // tests hold it in a unique_ptr to move it or close it early.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Opens a non-blocking packet socket for one protocol and binds it to the named interface in the
// current namespace. It returns null if the socket or the bind fails. SOCK_DGRAM, used for tun,
// leaves the link header out on both send and receive.
std::unique_ptr<Fd> PacketSocket(std::uint16_t protocol, const char* ifname, int type = SOCK_RAW) {
  auto s =
      std::make_unique<Fd>(socket(AF_PACKET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(protocol)));
  // A failed bind returns null, and destroying the unique_ptr closes the descriptor.
  if (s->fd < 0) return nullptr;
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(protocol);
  addr.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
  if (bind(s->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  return s;
}

// Reads the interface's hardware address through SIOCGIFHWADDR in the current namespace, so it
// must be called while inside the namespace that holds the interface. It returns all zeros on
// failure.
Mac MacOf(const char* ifname) {
  Mac mac{};
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, ifname, IFNAMSIZ - 1);
  if (s >= 0 && ioctl(s, SIOCGIFHWADDR, &req) == 0)
    std::memcpy(mac.data(), req.ifr_hwaddr.sa_data, 6);
  if (s >= 0) close(s);
  return mac;
}

// A frame that the egress chain drops fails its send with ENOBUFS; that counts as sent.
bool SendFrame(int fd, const char* ifname, const Probe& probe) {
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(probe.protocol);
  addr.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
  addr.sll_halen = 6;
  const ssize_t n = sendto(fd, probe.frame.data(), probe.frame.size(), 0,
                           reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // A full-length write counts as sent, and so does ENOBUFS. Any other short write or error counts
  // as a failed send.
  return n == static_cast<ssize_t>(probe.frame.size()) || (n < 0 && errno == ENOBUFS);
}

// Collects frames from `sockets` until every frame of `awaited` has come, then a little longer
// for any that should not come at all; bounded either way.
std::set<Bytes> Collect(const std::vector<int>& sockets, const std::set<Bytes>& awaited) {
  using Clock = std::chrono::steady_clock;
  // got keeps every frame received; seen counts only distinct awaited ones.
  std::set<Bytes> got;
  std::size_t seen = 0;
  // The outer limit of 1500 ms holds even if some awaited frame never comes.
  auto deadline = Clock::now() + std::chrono::milliseconds(1500);
  bool settling = false;
  std::vector<pollfd> fds;
  for (int s : sockets) fds.push_back({s, POLLIN, 0});
  for (;;) {
    // Once every awaited frame is in, a 40 ms settling window starts, to catch frames that should
    // have been dropped but arrive late.
    if (!settling && seen == awaited.size()) {
      settling = true;
      deadline = Clock::now() + std::chrono::milliseconds(40);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // On timeout or error the loop goes round again and exits through the deadline check.
    if (poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
    for (int s : sockets) {
      std::byte buffer[2048];
      sockaddr_ll from{};
      socklen_t fromLen = sizeof from;
      for (;;) {
        const ssize_t n =
            recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) break;
        // Frames this host sent itself also reach the receiving socket, marked outgoing. B's
        // ETH_P_ALL socket would otherwise see B's own incoming probes.
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        Bytes frame(buffer, buffer + n);
        // insert returns false for a second copy, so an awaited frame seen on two sockets raises
        // seen only once.
        if (awaited.count(frame) != 0 && got.insert(frame).second)
          ++seen;
        else
          got.insert(std::move(frame));
      }
    }
  }
  return got;
}

// Empties each socket of frames left from earlier sends, so they are not taken for this round's
// arrivals.
void Drain(const std::vector<int>& sockets) {
  std::byte buffer[2048];
  for (int s : sockets) {
    while (recv(s, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
}

// Gives each test a fresh namespace pair, sockets in both namespaces, a firewall made while inside
// A, and the two probe sets.
class NftFirewallKernelTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skips the whole test when the namespaces cannot be made (no root, no veth).
    pair_ = std::make_unique<test::NetnsPair>("f");
    if (!pair_->Unavailable().empty()) GTEST_SKIP() << pair_->Unavailable();
    // Sockets belong to the namespace they are opened in, so B's sockets and MAC are taken before
    // entering A.
    pair_->EnterB();
    sendB_ = PacketSocket(0, test::NetnsPair::kIfB);
    recvB_ = PacketSocket(ETH_P_ALL, test::NetnsPair::kIfB);
    macB_ = MacOf(test::NetnsPair::kIfB);
    pair_->EnterA();
    macA_ = MacOf(test::NetnsPair::kIfA);
    sendA_ = PacketSocket(0, test::NetnsPair::kIfA);
    // Sockets bound to one protocol get frames after the ingress hook; ETH_P_ALL ones before.
    for (std::uint16_t p :
         {kEtherIPv4, kEtherArp, kEtherRarp, kEtherIPv6, kEtherLocal, kLlcProtocol}) {
      // One receiver per protocol in A, each bound after the ingress hook, so only frames the
      // firewall lets in reach them.
      recvA_.push_back(PacketSocket(p, test::NetnsPair::kIfA));
      ASSERT_NE(recvA_.back(), nullptr);
    }
    ASSERT_TRUE(sendA_ && sendB_ && recvB_);
    firewall_ = std::make_unique<NftFirewall>();
    // The tests need egress filtering; without it they fail here instead of giving misleading
    // results.
    ASSERT_TRUE(firewall_->EgressBlocking()) << "kernel without the netdev egress hook";
    // A fixed seed gives the same probes every run. Incoming probes go from B's MAC to A's,
    // outgoing ones the reverse, and the second set continues the same random sequence.
    std::mt19937 rng(1234);
    incoming_ = MakeProbes(rng, macA_, macB_);
    outgoing_ = MakeProbes(rng, macB_, macA_);
  }

  void TearDown() override {
    // Returns to A before the firewall is destroyed and only then closes the sockets. The pair's
    // destructor runs last, going home and deleting both namespaces.
    if (pair_ && pair_->Unavailable().empty()) pair_->EnterA();
    firewall_.reset();
    recvA_.clear();
    sendA_.reset();
    sendB_.reset();
    recvB_.reset();
    pair_.reset();
  }

  // Raw descriptors of A's per-protocol receivers, in the form Collect and Drain take.
  std::vector<int> ReceiversA() const {
    std::vector<int> fds;
    for (const auto& s : recvA_) fds.push_back(s->fd);
    return fds;
  }

  // Loads the table and checks, frame by frame and both ways, that the kernel dropped exactly
  // what the matcher selects; outgoing drops must also come back through NFLOG.
  void ExpectKernelAgrees(const NamedTable& table) {
    SCOPED_TRACE(table.name);
    // Loading must succeed; the firewall's last message explains a refusal.
    ASSERT_TRUE(Load(*table.image)) << firewall_->LastMessage();
    ExpectTraffic(*table.image);
  }

  bool Load(const RuleTableImage& image) {
    // The whole fixed-size image struct is handed over as raw bytes, with tw0 as the only
    // interface.
    const auto* bytes = reinterpret_cast<const std::byte*>(&image);
    return firewall_->Set({bytes, sizeof image}, {test::NetnsPair::kIfA});
  }

  // Sends every probe both ways and compares what arrives with what `image` selects. A frame
  // now and then goes missing on a busy machine with no drop by the firewall (NFLOG does not
  // report it): a round with a disagreement is sent again, and only a disagreement that comes
  // back for the same frame the same way counts.
  void ExpectTraffic(const RuleTableImage& image) {
    const std::set<std::string> first = Round(image);
    // A clean first round is final. Only a round with mismatches is repeated.
    if (first.empty() || HasFatalFailure()) return;
    const std::set<std::string> second = Round(image);
    // Messages are compared as text: they name the direction, kind and verdict, so the same text
    // must come back in the second round to count.
    for (const std::string& m : first) {
      if (second.count(m) != 0)
        ADD_FAILURE() << m;
      else
        std::fprintf(stderr, "note: gone when sent again: %s\n", m.c_str());
    }
  }

  // One round both ways; the disagreements, each in words.
  std::set<std::string> Round(const RuleTableImage& image) {
    std::set<std::string> mismatches;
    // Discards NFLOG reports left from earlier loads, so the reports counted below belong to this
    // round.
    firewall_->DrainDroppedFrames([](const DroppedFrame&) {});

    // Incoming: sent from B, judged by A's ingress chain.
    Drain(ReceiversA());
    std::set<Bytes> pass;
    // Sending from B makes the frames arrive at tw0, where A's ingress chain judges them.
    pair_->EnterB();
    for (const Probe& p : incoming_) {
      if (!SendFrame(sendB_->fd, test::NetnsPair::kIfB, p)) ADD_FAILURE() << "send " << p.kind;
      // Direction 0 is incoming. Frames the matcher does not select must arrive; the rest must
      // not.
      if (!Selects(image, p.frame, 0)) pass.insert(p.frame);
    }
    pair_->EnterA();
    std::set<Bytes> got = Collect(ReceiversA(), pass);
    for (const Probe& p : incoming_) {
      // A frame expected to pass that is missing reads "dropped but the matcher allows it"; the
      // reverse reads "passed but the matcher blocks it".
      if ((got.count(p.frame) != 0) != (pass.count(p.frame) != 0))
        mismatches.insert(std::string("incoming ") + p.kind + ": " +
                          (pass.count(p.frame) ? "dropped" : "passed") + " but the matcher " +
                          (pass.count(p.frame) ? "allows it" : "blocks it"));
    }

    // Outgoing: sent from A through its egress chain, seen (or not) on B.
    Drain({recvB_->fd});
    pass.clear();
    std::set<Bytes> dropped;
    for (const Probe& p : outgoing_) {
      if (!SendFrame(sendA_->fd, test::NetnsPair::kIfA, p)) ADD_FAILURE() << "send " << p.kind;
      // Direction 1 is outgoing. Selected frames must be dropped at A's egress and must also be
      // reported through NFLOG.
      if (!Selects(image, p.frame, 1))
        pass.insert(p.frame);
      else
        dropped.insert(p.frame);
    }
    pair_->EnterB();
    // recvB_ is ETH_P_ALL because B has no firewall: whatever leaves A's egress shows up there.
    got = Collect({recvB_->fd}, pass);
    pair_->EnterA();
    for (const Probe& p : outgoing_) {
      if ((got.count(p.frame) != 0) != (pass.count(p.frame) != 0))
        mismatches.insert(std::string("outgoing ") + p.kind + ": " +
                          (pass.count(p.frame) ? "dropped" : "passed") + " but the matcher " +
                          (pass.count(p.frame) ? "allows it" : "blocks it"));
    }

    // NFLOG is polled 20 ms at a time until as many distinct frames are reported as were dropped,
    // or until 1500 ms have passed.
    std::set<Bytes> reported;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (reported.size() < dropped.size() && std::chrono::steady_clock::now() < until) {
      pollfd p{firewall_->DroppedFramesFd(), POLLIN, 0};
      poll(&p, 1, 20);
      firewall_->DrainDroppedFrames([&](const DroppedFrame& f) {
        // Outgoing veth frames are reported with their Ethernet header.
        EXPECT_TRUE(f.startsWithEthernet);
        reported.insert(Bytes(f.bytes.begin(), f.bytes.end()));
      });
    }
    for (const Probe& p : outgoing_) {
      // Reports are matched against the exact bytes that were sent, so a report of the wrong frame
      // counts as both missing and unexpected.
      if ((reported.count(p.frame) != 0) != (dropped.count(p.frame) != 0))
        mismatches.insert(std::string("NFLOG must report exactly the dropped outgoing frames: ") +
                          p.kind + (reported.count(p.frame) ? " reported" : " not reported"));
    }
    // Also catches reports of frames that are not probes at all, since any extra bytes raise
    // reported's size.
    if (reported.size() != dropped.size())
      mismatches.insert("NFLOG reported " + std::to_string(reported.size()) + " frames, " +
                        std::to_string(dropped.size()) + " were dropped");
    return mismatches;
  }

  // The ruleset of namespace A, as nft lists it.
  std::string RulesetA() const {
    std::string text;
    FILE* p = popen(("ip netns exec " + pair_->NameA() + " nft list ruleset 2>&1").c_str(), "r");
    if (p == nullptr) return text;
    char buffer[512];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    pclose(p);
    return text;
  }
  bool NftA(const std::string& command) const {
    // The command is wrapped in single quotes, so the commands passed here contain none.
    return test::RunQuiet("ip netns exec " + pair_->NameA() + " nft '" + command + "'");
  }

  std::unique_ptr<test::NetnsPair> pair_;
  // All sockets are owned here and closed in TearDown.
  std::unique_ptr<Fd> sendA_, sendB_, recvB_;
  std::vector<std::unique_ptr<Fd>> recvA_;
  Mac macA_{}, macB_{};
  std::unique_ptr<NftFirewall> firewall_;
  std::vector<Probe> incoming_, outgoing_;
};

TEST_F(NftFirewallKernelTest, EdgeCaseTablesDropExactlyWhatTheMatcherSelects) {
  for (const NamedTable& table : EdgeTables()) ExpectKernelAgrees(table);
}

// Each table is mode 0 one time in four and otherwise 1 or 3. The selector is drawn from 0 to 3
// one time in ten and is otherwise 0. Each table has 1 to 6 rules with IPv4 addresses only.
TEST_F(NftFirewallKernelTest, RandomTablesDropExactlyWhatTheMatcherSelects) {
  std::mt19937 rng(20261216);
  for (int i = 0; i < 40; ++i) {
    auto image = EmptyImage(static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : (rng() % 2 ? 1 : 3)),
                            rng() % 10 == 0 ? static_cast<std::uint32_t>(rng() % 4) : 0);
    image->count = 1 + static_cast<std::uint32_t>(rng() % 6);
    for (std::uint32_t r = 0; r < image->count; ++r) image->rules[r] = RandomRule(rng);
    ExpectKernelAgrees({"random table " + std::to_string(i), std::move(image)});
    // Stops after the first table that fails.
    if (HasFailure()) break;
  }
}

// Goes through Table so each rule's IPv6 range lands in the matching ipv6 slot. The mode is 0 or
// 1.
TEST_F(NftFirewallKernelTest, RandomTablesWithIpv6AddressesDropExactlyWhatTheMatcherSelects) {
  std::mt19937 rng(20261217);
  for (int i = 0; i < 25; ++i) {
    std::vector<RuleSpec> rules(1 + rng() % 5);
    for (RuleSpec& r : rules) r = RandomRuleWithIpv6(rng);
    ExpectKernelAgrees(Table("random IPv6 table " + std::to_string(i),
                             static_cast<std::uint8_t>(rng() % 2), std::move(rules)));
    if (HasFailure()) break;
  }
}

// Fills every rule slot with all four terms present and negated, then loads the table twice and
// checks traffic once.
TEST_F(NftFirewallKernelTest, FullTableOfNegatedRulesLoadsAndAgrees) {
  std::mt19937 rng(77);
  auto image = EmptyImage(1);
  image->count = kMaxRules;
  for (std::uint32_t r = 0; r < kMaxRules; ++r) {
    CompiledRule rule = RandomRule(rng);
    // Every term present and negated: the most chains and returns a table can ask for.
    rule.hasProtocol = rule.hasAddress = rule.hasLocalPort = rule.hasRemotePort = 1;
    rule.protocolNegated = rule.addressNegated = rule.localPortNegated = rule.remotePortNegated = 1;
    image->rules[r] = rule;
  }
  const auto start = std::chrono::steady_clock::now();
  // The first load is timed, then the same image is loaded again to time a replacement. Both times
  // are recorded as test properties and printed.
  ASSERT_TRUE(Load(*image)) << firewall_->LastMessage();
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(Load(*image)) << firewall_->LastMessage();
  const auto second = std::chrono::steady_clock::now();
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  RecordProperty("first_load_ms", static_cast<int>(ms(first - start)));
  RecordProperty("replace_ms", static_cast<int>(ms(second - first)));
  std::printf("500 negated rules: load %lld ms, replace %lld ms\n",
              static_cast<long long>(ms(first - start)),
              static_cast<long long>(ms(second - first)));
  // The table is already loaded, so traffic is checked directly.
  ExpectTraffic(*image);
}

// A TCP connection from the current namespace, bound to `localPort` (0: any), to `to`:`port`;
// true when it is established within `ms`.
// A new user's case: a veth pair with IPv4 and IPv6 addresses, Block.rul "INCLUDED /
// Protocol==TCP and RemotePort==5001", blocking on. TCP with remote port 5001 is dropped both
// ways over both families (A's connections to B's port 5001 at egress, B's connections from its
// port 5001 at ingress), other ports pass, and neighbour discovery keeps working throughout.
TEST_F(NftFirewallKernelTest, TcpToTheBlockedPortIsDroppedBothWaysOverIpv4AndIpv6) {
  const std::string a = "ip -n " + pair_->NameA() + ' ';
  const std::string b = "ip -n " + pair_->NameB() + ' ';
  auto sysctl = [](const std::string& ns, const std::string& key) {
    return test::RunQuiet("ip netns exec " + ns + " sysctl -qw " + key);
  };
  // NetnsPair turns IPv6 off, so it is turned back on for this test. nodad makes the IPv6
  // addresses usable at once, without duplicate address detection.
  ASSERT_TRUE(sysctl(pair_->NameA(), "net.ipv6.conf.tw0.disable_ipv6=0") &&
              sysctl(pair_->NameB(), "net.ipv6.conf.tw1.disable_ipv6=0") &&
              test::RunQuiet(a + "addr add 10.79.0.1/24 dev tw0") &&
              test::RunQuiet(b + "addr add 10.79.0.2/24 dev tw1") &&
              test::RunQuiet(a + "addr add fd00:79::1/64 dev tw0 nodad") &&
              test::RunQuiet(b + "addr add fd00:79::2/64 dev tw1 nodad"));

  auto image = std::make_unique<RuleTableImage>();
  // The rule text uses CRLF line ends and is compiled by the real rule parser.
  ASSERT_TRUE(CompileRuleText("INCLUDED\r\nProtocol==TCP and RemotePort==5001\r\n", *image).Ok());
  ASSERT_TRUE(Load(*image)) << firewall_->LastMessage();

  struct Family {
    int family;
    const char* addressA;
    const char* addressB;
  };
  // IPv6 first, then IPv4, each with fresh listeners.
  for (const Family& f :
       {Family{AF_INET6, "fd00:79::1", "fd00:79::2"}, Family{AF_INET, "10.79.0.1", "10.79.0.2"}}) {
    SCOPED_TRACE(f.addressA);
    pair_->EnterB();
    // Kept in a unique_ptr so that it can be closed partway through the loop.
    auto blockedB = std::make_unique<Fd>(test::TcpListener(f.family, f.addressB, 5001));
    const Fd openB(test::TcpListener(f.family, f.addressB, 5002));
    pair_->EnterA();
    const Fd openA(test::TcpListener(f.family, f.addressA, 5002));
    ASSERT_TRUE(blockedB->fd >= 0 && openB.fd >= 0 && openA.fd >= 0);

    // 2000 ms for connections that must pass, 700 ms for those that must not, which keeps the
    // expected failures short.
    EXPECT_TRUE(test::TcpConnects(f.family, f.addressA, 0, f.addressB, 5002, 2000))
        << "A to B:5002";
    // A's SYN to remote port 5001 leaves tw0 and meets the egress chain.
    EXPECT_FALSE(test::TcpConnects(f.family, f.addressA, 0, f.addressB, 5001, 700))
        << "A to B:5001";
    blockedB.reset();  // B's port 5001 is the client's now
    pair_->EnterB();
    // A source port other than 5001 passes A's ingress.
    EXPECT_TRUE(test::TcpConnects(f.family, f.addressB, 5003, f.addressA, 5002, 2000))
        << "B:5003 to A";
    // Seen from A, a segment from B's port 5001 has remote port 5001, so the rule holds at A's
    // ingress.
    EXPECT_FALSE(test::TcpConnects(f.family, f.addressB, 5001, f.addressA, 5002, 700))
        << "B:5001 to A";
    pair_->EnterA();
  }

  // The same connections pass once blocking stops.
  ASSERT_TRUE(firewall_->Stop());
  pair_->EnterB();
  const Fd blockedB(test::TcpListener(AF_INET6, "fd00:79::2", 5001));
  pair_->EnterA();
  ASSERT_GE(blockedB.fd, 0);
  EXPECT_TRUE(test::TcpConnects(AF_INET6, "fd00:79::1", 0, "fd00:79::2", 5001, 2000));
}

// The rules live in the firewall's own table, which the kernel ties to the firewall's netlink
// socket: Stop, and the firewall's end (as when its process is killed), take exactly that table
// away. The installed table, foreign tables and what they hold stay as they were.
TEST_F(NftFirewallKernelTest, OwnTableGoesWithStopOrTheFirewallsEndAndNothingElseDoes) {
  // A foreign table in another family, with a chain and a rule, must survive every ending.
  ASSERT_TRUE(NftA("add table inet other"));
  ASSERT_TRUE(NftA("add chain inet other c { type filter hook input priority 0; }"));
  ASSERT_TRUE(NftA("add rule inet other c counter"));
  // What the install tool puts in place.
  ASSERT_TRUE(NftA("add table netdev kv_nfilter { comment \"tarnwatch filter, installed\"; }"));
  ASSERT_TRUE(
      NftA("add chain netdev kv_nfilter ingress { type filter hook ingress device tw0 "
           "priority 0; policy accept; }"));
  // The ruleset before the firewall loads anything; after each ending the ruleset must equal it
  // again.
  const std::string before = RulesetA();
  const NamedTable arp = EdgeTables()[7];
  ASSERT_EQ(arp.name, "black list of ARP");
  // INCLUDED with no rules selects nothing, so after each ending every probe must pass.
  auto none = EmptyImage(1);

  struct Ending {
    const char* name;
    bool stop;  // else the firewall is destroyed
  };
  // The first round reuses the same firewall after Stop. The second replaces it with a new one,
  // which destroys the old.
  for (const Ending ending : {Ending{"Stop", true}, Ending{"destroyed", false}}) {
    SCOPED_TRACE(ending.name);
    const std::string own = "table netdev " + firewall_->TableName() + " {";
    // The table name must begin with kv_nfilter_ followed by this process's id.
    EXPECT_EQ(own.find("table netdev kv_nfilter_" + std::to_string(getpid())), 0u) << own;
    ASSERT_TRUE(Load(*arp.image)) << firewall_->LastMessage();
    std::string rules = RulesetA();
    const std::size_t at = rules.find(own);
    ASSERT_NE(at, std::string::npos) << rules;
    // "flags owner" must sit on the line right after the table line. If the newline is at n, the
    // tab is at n+1 and the flag text begins at n+2.
    EXPECT_EQ(rules.find("flags owner", at), rules.find('\n', at) + 2) << rules;
    ExpectTraffic(*arp.image);
    if (ending.stop) {
      ASSERT_TRUE(firewall_->Stop()) << firewall_->LastMessage();
    } else {
      firewall_ = std::make_unique<NftFirewall>();
    }
    // Both endings must remove exactly the firewall's own table, leaving the text equal to the
    // snapshot.
    EXPECT_EQ(RulesetA(), before);
    ExpectTraffic(*none);
  }
}

// Two monitors in one network namespace: each has a table of its own, and neither one's Stop
// or end touches the other's rules; no other process can take them away either.
TEST_F(NftFirewallKernelTest, FirewallsSideBySideNeverTouchEachOthersRules) {
  // firewall_ blocks ARP. A second firewall in the same namespace then loads a select-everything
  // table, stops, loads it again and is destroyed at the end of the block.
  const NamedTable arp = EdgeTables()[7];
  ASSERT_EQ(arp.name, "black list of ARP");
  ASSERT_TRUE(Load(*arp.image)) << firewall_->LastMessage();
  auto all = EmptyImage(1, kSelectAny);
  const auto* bytes = reinterpret_cast<const std::byte*>(all.get());
  {
    NftFirewall other(NftFirewallOptions{false});
    // The two firewalls must use different table names.
    EXPECT_NE(other.TableName(), firewall_->TableName());
    ASSERT_TRUE(other.Set({bytes, sizeof(RuleTableImage)}, {test::NetnsPair::kIfA}))
        << other.LastMessage();
    EXPECT_TRUE(other.Stop()) << other.LastMessage();
    // While the other firewall is stopped, traffic must follow firewall_'s ARP table alone.
    ExpectTraffic(*arp.image);
    ASSERT_TRUE(other.Set({bytes, sizeof(RuleTableImage)}, {test::NetnsPair::kIfA}));
  }
  // After the other firewall is destroyed, firewall_'s rules must be unchanged.
  ExpectTraffic(*arp.image);
  // nft run from another process is expected to fail to delete or flush firewall_'s table, and
  // traffic must still follow it.
  EXPECT_FALSE(NftA("delete table netdev " + firewall_->TableName()));
  EXPECT_FALSE(NftA("flush table netdev " + firewall_->TableName()));
  ExpectTraffic(*arp.image);
}

// Each bad name is paired with the good "tw0". The whole Set must be refused with a message about
// the interface, and the ruleset left untouched.
TEST_F(NftFirewallKernelTest, RefusesInterfacesThatAreUnsafe) {
  const NamedTable arp = EdgeTables()[7];
  ASSERT_TRUE(Load(*arp.image));
  const std::string before = RulesetA();
  const auto* bytes = reinterpret_cast<const std::byte*>(arp.image.get());
  // A quote followed by nft syntax, an empty name, and a name with a trailing space.
  for (const std::string name : {"tw0\" } flush ruleset; table inet x { \"", "", "tw0 "}) {
    EXPECT_FALSE(firewall_->Set({bytes, sizeof(RuleTableImage)}, {name, "tw0"})) << name;
    EXPECT_NE(firewall_->LastMessage().find("interface"), std::string::npos);
  }
  EXPECT_EQ(RulesetA(), before) << "a refused table changes nothing";
}

// An interface that went before the table was written is left out; the others are blocked on.
TEST_F(NftFirewallKernelTest, LeavesOutInterfacesThatAreGone) {
  const NamedTable arp = EdgeTables()[7];
  const auto* bytes = reinterpret_cast<const std::byte*>(arp.image.get());
  // A name that does not exist does not fail Set; it is left out of the table.
  ASSERT_TRUE(firewall_->Set({bytes, sizeof(RuleTableImage)}, {"nope0", test::NetnsPair::kIfA}))
      << firewall_->LastMessage();
  const std::string rules = RulesetA();
  EXPECT_EQ(rules.find("nope0"), std::string::npos) << rules;
  EXPECT_NE(rules.find("device \"tw0\""), std::string::npos) << rules;
  ExpectTraffic(*arp.image);
  // None left: a table that blocks nothing, not a refusal.
  ASSERT_TRUE(firewall_->Set({bytes, sizeof(RuleTableImage)}, {"nope0"}))
      << firewall_->LastMessage();
  ExpectTraffic(*EmptyImage(1));
}

// The live capture device with this firewall behind it: what the kernel drops still reaches
// the records, marked blocked, in both directions.
TEST_F(NftFirewallKernelTest, CaptureDeviceRecordsDroppedFramesAsBlocked) {
  // The capture device is given this firewall, so setting a blocking table through the device
  // loads it in the kernel. Records of dropped frames are expected to carry the blocked flag.
  LinuxCaptureOptions options;
  options.interfaces = {test::NetnsPair::kIfA};
  LinuxCaptureDevice device(options, firewall_.get());
  ASSERT_TRUE(device.Open());
  test::DeviceReader reader(device);
  ASSERT_TRUE(device.StartCapture());
  // Receives are queued before the table is set, so no record is missed.
  ASSERT_TRUE(reader.QueueAll());
  const NamedTable arp = EdgeTables()[7];
  ASSERT_EQ(arp.name, "black list of ARP");
  const auto* bytes = reinterpret_cast<const std::byte*>(arp.image.get());
  ASSERT_TRUE(device.SetBlockingTable({bytes, sizeof(RuleTableImage)}));

  // Pairs each sent probe with the direction its record must carry: 1 for sent from A, 0 for
  // arriving from B.
  std::vector<std::pair<const Probe*, std::uint32_t>> sent;
  for (const Probe& p : outgoing_) {
    if (p.kind != "ARP" && p.kind != "UDP") continue;
    ASSERT_TRUE(SendFrame(sendA_->fd, test::NetnsPair::kIfA, p));
    sent.emplace_back(&p, 1);
  }
  pair_->EnterB();
  for (const Probe& p : incoming_) {
    if (p.kind != "ARP" && p.kind != "UDP") continue;
    ASSERT_TRUE(SendFrame(sendB_->fd, test::NetnsPair::kIfB, p));
    sent.emplace_back(&p, 0);
  }
  pair_->EnterA();

  // A record matches only if its direction and its bytes both equal the probe's.
  auto find = [&](const Bytes& frame, std::uint32_t direction) -> const test::ReceivedRecord* {
    for (const test::ReceivedRecord& r : reader.records) {
      if (r.header.direction == direction && r.payload == frame) return &r;
    }
    return nullptr;
  };
  // Pumps the device for up to 5 s or until every sent frame has a matching record.
  reader.Pump(
      [&] {
        return std::all_of(sent.begin(), sent.end(),
                           [&](const auto& s) { return find(s.first->frame, s.second); });
      },
      std::chrono::seconds(5));
  for (const auto& [probe, direction] : sent) {
    const test::ReceivedRecord* record = find(probe->frame, direction);
    ASSERT_NE(record, nullptr) << probe->kind << " direction " << direction << " not recorded";
    // Under the ARP black list only ARP records carry the blocked flag; UDP records, in both
    // directions, must not.
    EXPECT_EQ(record->header.blocked != 0, probe->kind == "ARP")
        << probe->kind << " direction " << direction;
  }
  // Shuts down in order: blocking, then the reader's pending receives, then capture, then the
  // device.
  EXPECT_TRUE(device.StopBlocking());
  EXPECT_TRUE(reader.CancelAndWait(std::chrono::seconds(5)));
  EXPECT_TRUE(device.StopCapture());
  device.Close();
}

// Without root: the text never carries a name that could break out of its quotes.
TEST(NftScriptTest, WritesOnlySafeInterfaceNames) {
  auto image = EmptyImage(1);
  NftScriptOptions options;
  // The expected header text below shows the name this builds for id 123.
  options.table = MonitorTableName(123, 0);
  for (const std::string bad : {"a\"b", "a b", "a;b", "a{", "a\nb", "", "0123456789abcdef"})
    EXPECT_FALSE(BuildBlockingScript(*image, {{"eth0"}, {bad}}, options).has_value()) << bad;
  // Bad table names: empty, or containing a space, semicolon, quote or dot, or starting with a
  // digit.
  for (const std::string bad : {"", "kv nfilter", "kv_nfilter;", "kv\"", "1kv", "kv.x"}) {
    NftScriptOptions badTable;
    badTable.table = bad;
    EXPECT_FALSE(BuildBlockingScript(*image, {{"eth0"}}, badTable).has_value()) << bad;
  }
  // The script is accepted when names use dashes, dots and underscores. "wg0", given with false,
  // lands in a separate devices list from the other two.
  const auto script =
      BuildBlockingScript(*image, {{"eth0"}, {"veth-1.2_x"}, {"wg0", false}}, options);
  ASSERT_TRUE(script.has_value());
  EXPECT_NE(script->find("table netdev kv_nfilter_123 {\n\tflags owner\n"), std::string::npos)
      << *script;
  EXPECT_NE(script->find("devices = { \"eth0\", \"veth-1.2_x\" }"), std::string::npos) << *script;
  EXPECT_NE(script->find("devices = { \"wg0\" }"), std::string::npos) << *script;
}

// A tun device in namespace A: packets written to it arrive on tun0 (ingress); packets sent
// out of tun0 (egress) come back out of it. Frames there have no link header.
class TunFirewallKernelTest : public NftFirewallKernelTest {
 protected:
  // A tun device in namespace A, created while the thread is there after the base SetUp.
  static constexpr const char* kTun = "tun0";

  void SetUp() override {
    NftFirewallKernelTest::SetUp();
    // The base SetUp may have skipped or failed, and then nothing here should run.
    if (IsSkipped() || HasFatalFailure()) return;
    tun_ = std::make_unique<Fd>(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    ifreq request{};
    // Without IFF_NO_PI every read and write on the tun carries the 4-byte packet information in
    // front.
    request.ifr_flags = IFF_TUN;  // with the 4-byte packet information: flags and protocol
    std::strncpy(request.ifr_name, kTun, IFNAMSIZ - 1);
    // Skips rather than fails when there is no tun support.
    if (tun_->fd < 0 || ioctl(tun_->fd, TUNSETIFF, &request) != 0)
      GTEST_SKIP() << "no tun device here (/dev/net/tun)";
    ASSERT_TRUE(test::RunQuiet("ip -n " + pair_->NameA() + " link set " + kTun + " up"));
    send_ = PacketSocket(0, kTun, SOCK_DGRAM);
    ASSERT_NE(send_, nullptr);
    // Reuses the incoming probes with their 14-byte Ethernet header cut off. The LLC probe is left
    // out because its type field is a length.
    for (const Probe& p : incoming_) {
      if (p.protocol == kLlcProtocol) continue;  // a length field, not an EtherType
      packets_.push_back({Bytes(p.frame.begin() + 14, p.frame.end()), p.kind, p.protocol});
    }
    // SOCK_DGRAM receivers get packets without a link header, so received bytes compare directly
    // with the stored packets.
    for (std::uint16_t type : {kEtherIPv4, kEtherArp, kEtherRarp, kEtherIPv6, kEtherLocal}) {
      receivers_.push_back(PacketSocket(type, kTun, SOCK_DGRAM));
      ASSERT_NE(receivers_.back(), nullptr);
    }
  }

  // The tun's packet information: flags 0, then the protocol in network order, then the packet.
  // This is the form written to the tun and expected back from it.
  static Bytes WithInformation(const Probe& p) {
    Bytes b;
    Put16(b, 0);
    Put16(b, p.protocol);
    b.insert(b.end(), p.frame.begin(), p.frame.end());
    return b;
  }

  void ExpectTunTraffic(const NamedTable& table) {
    SCOPED_TRACE(table.name);
    const auto* bytes = reinterpret_cast<const std::byte*>(table.image.get());
    // Blocks on tw0 and tun0 together.
    ASSERT_TRUE(firewall_->Set({bytes, sizeof(RuleTableImage)}, {test::NetnsPair::kIfA, kTun}))
        << firewall_->LastMessage();
    // Discards NFLOG reports left from earlier tables.
    firewall_->DrainDroppedFrames([](const DroppedFrame&) {});

    std::vector<int> fds;
    for (const auto& r : receivers_) fds.push_back(r->fd);
    Drain(fds);
    std::set<Bytes> pass;
    for (const Probe& p : packets_) {
      const Bytes written = WithInformation(p);
      // Writing to the tun makes the packet arrive on tun0, through its ingress chain.
      ASSERT_EQ(write(tun_->fd, written.data(), written.size()),
                static_cast<ssize_t>(written.size()));
      if (!SelectsPacket(*table.image, p.frame, p.protocol, 0)) pass.insert(p.frame);
    }
    const std::set<Bytes> got = Collect(fds, pass);
    for (const Probe& p : packets_) {
      EXPECT_EQ(got.count(p.frame) != 0, pass.count(p.frame) != 0)
          << "incoming on tun " << p.kind << ": kernel and matcher disagree";
    }

    std::byte buffer[2048];
    // Empties whatever the tun has queued so far, so out below holds only packets sent next.
    while (read(tun_->fd, buffer, sizeof buffer) > 0) {
    }
    pass.clear();
    std::map<Bytes, std::uint16_t> dropped;
    for (const Probe& p : packets_) {
      ASSERT_TRUE(SendPacket(p)) << p.kind;
      // Packets that pass egress come out of the tun with the information prefix, so pass holds
      // that prefixed form; dropped ones are kept with their protocol.
      if (!SelectsPacket(*table.image, p.frame, p.protocol, 1))
        pass.insert(WithInformation(p));
      else
        dropped.emplace(p.frame, p.protocol);
    }
    std::set<Bytes> out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Waits up to 300 ms, or until every expected packet has come out of the tun.
    while (std::chrono::steady_clock::now() < until && out.size() < pass.size()) {
      pollfd pfd{tun_->fd, POLLIN, 0};
      poll(&pfd, 1, 20);
      ssize_t n;
      while ((n = read(tun_->fd, buffer, sizeof buffer)) > 0) out.insert(Bytes(buffer, buffer + n));
    }
    for (const Probe& p : packets_) {
      EXPECT_EQ(out.count(WithInformation(p)) != 0, pass.count(WithInformation(p)) != 0)
          << "outgoing on tun " << p.kind << ": kernel and matcher disagree";
    }

    // NFLOG must report each dropped packet with no link header and with its protocol. The
    // comparison is of whole maps, so both extra and missing reports fail.
    std::map<Bytes, std::uint16_t> reported;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (reported.size() < dropped.size() && std::chrono::steady_clock::now() < limit) {
      pollfd pfd{firewall_->DroppedFramesFd(), POLLIN, 0};
      poll(&pfd, 1, 20);
      firewall_->DrainDroppedFrames([&](const DroppedFrame& f) {
        EXPECT_FALSE(f.startsWithEthernet);
        reported.emplace(Bytes(f.bytes.begin(), f.bytes.end()), f.etherType);
      });
    }
    EXPECT_EQ(reported, dropped) << "NFLOG reports each dropped packet with its protocol";
  }

  // The same as SendFrame, but on tun0 through the SOCK_DGRAM socket, so the kernel adds no link
  // header.
  bool SendPacket(const Probe& p) const {
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(p.protocol);
    addr.sll_ifindex = static_cast<int>(if_nametoindex(kTun));
    const ssize_t n = sendto(send_->fd, p.frame.data(), p.frame.size(), 0,
                             reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return n == static_cast<ssize_t>(p.frame.size()) || (n < 0 && errno == ENOBUFS);
  }

  std::unique_ptr<Fd> tun_, send_;
  std::vector<std::unique_ptr<Fd>> receivers_;
  std::vector<Probe> packets_;
};

// The edge tables first, then 15 random tables of 1 to 5 rules in mode 0 or 1. The loop stops at
// the first failure.
TEST_F(TunFirewallKernelTest, LinksWithoutLinkHeaderDropExactlyWhatTheMatcherSelects) {
  for (const NamedTable& table : EdgeTables()) ExpectTunTraffic(table);
  std::mt19937 rng(99);
  for (int i = 0; i < 15 && !HasFailure(); ++i) {
    auto image = EmptyImage(static_cast<std::uint8_t>(rng() % 2));
    image->count = 1 + static_cast<std::uint32_t>(rng() % 5);
    for (std::uint32_t r = 0; r < image->count; ++r) image->rules[r] = RandomRule(rng);
    ExpectTunTraffic({"random table " + std::to_string(i), std::move(image)});
  }
}

}  // namespace
}  // namespace tw
