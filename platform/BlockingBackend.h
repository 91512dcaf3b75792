#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tw {

// An outgoing frame that the kernel dropped under the blocking table. Egress filtering runs
// before the capture tap, so the capture socket never sees these; a backend that logs them
// (for example with an nftables "log group" read through NFLOG) hands them to the device.
struct DroppedFrame {
  std::span<const std::byte> bytes;
  bool startsWithEthernet = true;  // false: starts at the network header
  std::uint16_t etherType = 0;     // when !startsWithEthernet
  std::uint32_t timeSec = 0;
  std::uint32_t timeUsec = 0;
};

// The kernel side of blocking for a live capture device. The device decides which records are
// marked blocked (it evaluates the same table itself); the backend makes the kernel drop them.
class BlockingBackend {
 public:
  virtual ~BlockingBackend() = default;

  // Replaces the kernel's blocking table with the packets `image` (a RuleTableImage, 16012
  // bytes) selects, on exactly these interfaces (the ones the device captures on), leaving out
  // any that no longer exists. Called again whenever the interfaces change.
  [[nodiscard]] virtual bool Set(std::span<const std::byte> image,
                                 const std::vector<std::string>& interfaces) = 0;
  [[nodiscard]] virtual bool Stop() = 0;
  // Why the last Set or Stop failed, or what it could not do.
  [[nodiscard]] virtual const std::string& LastMessage() const {
    static const std::string none;
    return none;
  }

  // Optional report of dropped outgoing frames: a descriptor the device's capture thread polls
  // (-1: none), and a non-blocking drain that hands each waiting frame to `sink`.
  [[nodiscard]] virtual int DroppedFramesFd() const { return -1; }
  virtual void DrainDroppedFrames(const std::function<void(const DroppedFrame&)>& sink) {
    (void)sink;
  }
  // How often that report overflowed and lost frames; read only while no drain runs.
  [[nodiscard]] virtual std::uint64_t DroppedFramesOverruns() const { return 0; }
};

}  // namespace tw
