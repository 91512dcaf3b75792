#include "platform/NftFirewall.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <nftables/libnftables.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/IpEnds.h"
#include "platform/NflogReader.h"

namespace tw {
namespace {

// Where the capture device reads each field of a frame, as nftables expressions.
struct Layout {
  const char* etherType;
  const char* versionIhl;  // the first byte of the IPv4 header
  const char* ipProtocol;
  const char* source;
  const char* destination;
  const char* fragmentOffset;  // 13 bits
  const char* ipVersion;       // the first four bits of the IP header
  const char* suffix;          // of the chain names
};
// Ethernet II links: every field at a fixed offset in bits from the start of the frame.
constexpr Layout kEthernetLayout = {"@ll,96,16",  "@ll,112,8",  "@ll,184,8", "@ll,208,32",
                                    "@ll,240,32", "@ll,163,13", "@ll,112,4", ""};
// Links without a link header (tun, WireGuard, PPP): the capture device takes the protocol the
// kernel gives the packet as its EtherType and reads the rest from the network header.
constexpr Layout kNetworkLayout = {"meta protocol", "@nh,0,8",   "@nh,72,8", "@nh,96,32",
                                   "@nh,128,32",    "@nh,51,13", "@nh,0,4",  "_ip"};
// IPv6 needs no offsets of its own: the kernel walks the extension headers for `meta l4proto`
// and `th` as the capture device does (WalkIpv6), and finds the addresses in the network header.
constexpr const char* kIpv6Protocol = "meta l4proto";
constexpr const char* kIpv6Source = "ip6 saddr";
constexpr const char* kIpv6Destination = "ip6 daddr";
// The fragment offset of an IPv6 packet's fragment header; only later fragments have one
// that is not 0.
constexpr const char* kIpv6FragmentOffset = "frag frag-off";
// The transport header's bytes are read only in a packet that is no later fragment: one without
// a fragment header, or the first fragment. A kernel reading `th` in a later fragment (some do,
// now and then) would otherwise take its payload for a type or ports.
constexpr const char* kIpv6Whole[] = {"exthdr frag missing", "frag frag-off 0"};
// Ports come from the transport header, which the kernel locates only for a sound IPv4 header.
constexpr const char* kSourcePort = "@th,0,16";
constexpr const char* kDestinationPort = "@th,16,16";

enum class Hook { Ingress, Egress };

// A term as the kernel can test it: it holds when all the atoms of one alternative hold.
// No alternative: never holds; one empty alternative: always holds.
using Conjunction = std::vector<std::string>;
struct Term {
  std::vector<Conjunction> alternatives;
  bool negated = false;
};

std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

std::string Is(const char* field, const std::string& value) {
  return std::string(field) + ' ' + value;
}

std::string EtherTypeIs(const Layout& l, std::uint16_t type) {
  return Is(l.etherType, Hex(type, 4));
}

// Version 4 and a header of at least 20 bytes: only then does the capture device fill
// ipProtocol and the addresses; it leaves them 0 otherwise.
std::string SoundIpv4(const Layout& l) {
  return Is(l.versionIhl, "0x45-0x4f");
}
std::string UnsoundIpv4(const Layout& l) {
  return Is(l.versionIhl, "!= 0x45-0x4f");
}

std::string Ipv6Address(const std::uint8_t (&bytes)[16]) {
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, bytes, text, sizeof text) == nullptr) return "::";
  return text;
}

Term ProtocolTerm(const CompiledRule& rule, const Layout& l) {
  Term term;
  term.negated = rule.protocolNegated != 0;
  const std::string ipv4 = EtherTypeIs(l, kEtherIPv4);
  const std::string ipv6 = EtherTypeIs(l, kEtherIPv6);
  auto ipProtocol = [&](std::uint8_t p) {
    term.alternatives.push_back({ipv4, SoundIpv4(l), Is(l.ipProtocol, std::to_string(p))});
  };
  auto ipv6Protocol = [&](std::uint8_t p) {
    term.alternatives.push_back({ipv6, Is(kIpv6Protocol, std::to_string(p))});
  };
  switch (rule.protocol) {
    case 0:
      term.alternatives.push_back({ipv4});
      term.alternatives.push_back({ipv6});
      break;
    case 1:
      ipProtocol(kIpTcp);
      ipv6Protocol(kIpTcp);
      break;
    case 2:
      ipProtocol(kIpUdp);
      ipv6Protocol(kIpUdp);
      break;
    case 3:
      ipProtocol(kIpIcmp);
      ipv6Protocol(kIpIcmpv6);
      break;
    case 4:
      ipProtocol(kIpIgmp);
      break;
    case 5:
      term.alternatives.push_back({EtherTypeIs(l, kEtherArp)});
      break;
    case 6:
      term.alternatives.push_back({EtherTypeIs(l, kEtherRarp)});
      break;
    case 7: {
      term.alternatives.push_back({Is(l.etherType, "!= " + Hex(kEtherIPv4, 4)),
                                   Is(l.etherType, "!= " + Hex(kEtherArp, 4)),
                                   Is(l.etherType, "!= " + Hex(kEtherRarp, 4)),
                                   Is(l.etherType, "!= " + Hex(kEtherIPv6, 4))});
      // The IPv6 link's upkeep: its ICMPv6 type is the first byte of the transport header.
      const std::string icmpv6 = Is(kIpv6Protocol, std::to_string(kIpIcmpv6));
      for (const char* whole : kIpv6Whole) {
        term.alternatives.push_back({ipv6, icmpv6, whole,
                                     Is("@th,0,8", std::to_string(kIcmpv6UpkeepFirst) + '-' +
                                                       std::to_string(kIcmpv6UpkeepLast))});
        term.alternatives.push_back(
            {ipv6, icmpv6, whole, Is("@th,0,8", std::to_string(kIcmpv6ListenerReport2))});
      }
      break;
    }
    default:
      break;
  }
  return term;
}

Term Ipv6AddressTerm(const CompiledRule& rule, const Ipv6AddressRange& bounds, Hook hook,
                     const Layout& l) {
  Term term;
  term.negated = rule.addressNegated != 0;
  const std::uint8_t(&high)[16] = rule.addressIsRange ? bounds.high : bounds.low;
  if (std::memcmp(bounds.low, high, 16) > 0) return term;
  const char* remote = hook == Hook::Ingress ? kIpv6Source : kIpv6Destination;
  std::string value = Ipv6Address(bounds.low);
  if (std::memcmp(bounds.low, high, 16) != 0) value += '-' + Ipv6Address(high);
  term.alternatives.push_back(
      {EtherTypeIs(l, kEtherIPv6), Is(l.ipVersion, "6"), Is(remote, value)});
  return term;
}

Term AddressTerm(const CompiledRule& rule, const Ipv6AddressRange& ipv6, Hook hook,
                 const Layout& l) {
  if (rule.addressIpv6 != 0) return Ipv6AddressTerm(rule, ipv6, hook, l);
  Term term;
  term.negated = rule.addressNegated != 0;
  const std::uint32_t low = rule.address;
  const std::uint32_t high = rule.addressIsRange ? rule.addressHigh : rule.address;
  if (low > high) return term;
  const char* remote = hook == Hook::Ingress ? l.source : l.destination;
  const std::string value = low == high ? Hex(low, 8) : Hex(low, 8) + '-' + Hex(high, 8);
  const std::string ipv4 = EtherTypeIs(l, kEtherIPv4);
  term.alternatives.push_back({ipv4, SoundIpv4(l), Is(remote, value)});
  // An IPv4 frame whose header the capture device cannot read has the address 0 in its record.
  if (low == 0) term.alternatives.push_back({ipv4, UnsoundIpv4(l)});
  return term;
}

Term PortTerm(std::uint16_t portNetworkOrder, bool negated, bool local, Hook hook,
              const Layout& l) {
  Term term;
  term.negated = negated;
  const std::uint16_t port = NetToHost16(portNetworkOrder);
  // Incoming: the local port is the destination; outgoing: the source.
  const bool source = (hook == Hook::Egress) == local;
  // TCP (6) or UDP (17) as two range tests: anonymous sets cost far more to load, and a full
  // table would need a thousand of them.
  const Conjunction portCarrier = {EtherTypeIs(l, kEtherIPv4), SoundIpv4(l),
                                   Is(l.ipProtocol, "6-17"), Is(l.ipProtocol, "!= 7-16")};
  // Some kernels locate a transport header in later fragments too; the capture device does not.
  Conjunction exact = portCarrier;
  exact.push_back(Is(l.fragmentOffset, "0"));
  exact.push_back(Is(source ? kSourcePort : kDestinationPort, std::to_string(port)));
  term.alternatives.push_back(std::move(exact));
  // Later fragments carry no ports: their records say 0.
  if (port == 0) {
    Conjunction fragment = portCarrier;
    fragment.push_back(Is(l.fragmentOffset, "!= 0"));
    term.alternatives.push_back(std::move(fragment));
  }
  // IPv6: the kernel finds the transport header past the extension headers; later fragments
  // are kept out explicitly.
  const Conjunction ipv6Carrier = {EtherTypeIs(l, kEtherIPv6), Is(kIpv6Protocol, "6-17"),
                                   Is(kIpv6Protocol, "!= 7-16")};
  for (const char* whole : kIpv6Whole) {
    Conjunction ipv6Exact = ipv6Carrier;
    ipv6Exact.push_back(whole);
    ipv6Exact.push_back(Is(source ? kSourcePort : kDestinationPort, std::to_string(port)));
    term.alternatives.push_back(std::move(ipv6Exact));
  }
  if (port == 0) {
    Conjunction fragment = ipv6Carrier;
    fragment.push_back(Is(kIpv6FragmentOffset, "!= 0"));
    term.alternatives.push_back(std::move(fragment));
  }
  return term;
}

std::string Join(const Conjunction& atoms, const std::string& statement) {
  std::string line;
  for (const std::string& a : atoms) line += a + ' ';
  return line + statement;
}

struct Chain {
  std::string name;
  std::string hook;  // empty for a regular chain
  std::vector<std::string> devices;
  std::vector<std::string> lines;
};

// Writes one compiled rule into `base` (and regular chains it jumps to, added to `extra`), so
// that a frame reaching it gets `verdict` exactly when every term holds. A negated term
// "returns" from a regular chain when its inner condition holds; a term with two alternatives
// jumps once per alternative to the chain that tests the rest.
void EmitRule(const CompiledRule& rule, const Ipv6AddressRange& ipv6, Hook hook, const Layout& l,
              const std::string& verdict, Chain& base, std::vector<Chain>& extra) {
  if (rule.hasDirection) {
    const std::uint32_t wanted =
        hook == Hook::Ingress ? RuleDirection::kDirectionIncoming : kDirectionOutgoing;
    if (rule.directionCode != kDirectionBoth && rule.directionCode != wanted) return;
  }
  std::vector<Term> terms;
  if (rule.hasProtocol) terms.push_back(ProtocolTerm(rule, l));
  if (rule.hasAddress) terms.push_back(AddressTerm(rule, ipv6, hook, l));
  if (rule.hasLocalPort)
    terms.push_back(PortTerm(rule.localPort, rule.localPortNegated != 0, true, hook, l));
  if (rule.hasRemotePort)
    terms.push_back(PortTerm(rule.remotePort, rule.remotePortNegated != 0, false, hook, l));

  std::vector<Term> live;
  for (Term& t : terms) {
    const bool always = std::any_of(t.alternatives.begin(), t.alternatives.end(),
                                    [](const Conjunction& c) { return c.empty(); });
    const bool never = t.alternatives.empty();
    if ((never && !t.negated) || (always && t.negated)) return;  // the rule cannot match
    if ((always && !t.negated) || (never && t.negated)) continue;
    live.push_back(std::move(t));
  }

  const std::string prefix = std::string(hook == Hook::Ingress ? "in" : "out") + l.suffix + '_';
  auto newChain = [&] {
    extra.push_back(Chain{prefix + std::to_string(extra.size()), "", {}, {}});
    return extra.size() - 1;
  };
  std::size_t currentIndex = 0;
  bool inBase = true;
  auto at = [&]() -> Chain& { return inBase ? base : extra[currentIndex]; };
  Conjunction pending;
  for (const Term& t : live) {
    if (!t.negated && t.alternatives.size() == 1) {
      pending.insert(pending.end(), t.alternatives[0].begin(), t.alternatives[0].end());
      continue;
    }
    if (t.negated) {
      // A return in a base chain would end the whole hook, so negations live in a chain of
      // their own.
      if (inBase) {
        const std::size_t next = newChain();
        at().lines.push_back(Join(pending, "jump " + extra[next].name));
        pending.clear();
        currentIndex = next;
        inBase = false;
      }
      for (const Conjunction& c : t.alternatives) at().lines.push_back(Join(c, "return"));
      continue;
    }
    const std::size_t next = newChain();
    for (const Conjunction& c : t.alternatives) {
      Conjunction atoms = pending;
      atoms.insert(atoms.end(), c.begin(), c.end());
      at().lines.push_back(Join(atoms, "jump " + extra[next].name));
    }
    pending.clear();
    currentIndex = next;
    inBase = false;
  }
  at().lines.push_back(Join(pending, verdict));
}

std::string DeviceList(const std::vector<std::string>& names) {
  std::string list = "{ ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) list += ", ";
    list += '"' + names[i] + '"';
  }
  return list + " }";
}

// Adds the owned table, so that the delete is valid when it did not exist yet (adding it with
// other flags than it has is refused), then deletes it: what follows starts empty. The kernel
// applies the whole batch or none of it.
std::string ResetTable(const std::string& table) {
  return "add table " + table + " { flags owner; }\ndelete table " + table + '\n';
}

std::string TableScript(const NftScriptOptions& options, const std::vector<Chain>& chains) {
  const std::string table = "netdev " + options.table;
  std::string text = ResetTable(table) + "table " + table + " {\n\tflags owner\n";
  for (const Chain& chain : chains) {
    text += "\tchain " + chain.name + " {\n";
    if (!chain.hook.empty()) {
      text += "\t\ttype filter hook " + chain.hook + " devices = " + DeviceList(chain.devices) +
              " priority 0; policy accept;\n";
    }
    for (const std::string& line : chain.lines) text += "\t\t" + line + '\n';
    text += "\t}\n";
  }
  return text + "}\n";
}

// The base chains: one per hook and kind of link that has devices.
std::vector<Chain> BaseChains(const std::vector<NftDevice>& devices, bool egress) {
  std::vector<Chain> chains;
  for (const Layout* l : {&kEthernetLayout, &kNetworkLayout}) {
    std::vector<std::string> names;
    for (const NftDevice& d : devices) {
      if (d.ethernet == (l == &kEthernetLayout) &&
          std::find(names.begin(), names.end(), d.name) == names.end())
        names.push_back(d.name);
    }
    if (names.empty()) continue;
    chains.push_back({std::string("ingress") + l->suffix, "ingress", names, {}});
    if (egress) chains.push_back({std::string("egress") + l->suffix, "egress", names, {}});
  }
  return chains;
}

bool AllSafe(const std::vector<NftDevice>& devices, const std::string& table) {
  const bool tableSafe = !table.empty() && table[0] >= 'a' && table[0] <= 'z' &&
                         std::all_of(table.begin(), table.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                         });
  return tableSafe && std::all_of(devices.begin(), devices.end(),
                                  [](const NftDevice& d) { return IsSafeInterfaceName(d.name); });
}

// libnftables opens its netlink socket without close-on-exec; a child that inherited it would
// keep this monitor's table alive after the monitor ended. Marks every netfilter netlink socket
// that was not open in `before`.
void MarkNewNetlinkSocketsCloseOnExec(const std::vector<int>& before) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    if (std::find(before.begin(), before.end(), static_cast<int>(fd)) != before.end()) continue;
    int domain = 0, protocol = 0;
    socklen_t size = sizeof domain;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) continue;
    size = sizeof protocol;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0) continue;
    if (domain != AF_NETLINK || protocol != NETLINK_NETFILTER) continue;
    const int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) (void)fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(dir);
}

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0') fds.push_back(static_cast<int>(fd));
  }
  closedir(dir);
  return fds;
}

// Whether a kernel interface starts its frames with an Ethernet header, as the capture device
// decides it (Ethernet and loopback do); nothing when the kernel has no such interface.
std::optional<bool> LinkIsEthernet(const std::string& name) {
  ifreq request{};
  std::memcpy(request.ifr_name, name.c_str(), std::min(name.size(), sizeof request.ifr_name - 1));
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  const int rc = ioctl(s, SIOCGIFHWADDR, &request);
  close(s);
  if (rc != 0) return std::nullopt;
  return request.ifr_hwaddr.sa_family == ARPHRD_ETHER ||
         request.ifr_hwaddr.sa_family == ARPHRD_LOOPBACK;
}

// The named interfaces the kernel has now, and how their frames begin.
std::vector<NftDevice> PresentDevices(const std::vector<std::string>& names) {
  std::vector<NftDevice> devices;
  for (const std::string& name : names) {
    if (const std::optional<bool> ethernet = LinkIsEthernet(name))
      devices.push_back({name, *ethernet});
  }
  return devices;
}

std::atomic<unsigned> nextInstance{0};

}  // namespace

bool IsSafeInterfaceName(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

std::string MonitorTableName(long processId, unsigned instance) {
  std::string name = std::string(kNftTableName) + '_' + std::to_string(processId);
  if (instance != 0) name += '_' + std::to_string(instance);
  return name;
}

std::optional<std::string> BuildBlockingScript(const RuleTableImage& image,
                                               const std::vector<NftDevice>& devices,
                                               const NftScriptOptions& options) {
  if (!AllSafe(devices, options.table)) return std::nullopt;
  const bool included = image.mode != 0;
  std::vector<Chain> chains = BaseChains(devices, options.egress);
  std::vector<Chain> extra;
  for (Chain& chain : chains) {
    const Hook hook = chain.hook == "ingress" ? Hook::Ingress : Hook::Egress;
    const Layout& layout =
        chain.name.ends_with(kNetworkLayout.suffix) ? kNetworkLayout : kEthernetLayout;
    std::string drop = "drop";
    if (hook == Hook::Egress && options.logGroup)
      drop = "log group " + std::to_string(*options.logGroup) + " snaplen 1514 drop";
    if (image.selector == kSelectAny || image.selector == kSelectNone) {
      // "ANY" selects every frame in INCLUDED mode, "NONE" every frame in EXCLUDED mode.
      if (included == (image.selector == kSelectAny)) chain.lines.push_back(drop);
      continue;
    }
    const std::uint32_t count = std::min(image.count, kMaxRules);
    for (std::uint32_t i = 0; i < count; ++i)
      EmitRule(image.rules[i], image.ipv6[i], hook, layout, included ? drop : "accept", chain,
               extra);
    if (!included) chain.lines.push_back(drop);
  }
  chains.insert(chains.end(), extra.begin(), extra.end());
  return TableScript(options, chains);
}

bool KernelHasEgressHook() {
  utsname u{};
  if (uname(&u) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 5 || (major == 5 && minor >= 16);
}

NftFirewall::NftFirewall(NftFirewallOptions options)
    : options_(options),
      egress_(KernelHasEgressHook()),
      table_(MonitorTableName(static_cast<long>(getpid()), nextInstance.fetch_add(1))) {
  // Opened once, now: the capture thread asks for the descriptor when it starts.
  if (egress_ && options_.reportOutgoingDrops) {
    std::string error;
    nflog_ = NflogReader::Open(options_.logGroup, error);
    if (nflog_ == nullptr) nflogError_ = error + ": dropped outgoing frames are not reported";
  }
}

// Closing the context's socket is what removes the table.
NftFirewall::~NftFirewall() {
  if (ctx_ != nullptr) nft_ctx_free(ctx_);
}

bool NftFirewall::Run(const std::string& commands) {
  if (ctx_ == nullptr) {
    const std::vector<int> before = OpenDescriptors();
    ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
    if (ctx_ == nullptr) {
      message_ = "nftables: out of memory";
      return false;
    }
    MarkNewNetlinkSocketsCloseOnExec(before);
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
  const bool ok = nft_run_cmd_from_buffer(ctx_, commands.c_str()) == 0;
  if (!ok) {
    const char* error = nft_ctx_get_error_buffer(ctx_);
    message_ = std::string("nftables: ") + (error != nullptr && *error != '\0' ? error : "failed");
    while (!message_.empty() && message_.back() == '\n') message_.pop_back();
  }
  // Read once, so that the buffers start empty for the next command.
  (void)nft_ctx_get_output_buffer(ctx_);
  return ok;
}

bool NftFirewall::Set(std::span<const std::byte> image,
                      const std::vector<std::string>& interfaces) {
  message_.clear();
  if (image.size() != sizeof(RuleTableImage)) {
    message_ = "blocking table of the wrong size";
    return false;
  }
  // Only names that are safe to write into a command reach nftables.
  for (const std::string& name : interfaces) {
    if (!IsSafeInterfaceName(name)) {
      message_ = "interface refused for blocking: " + name;
      return false;
    }
  }
  RuleTableImage table;
  std::memcpy(&table, image.data(), sizeof table);
  // An interface can go between the caller's look and the kernel's: the table is then written
  // again without it rather than refused for every other one.
  std::vector<NftDevice> devices = PresentDevices(interfaces);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (SetOn(table, devices)) {
      devices_ = devices;
      return true;
    }
    const std::string why = message_;
    std::vector<NftDevice> now = PresentDevices(interfaces);
    message_ = why;
    if (now == devices) return false;
    devices = std::move(now);
  }
  return false;
}

bool NftFirewall::SetOn(const RuleTableImage& table, const std::vector<NftDevice>& devices) {
  std::string notes = nflogError_;
  if (!egress_) notes = "kernel has no netdev egress hook (5.16 or later): outgoing frames pass";
  NftScriptOptions scriptOptions;
  scriptOptions.egress = egress_;
  scriptOptions.table = table_;
  if (nflog_ != nullptr) scriptOptions.logGroup = options_.logGroup;
  std::optional<std::string> script = BuildBlockingScript(table, devices, scriptOptions);
  if (!script) {
    message_ = "interface refused for blocking";
    return false;
  }
  if (!Run(*script)) {
    // A kernel built without the egress hook refuses the egress chains; block what comes in
    // rather than nothing, and say so.
    const bool egressRefused =
        egress_ && !devices.empty() && message_.find(strerror(EOPNOTSUPP)) != std::string::npos;
    if (!egressRefused) return false;
    scriptOptions.egress = false;
    script = BuildBlockingScript(table, devices, scriptOptions);
    if (!script || !Run(*script)) return false;
    egress_ = false;
    notes = "kernel refused the netdev egress hook: outgoing frames pass";
  }
  message_ = notes;
  return true;
}

bool NftFirewall::Stop() {
  message_.clear();
  devices_.clear();
  // Nothing loaded yet: nothing to remove.
  if (ctx_ == nullptr) return true;
  return Run(ResetTable("netdev " + table_));
}

int NftFirewall::DroppedFramesFd() const {
  return nflog_ != nullptr ? nflog_->Fd() : -1;
}

void NftFirewall::DrainDroppedFrames(const std::function<void(const DroppedFrame&)>& sink) {
  if (nflog_ != nullptr) nflog_->Drain(sink);
}

std::uint64_t NftFirewall::DroppedFramesOverruns() const {
  return nflog_ != nullptr ? nflog_->Overruns() : 0;
}

}  // namespace tw
