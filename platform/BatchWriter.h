#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/FramePacker.h"
#include "platform/ReadQueue.h"

namespace tw {

// Packs records into the read being filled and completes it: the filling half of a device,
// run on the device's own thread.
class BatchWriter {
 public:
  // `delivered` counts the records of completed reads, before their completion is signalled.
  BatchWriter(ReadQueue& reads, std::uint32_t maxRecords, std::atomic<std::uint64_t>& delivered)
      : reads_(reads), maxRecords_(maxRecords), delivered_(delivered) {}
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Makes sure a read is being filled, waiting up to `wait` for one to be queued.
  [[nodiscard]] bool Ready(std::chrono::microseconds wait);
  // Packs the frame into the current read (Ready must have said so); the record's bytes, still
  // writable until Settle. Empty when the read was cancelled meanwhile.
  [[nodiscard]] std::span<std::byte> Append(const CapturedFrame& frame);
  // After an Append: completes the read when it cannot take another full record or holds the
  // maximum count, first waiting until the reader and consumers may take it. False when that
  // wait was interrupted.
  [[nodiscard]] bool Settle();
  // Completes a read holding records: `wait` true waits as Settle does; false completes only
  // when that can be done at once. True when nothing is left waiting.
  bool Flush(bool wait);
  // Stopping: completes what the current read holds, or gives an empty one back.
  void Finish();

  [[nodiscard]] bool HasRecords() const { return current_ != nullptr && count_ > 0; }

 private:
  void Complete();
  bool DropIfCancelled();
  [[nodiscard]] Handover NextHandover() const;

  ReadQueue& reads_;
  std::uint32_t maxRecords_;
  ReadRequest* current_ = nullptr;
  std::size_t used_ = 0;
  std::uint32_t count_ = 0;
  std::atomic<std::uint64_t>& delivered_;
};

}  // namespace tw
