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

namespace tw {

class NflogReader;

// How the blocking table is written into nftables text.
struct NftScriptOptions {
  bool egress = true;                     // the kernel has the netdev egress hook
  std::optional<std::uint16_t> logGroup;  // NFLOG group for dropped outgoing frames
  bool installed = false;                 // keep the installer's mark on the table
};

inline constexpr const char* kNftTableName = "kv_nfilter";
// The comment the install tool puts on the table; a table carrying it keeps its base chains
// when blocking stops.
inline constexpr const char* kNftInstalledComment = "tarnwatch filter, installed";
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

// One nftables batch that atomically replaces the netdev table "kv_nfilter" with one that drops
// exactly the frames `EvaluateRuleTable` selects: on ingress as incoming records (direction 0),
// on egress as outgoing ones (direction 1). Frames are read the way the capture device reads
// them: untagged Ethernet II, or from the network header on links without a link header.
// Nothing when an interface name is not safe.
[[nodiscard]] std::optional<std::string> BuildBlockingScript(const RuleTableImage& image,
                                                             const std::vector<NftDevice>& devices,
                                                             const NftScriptOptions& options);
// The same table with its base chains and no rules (what stays once blocking stops).
[[nodiscard]] std::optional<std::string> BuildBaseScript(const std::vector<NftDevice>& devices,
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
// holds, and a total length beyond the frame (the kernel then finds no ports).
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

 private:
  [[nodiscard]] bool Run(const std::string& commands, std::string* output = nullptr);
  [[nodiscard]] bool SetOn(const RuleTableImage& table, const std::vector<NftDevice>& devices);
  [[nodiscard]] std::optional<bool> InstalledMark();

  NftFirewallOptions options_;
  bool egress_;
  std::unique_ptr<NflogReader> nflog_;
  std::vector<NftDevice> devices_;
  std::string nflogError_;
  std::string message_;
};

}  // namespace tw
