#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/CaptureDevice.h"
#include "core/CaptureRing.h"
#include "platform/BlockingBackend.h"
#include "platform/ReadQueue.h"
#include "rules/RuleTableImage.h"

namespace tw {

class LinkFollower;

struct LinuxCaptureOptions {
  // Interfaces to capture on, loopback allowed, each while it exists; empty: every interface
  // while it is up, loopback excluded. Interfaces are followed as they come and go.
  std::vector<std::string> interfaces;
  // One slot short of a ring: a batch of a whole ring would bring the producer index back to
  // an idle consumer's index, which reads as an empty ring, and the batch would be lost.
  std::uint32_t maxRecordsPerRead = kRingSlots - 1;
  // The kernel hands over a partly filled block after this long, which bounds the latency of
  // a record when traffic is light.
  std::uint32_t blockTimeoutMs = 2;
  // The kernel ring (32 MiB, some 250,000 small frames): holds the traffic that arrives while
  // the consumers are busy. The reader stops waiting for them once half its blocks are full.
  std::uint32_t blockSize = 1u << 18;
  std::uint32_t blockCount = 128;
  // How long a frame waits for a queued read before frames are thrown away (and counted).
  std::uint32_t noBufferGraceMs = 50;
};

// Where live frames were lost. Kept with relaxed atomics: they are only ever added to.
struct CaptureStats {
  std::uint64_t records = 0;      // records handed over in completed reads
  std::uint64_t kernelDrops = 0;  // frames the kernel ring had no room for
  std::uint64_t noBuffer = 0;     // frames that found no queued read to go to
};

// The capture device on a live machine: one AF_PACKET socket with a TPACKET_V3 memory-mapped
// ring, bound to every interface and narrowed to the chosen ones by a socket filter on the
// interface index. A second thread follows the interfaces (LinkFollower): when one comes or
// goes it rewrites that filter and, while blocking is on, has the backend apply the table again
// on the new set. Being one socket, its loss counts survive any interface that goes away.
// A thread of its own walks the ring and packs each frame as a record into the
// queued reads. A read is completed when it is nearly full or holds `maxRecordsPerRead`
// records, or as soon as the ring is caught up and the reader may take it; with a
// ConsumersIdle hook it is completed only when the consumers have taken the last batch, and
// the kernel ring buffers the traffic meanwhile.
//
// Needs CAP_NET_RAW: without it Open fails and Error() says why.
class LinuxCaptureDevice final : public CaptureDevice {
 public:
  // `backend` (may be null: blocking then fails) must outlive the device.
  explicit LinuxCaptureDevice(LinuxCaptureOptions options = {}, BlockingBackend* backend = nullptr);
  // The device owns its backend.
  LinuxCaptureDevice(LinuxCaptureOptions options, std::unique_ptr<BlockingBackend> backend);
  ~LinuxCaptureDevice() override;
  LinuxCaptureDevice(const LinuxCaptureDevice&) = delete;
  LinuxCaptureDevice& operator=(const LinuxCaptureDevice&) = delete;

  [[nodiscard]] bool Open() override;
  void Close() override;
  [[nodiscard]] bool SetBlockingTable(std::span<const std::byte> image) override;
  [[nodiscard]] bool StopBlocking() override;
  [[nodiscard]] bool StartCapture() override;
  [[nodiscard]] bool StopCapture() override;
  [[nodiscard]] QueueResult QueueRead(ReadRequest& request) override;
  [[nodiscard]] bool GetReadResult(ReadRequest& request, std::uint32_t& bytes) override;
  void CancelAll() override;
  // Live traffic does not wait: a batch that finds a consumer busy is lost to it, unless the
  // reader waits for the consumer while the kernel ring holds the traffic (HasHeadroom).
  bool PacedToRingRoom() const override { return false; }
  // While capturing: fewer than half of the kernel ring's blocks are waiting to be read.
  [[nodiscard]] bool HasHeadroom() override;

  // The interfaces captured on now: the ones the blocking table is attached to.
  [[nodiscard]] std::vector<std::string> Interfaces() const;
  // Why Open, StartCapture or a blocking call failed.
  [[nodiscard]] const std::string& Error() const { return error_; }
  [[nodiscard]] std::string FailureCause() const override { return error_; }
  [[nodiscard]] std::string BlockingShortfall() const override { return shortfall_; }
  [[nodiscard]] CaptureStats Stats();
  // What was lost, one line each, for the error log: frames the kernel dropped, frames that
  // found no read, reports of dropped outgoing frames the kernel could not queue, and interface
  // changes that capture or blocking could not follow.
  [[nodiscard]] std::vector<std::string> LossReport() override;
  // Set before StartCapture. The device calls it on its own thread until StopCapture returns or
  // CancelAll has been called, whichever comes first.
  void SetConsumersIdle(ConsumersIdle idle) { reads_.SetConsumersIdle(std::move(idle)); }

 private:
  class Filler;
  bool Fail(const std::string& what, int err);
  bool AttachFilter(const std::vector<int>& indexes, std::string& error);
  void FollowLinks();
  void OnLinksChanged();
  void NoteLinkProblem(std::string problem);
  bool Bind(std::uint16_t protocol);
  void AddKernelDrops();
  void Run();

  LinuxCaptureOptions options_;
  std::unique_ptr<BlockingBackend> ownedBackend_;
  BlockingBackend* backend_;
  std::string error_;
  std::unique_ptr<LinkFollower> links_;
  std::thread linkThread_;
  int linkStopFd_ = -1;
  mutable std::mutex interfacesMutex_;
  std::vector<std::string> interfaces_;    // guarded by interfacesMutex_
  std::vector<std::string> linkProblems_;  // guarded by interfacesMutex_
  // Serializes the backend's Set and Stop between the caller and the link thread.
  std::mutex blockingMutex_;
  std::string shortfall_;  // what the blocking in force does not cover
  int fd_ = -1;
  int wakeFd_ = -1;
  // Mapped and unmapped under ringMutex_, which HasHeadroom holds while it looks at the ring.
  std::mutex ringMutex_;
  std::byte* ring_ = nullptr;
  std::size_t ringSize_ = 0;
  std::atomic<std::uint32_t> blockIndex_{0};  // the next block the capture thread reads
  std::atomic<bool> capturing_{false};

  ReadQueue reads_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  std::mutex tableMutex_;
  std::shared_ptr<const RuleTableImage> table_;  // null while blocking is off

  std::atomic<std::uint64_t> records_{0};
  std::atomic<std::uint64_t> kernelDrops_{0};
  std::atomic<std::uint64_t> noBuffer_{0};
};

}  // namespace tw
