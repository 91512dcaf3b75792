#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/CaptureChannels.h"
#include "core/CaptureDevice.h"
#include "core/Event.h"
#include "core/FrameLink.h"
#include "core/Notifier.h"
#include "core/SettingsStore.h"
#include "core/WorkerThread.h"

namespace tw {

inline constexpr std::uint32_t kReadLength = 388000;  // 250 full slots' worth of records
inline constexpr int kReadSlotCount = 6;
// Reads that complete at once while the six are queued are re-issued this often; one more ends
// the thread (a source that never blocks would otherwise keep it queueing for ever).
inline constexpr int kImmediateCompletionsAllowed = 101;
inline constexpr std::uint32_t kConsumerStopWaitMs = 5000;

// One of the six outstanding reads: its buffer, its own completion event and the request the
// device holds while the read is in flight.
struct ReadSlot {
  std::unique_ptr<std::byte[]> buffer;
  std::unique_ptr<Event> completion;
  ReadRequest request;
  bool issued = false;  // queued and not yet seen finished
};

// The only reader of the capture device. Keeps six reads outstanding, copies each completed
// batch into the rings of the consumers that accept data, signals them, and stops them when
// it ends, however it ends.
//
// The frame: Create(), CreateThread(), Wire(), then Resume() once the consumers are made too.
// At shut-down: set acquisitionStop, wait for acquisitionExited, Join(), delete. Whatever the
// thread uses is shared, so deleting the object (or the frame's own references) while the
// thread still runs is safe: the thread is abandoned and frees its share when it returns.
// Every ending path cancels the reads and waits until each has finished, so the device never
// writes into a buffer after the thread has ended; a device must therefore finish cancelled
// reads, and must tolerate calls after its Close() from an abandoned thread.
class CAquisitionThread {
 public:
  using RoomTest = std::function<bool(Consumer, std::uint32_t records)>;
  struct Wiring {
    std::shared_ptr<CaptureDevice> device;
    std::shared_ptr<CaptureChannels> channels;
    std::shared_ptr<FrameLink> frame;
    std::shared_ptr<Notifier> notifier;
    std::shared_ptr<SettingsStore> settings;
    // Whether a consumer's ring can take `records` more without overwriting one it has not
    // read. With it, a live batch goes to every running consumer whose ring can hold it, busy
    // or not, and is passed over (counted) by one whose ring cannot. Null: a live batch goes
    // only to a consumer that is not busy.
    RoomTest room;
  };
  // Where construction gets its buffers and events; tests make either fail.
  struct Resources {
    std::function<std::unique_ptr<std::byte[]>(std::size_t)> buffer;
    std::function<std::unique_ptr<Event>()> event;
  };

  // Allocates the six buffers and creates the six events. On failure shows the reason (a box
  // without owner) and returns null; the frame then reports its own error.
  [[nodiscard]] static std::unique_ptr<CAquisitionThread> Create(Notifier& notifier,
                                                                 const Resources& resources = {});
  // A thread that has not returned is abandoned: it keeps its buffers and everything wired
  // until it does.
  ~CAquisitionThread();
  CAquisitionThread(const CAquisitionThread&) = delete;
  CAquisitionThread& operator=(const CAquisitionThread&) = delete;

  // The thread, suspended, at a real-time priority where allowed. False when none was made.
  [[nodiscard]] bool CreateThread();
  // Before Resume(); everything the thread uses comes from here.
  void Wire(Wiring wiring);
  void Resume();
  // Waits up to timeoutMs for the thread to return; true when it has.
  [[nodiscard]] bool Join(std::uint32_t timeoutMs);

 private:
  struct Core;
  explicit CAquisitionThread(std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_;
  WorkerThread thread_;
};

}  // namespace tw
