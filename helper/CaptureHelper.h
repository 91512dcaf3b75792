#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/CaptureDevice.h"
#include "core/Event.h"
#include "platform/CaptureHelperProtocol.h"

namespace tw {

class LinuxCaptureDevice;

// The helper's side of the conversation with its monitor, on the socket `fd`: it checks every
// request (DecodeHelperRequest), runs the live capture device with the nftables firewall on the
// interfaces asked for, and carries the captured batches to the monitor through a ring in
// shared memory. The ring's slots are the device's read buffers: a filled one is noted to the
// monitor, which copies it out and releases it; a slot is queued to the device again only when
// the monitor releases it, in order. The capture socket itself never leaves this process.
class CaptureHelper {
 public:
  explicit CaptureHelper(int fd);
  ~CaptureHelper();
  CaptureHelper(const CaptureHelper&) = delete;
  CaptureHelper& operator=(const CaptureHelper&) = delete;

  // Serves requests until the monitor's end closes, then stops capture, removes the blocking
  // rules and returns.
  void Serve();

 private:
  enum class SlotState { Idle, Queued, Held };
  struct Slot {
    ReadRequest request;
    std::unique_ptr<Event> completion = std::make_unique<Event>();
    SlotState state = SlotState::Idle;
    std::uint32_t batch = 0;
  };

  void Handle(const HelperRequest& request);
  void Reply(std::uint32_t sequence, bool ok, const std::string& text, int fd = -1);
  void Open(const HelperRequest& request);
  void StopCapture(std::uint32_t sequence);
  void Release(const HelperRequest& request);
  bool Queue(std::size_t index);  // with mutex_ held
  void Forward();
  void Shutdown();

  int fd_;
  std::mutex sendMutex_;
  std::unique_ptr<LinuxCaptureDevice> device_;
  std::byte* ring_ = nullptr;
  bool blocking_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<Slot, kHelperSlotCount> slots_;
  std::deque<std::size_t> queued_;  // slots in the order the device fills them
  std::uint32_t batches_ = 0;
  bool forwarding_ = false;  // the forwarder is busy with a completed slot
  bool stop_ = false;
  std::thread forwarder_;
};

// The checks the program makes before it serves anyone: `fd` is a SOCK_SEQPACKET Unix socket
// whose other end belongs to this process's parent and real user. Empty when so, else why not.
[[nodiscard]] std::string CheckMonitorSocket(int fd);

}  // namespace tw
