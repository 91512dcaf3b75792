#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/CaptureDevice.h"
#include "platform/CaptureHelperProtocol.h"
#include "platform/ReadQueue.h"

namespace tw {

struct HelperCaptureOptions {
  // As LinuxCaptureOptions::interfaces: empty captures on every interface that is up.
  std::vector<std::string> interfaces;
  // The helper program; empty: FindCaptureHelper().
  std::string helperPath;
  // How long a batch waits for a queued read before its records are thrown away (and counted).
  std::uint32_t noBufferGraceMs = 50;
};

// The monitor's live capture device: a client of the capture helper, which alone holds the
// rights to capture and block. Open starts the helper with one end of a socket pair as its
// descriptor 3 (the other end stays close-on-exec here) and asks it to open capture; the helper
// answers with a read-only descriptor of its ring. Batches it notes are copied from the ring
// into the queued reads, each completed only once the reader has taken the last one, as the
// device inside the helper would; then the slot goes back to the helper. Close (or the end of
// this process, however it ends) closes the socket: the helper then removes its blocking rules
// and exits.
class HelperCaptureDevice final : public CaptureDevice {
 public:
  explicit HelperCaptureDevice(HelperCaptureOptions options = {});
  ~HelperCaptureDevice() override;
  HelperCaptureDevice(const HelperCaptureDevice&) = delete;
  HelperCaptureDevice& operator=(const HelperCaptureDevice&) = delete;

  [[nodiscard]] bool Open() override;
  void Close() override;
  [[nodiscard]] bool SetBlockingTable(std::span<const std::byte> image) override;
  [[nodiscard]] bool StopBlocking() override;
  [[nodiscard]] bool StartCapture() override;
  [[nodiscard]] bool StopCapture() override;
  [[nodiscard]] QueueResult QueueRead(ReadRequest& request) override;
  [[nodiscard]] bool GetReadResult(ReadRequest& request, std::uint32_t& bytes) override;
  void CancelAll() override;
  [[nodiscard]] std::vector<std::string> LossReport() override;
  [[nodiscard]] std::string FailureCause() const override;
  [[nodiscard]] std::string BlockingShortfall() const override;
  bool PacedToRingRoom() const override { return false; }
  // Asks the helper whether its kernel ring is below the high-water mark: one round trip.
  [[nodiscard]] bool HasHeadroom() override;

  [[nodiscard]] std::string Error() const { return FailureCause(); }
  // As LinuxCaptureDevice's: a batch is completed only once the consumers have taken the last.
  void SetConsumersIdle(ConsumersIdle idle) { reads_.SetConsumersIdle(std::move(idle)); }
  // The helper's process id while it runs, else -1.
  [[nodiscard]] pid_t HelperPid() const { return helper_; }
  // The ring as the helper handed it over (for tests: it must not be writable); -1 when closed.
  [[nodiscard]] int DuplicateRingFd() const;

 private:
  struct Note {
    std::uint32_t batch;
    std::uint32_t slot;
    std::uint32_t bytes;
  };
  bool Start();
  std::optional<HelperMessage> Call(const std::vector<std::byte>& request,
                                    int* receivedFd = nullptr);
  bool Send(const std::vector<std::byte>& request);
  void Receive();
  void Deliver();
  void Fail(std::string why);
  void EndHelper();

  HelperCaptureOptions options_;
  pid_t helper_ = -1;
  int fd_ = -1;
  int ringFd_ = -1;
  const std::byte* ring_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string error_;      // guarded by mutex_
  std::string shortfall_;  // guarded by mutex_
  std::uint32_t sequence_ = 0;
  std::optional<HelperMessage> reply_;   // guarded by mutex_
  int replyFd_ = -1;                     // guarded by mutex_
  std::deque<Note> notes_;               // guarded by mutex_
  std::vector<std::string> complaints_;  // guarded by mutex_
  bool ended_ = false;                   // the helper's end closed; guarded by mutex_
  bool stopping_ = false;                // guarded by mutex_
  std::mutex callMutex_;                 // one request at a time

  ReadQueue reads_;
  std::thread receiver_;
  std::thread deliverer_;
  std::atomic<std::uint64_t> noBuffer_{0};
};

// The helper program: beside the running program (a build tree, a folder put together by hand),
// else in the installed helper folder seen from it. Empty when neither exists.
[[nodiscard]] std::string FindCaptureHelper();

// The monitor's live capture: the helper's device on `interfaces` (empty: every interface that
// is up, loopback excluded), blocking included.
[[nodiscard]] std::shared_ptr<HelperCaptureDevice> MakeLiveCaptureDevice(
    std::vector<std::string> interfaces = {});

}  // namespace tw
