/*
 * Runs a capture device the way the acquisition loop does, over a ring of read slots. Each Slot
 * owns a buffer and a completion event, plus the ReadRequest that points at them. QueueAll submits
 * the idle slots, and Pump takes completions strictly in ring order through awaited_, splits each
 * buffer into records and queues it again. CancelAndWait drains the ring on shutdown.
 */
#include "DeviceReader.h"

#include <cstring>

#include "core/Event.h"

namespace tw::test {

// Held through unique_ptr, so the buffer and event the request points at keep their addresses
// while slots_ grows.
struct DeviceReader::Slot {
  std::vector<std::byte> buffer;
  Event event;
  ReadRequest request;
  bool queued = false;
};

DeviceReader::DeviceReader(CaptureDevice& device, std::size_t reads, std::uint32_t capacity)
    : device_(device) {
  for (std::size_t i = 0; i < reads; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->buffer.resize(capacity);
    slot->request = {slot->buffer.data(), capacity, &slot->event};
    slots_.push_back(std::move(slot));
  }
}

// Gives each queued read up to 5000 ms to finish before the slots and buffers are freed.
DeviceReader::~DeviceReader() {
  (void)CancelAndWait(std::chrono::milliseconds(5000));
}

bool DeviceReader::QueueAll() {
  for (auto& slot : slots_) {
    if (slot->queued) continue;
    // The event is reset before submission, so an earlier signal is not taken as this read's
    // completion.
    slot->event.Reset();
    // Stops at the first read the device does not accept as pending. The slots after it stay
    // unqueued, and the result is false.
    if (device_.QueueRead(slot->request) != QueueResult::Pending) return false;
    slot->queued = true;
  }
  return true;
}

bool DeviceReader::Pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Slot& slot = *slots_[awaited_];
    // Only the awaited slot is watched, in 20 ms waits, so completions are taken in ring order
    // even when a later slot finishes first. The deadline is checked between waits.
    if (!slot.queued || !slot.event.Wait(20)) continue;
    slot.queued = false;
    std::uint32_t bytes = 0;
    if (device_.GetReadResult(slot.request, bytes)) {
      RecordSplitter splitter({slot.buffer.data(), bytes});
      const std::size_t first = records.size();
      std::size_t count = 0;
      for (auto r = splitter.Next(); !r.empty(); r = splitter.Next()) {
        CaptureRecord view;
        // Stops at the first record View rejects, so count may be less than the number of records
        // in the buffer.
        if (!CaptureRecord::View(r, view)) break;
        records.push_back({view.header, {view.payload.begin(), view.payload.end()}});
        ++count;
      }
      batchSizes.push_back(count);
      if (onBatch) onBatch(first, count);
    } else {
      // A failed read adds no batch entry, but its slot is still queued again below.
      ++failedReads;
    }
    slot.event.Reset();
    if (device_.QueueRead(slot.request) == QueueResult::Pending) slot.queued = true;
    // With six slots, awaited_ runs 0 to 5 and then back to 0.
    awaited_ = (awaited_ + 1) % slots_.size();
  }
  return true;
}

bool DeviceReader::CancelAndWait(std::chrono::milliseconds limit) {
  device_.CancelAll();
  bool all = true;
  for (auto& slot : slots_) {
    if (!slot->queued) continue;
    // The limit applies to each queued slot in turn, not to the whole call.
    if (!slot->event.Wait(static_cast<std::uint32_t>(limit.count()))) {
      all = false;
      continue;
    }
    std::uint32_t bytes = 0;
    (void)device_.GetReadResult(slot->request, bytes);
    slot->queued = false;
  }
  return all;
}

}  // namespace tw::test
