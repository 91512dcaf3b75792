#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/Event.h"

namespace tw {

// One overlapped read: the device fills `buffer` (up to `capacity` bytes of packed capture
// records) and then sets `completion`. The acquisition thread owns the request and its buffer.
struct ReadRequest {
  std::byte* buffer = nullptr;
  std::uint32_t capacity = 0;
  Event* completion = nullptr;
};

enum class QueueResult {
  Pending,          // the device will set the completion event later
  CompletedAtOnce,  // the read finished during the call; the completion event is set too
  Failed,           // nothing was queued
};

// The channel to the capture source: the filter driver's six operations plus what overlapped
// reads need. A live interface, a capture-file replay and the test fake stand behind it.
class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;

  [[nodiscard]] virtual bool Open() = 0;
  virtual void Close() = 0;
  // image: the firewall RuleTableImage, 16012 bytes.
  [[nodiscard]] virtual bool SetBlockingTable(std::span<const std::byte> image) = 0;
  [[nodiscard]] virtual bool StopBlocking() = 0;
  [[nodiscard]] virtual bool StartCapture() = 0;
  [[nodiscard]] virtual bool StopCapture() = 0;

  [[nodiscard]] virtual QueueResult QueueRead(ReadRequest& request) = 0;
  // The result of a read whose completion event is set: true with the bytes transferred, or
  // false when the read failed. A cancelled read reports failure.
  [[nodiscard]] virtual bool GetReadResult(ReadRequest& request, std::uint32_t& bytes) = 0;
  // Cancels every outstanding read; each one's completion event is set once it has finished.
  virtual void CancelAll() = 0;
  // After StopCapture: what the source lost while it ran, one line each for the error log.
  [[nodiscard]] virtual std::vector<std::string> LossReport() { return {}; }
  // Why the last Open, StartCapture, SetBlockingTable or StopBlocking failed, in words a user
  // can act on; empty when the source cannot say.
  [[nodiscard]] virtual std::string FailureCause() const { return {}; }
  // After a SetBlockingTable that worked: what the blocking does not cover (outgoing frames
  // pass, their drops go unlisted); empty when it is wholly in force.
  [[nodiscard]] virtual std::string BlockingShortfall() const { return {}; }
  // True for a source that completes a read only once every running consumer's ring has room
  // for its records (a file replay paced to its consumers). Its batches are then copied even to
  // a consumer still busy with the last one, instead of being lost to it as a live batch is.
  // Every device answers (a wrapper forwards), since a wrong "no" loses records.
  [[nodiscard]] virtual bool PacedToRingRoom() const = 0;
  // Whether the source can hold traffic back for now: its own buffer (a kernel ring, say) is
  // below its high-water mark, so the reader may wait for a slow consumer instead of passing a
  // batch over. False for a source that cannot hold anything back, once it is past the mark,
  // and when it is not capturing. The reader asks while it waits, every millisecond or so.
  // Every device answers (a wrapper forwards): a wrong "yes" would make a list that has stopped
  // reading cost the recording its packets, a wrong "no" loses the list records it could take.
  [[nodiscard]] virtual bool HasHeadroom() = 0;
};

}  // namespace tw
