#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/CaptureDevice.h"
#include "core/CaptureRecord.h"

namespace tw::test {

struct ReceivedRecord {
  CaptureRecordHeader header{};
  std::vector<std::byte> payload;
};

// Drives a device as the acquisition thread does: keeps reads queued, takes completions in
// ring order, re-queues, and keeps every record it was given.
class DeviceReader {
 public:
  explicit DeviceReader(CaptureDevice& device, std::size_t reads = 6,
                        std::uint32_t capacity = 388000);
  ~DeviceReader();

  [[nodiscard]] bool QueueAll();
  // Takes completed reads until `done()` holds or `limit` passes; true when done.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Cancels every read and waits for all of them to finish, as shutting down does.
  [[nodiscard]] bool CancelAndWait(std::chrono::milliseconds limit);

  // Called with each completed read's records before the read is queued again, where the
  // acquisition thread copies them into the rings.
  std::function<void(std::size_t first, std::size_t count)> onBatch;

  std::vector<ReceivedRecord> records;
  std::vector<std::size_t> batchSizes;  // records per completed read
  std::size_t failedReads = 0;

 private:
  struct Slot;
  CaptureDevice& device_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::size_t awaited_ = 0;
};

}  // namespace tw::test
