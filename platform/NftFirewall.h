#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/BlockingBackend.h"
#include "rules/RuleTableImage.h"

struct nft_ctx;

namespace tw {

class NflogReader;

// How the blocking table is written into nftables text.
struct NftScriptOptions {
  bool egress = true;                     // the kernel has the netdev egress hook
  std::optional<std::uint16_t> logGroup;  // NFLOG group for dropped outgoing frames
  std::string table;                      // the table's name (MonitorTableName)
};

// The table the install tool puts in place; the monitor never changes it.
inline constexpr const char* kNftTableName = "kv_nfilter";
// The table that holds one firewall's blocking rules, beside the installed one: "kv_nfilter_"
// and the process id, and a count for every further firewall of the same process, so that
// monitors sharing a network namespace never meet.
[[nodiscard]] std::string MonitorTableName(long processId, unsigned instance);
inline constexpr std::uint16_t kDefaultNflogGroup = 7140;

// Letters, digits, "_", "-" and "." and shorter than IFNAMSIZ: the names that may be written
// into an nftables command.
[[nodiscard]] bool IsSafeInterfaceName(const std::string& name);

// An interface the table is attached to, and how its frames begin.
struct NftDevice {
  std::string name;
  bool ethernet = true;  // false: no link header (tun, WireGuard, PPP, IP tunnels)
  friend bool operator==(const NftDevice&, const NftDevice&) = default;
};

// One nftables batch that atomically replaces the netdev table `options.table` with one that
// drops exactly the frames `EvaluateRuleTable` selects: on ingress as incoming records
// (direction 0), on egress as outgoing ones (direction 1). Frames are read the way the capture
// device reads them: untagged Ethernet II, or from the network header on links without a link
// header. The table carries the flag "owner": the kernel deletes it when the netlink socket
// that loaded it closes, however its process ended, and refuses it to every other socket.
// Nothing when an interface name or the table name is not safe.
[[nodiscard]] std::optional<std::string> BuildBlockingScript(const RuleTableImage& image,
                                                             const std::vector<NftDevice>& devices,
                                                             const NftScriptOptions& options);

// True when the running kernel is 5.16 or later, which has the netdev egress hook.
[[nodiscard]] bool KernelHasEgressHook();

struct NftFirewallOptions {
  bool reportOutgoingDrops = true;
  std::uint16_t logGroup = kDefaultNflogGroup;
};

// The blocking backend of the live capture device on nftables. Set and Stop run on the user
// interface thread; the dropped-frame calls on the capture thread.
//
// The kernel drops exactly what the matcher selects for every well-formed frame. Where the two
// can still part: VLAN-tagged frames on Ethernet links (the kernel's rules see the tag, the
// capture record the inner EtherType), IPv4 headers that announce more bytes than the frame
// holds, a total length beyond the frame (the kernel then finds no ports), IPv6 packets whose
// payload length claims more than the frame holds (the kernel then finds no transport
// protocol), and TCP or UDP whose ports are cut off the frame (the record says port 0).
// IPv6 is matched by `meta l4proto` and `th` after the extension headers, as WalkIpv6 reads it,
// and by `ip6` addresses; the table's IPv6 part carries the addresses of IPv6 Address terms.
//
// The rules live in a table of this monitor's own (MonitorTableName), owned by one libnftables
// context that stays open from the first Set until the firewall is destroyed: when the process
// ends in any way, SIGKILL included, the kernel removes the rules with the socket. The socket is
// close-on-exec so that no child keeps them alive. The installed table is never touched.
//
// Needs CAP_NET_ADMIN (nftables, NFLOG). Outgoing frames are blocked only on kernels with the
// netdev egress hook (5.16 or later); without it only incoming ones are, and LastMessage says so.
class NftFirewall final : public BlockingBackend {
 public:
  explicit NftFirewall(NftFirewallOptions options = {});
  ~NftFirewall() override;
  NftFirewall(const NftFirewall&) = delete;
  NftFirewall& operator=(const NftFirewall&) = delete;

  [[nodiscard]] bool Set(std::span<const std::byte> image,
                         const std::vector<std::string>& interfaces) override;
  [[nodiscard]] bool Stop() override;

  [[nodiscard]] int DroppedFramesFd() const override;
  void DrainDroppedFrames(const std::function<void(const DroppedFrame&)>& sink) override;
  [[nodiscard]] std::uint64_t DroppedFramesOverruns() const override;

  // Why the last Set or Stop failed, or what it could not do (no egress hook, no NFLOG).
  [[nodiscard]] const std::string& LastMessage() const override { return message_; }
  [[nodiscard]] bool EgressBlocking() const { return egress_; }
  // The name of this monitor's table.
  [[nodiscard]] const std::string& TableName() const { return table_; }

 private:
  [[nodiscard]] bool Run(const std::string& commands);
  [[nodiscard]] bool SetOn(const RuleTableImage& table, const std::vector<NftDevice>& devices);

  NftFirewallOptions options_;
  bool egress_;
  std::string table_;
  // The context whose netlink socket owns the table; made at the first Set.
  ::nft_ctx* ctx_ = nullptr;
  std::unique_ptr<NflogReader> nflog_;
  std::vector<NftDevice> devices_;
  std::string nflogError_;
  std::string message_;
};

}  // namespace tw
