#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/CaptureRecord.h"

namespace tw {

inline constexpr std::uint32_t kRingSlots = 500;
inline constexpr std::size_t kRingBytes = kRingSlots * kSlotSize;  // 776000

using RingSlot = std::span<const std::byte, kSlotSize>;

// A read's batch cut into its records once, for every ring it goes to.
struct SplitBatch {
  std::vector<std::span<const std::byte>> records;
  // Records the splitter refused (longer than a slot, or running past the batch).
  std::uint32_t refused = 0;

  // Room for the most records a batch of `bytes` can hold, so that Split never allocates.
  void Reserve(std::size_t bytes) { records.reserve(bytes / kRecordHeaderSize + 1); }
  void Split(std::span<const std::byte> batch);
};

// One producer, one consumer, no lock: 500 record slots of 1552 bytes in one block and the
// producer index, the slot the next record goes to. The producer finishes a slot before it
// publishes the index (release); the consumer loads the index (acquire) before it reads a slot.
// There is no count and no overrun detection: a producer more than 500 records ahead
// overwrites unread slots.
class CaptureRing {
 public:
  // Allocates the block once, zeroed. Check Allocated(): the owner reports a failure itself.
  CaptureRing();
  CaptureRing(const CaptureRing&) = delete;
  CaptureRing& operator=(const CaptureRing&) = delete;

  [[nodiscard]] bool Allocated() const { return slots_ != nullptr; }

  // Producer side. Copies one record to the start of the slot at the producer index, never
  // more than a slot, then advances the index (499 is followed by 0).
  void Append(std::span<const std::byte> record);
  // Copies every record of a read's batch, walking it from its start; how many it copied.
  // Records the splitter refuses (longer than a slot, or running past the batch) are counted
  // in Dropped().
  // With `payloadRead`, a record it turns down gets only its header copied: for a consumer that
  // never reads past the header of such a record, which then need not be copied whole.
  using PayloadTest = bool (*)(const CaptureRecordHeader&);
  std::uint32_t AppendBatch(std::span<const std::byte> batch, PayloadTest payloadRead = nullptr);
  // The same for a batch split already.
  std::uint32_t AppendRecords(const SplitBatch& batch, PayloadTest payloadRead = nullptr);

  // Consumer side.
  [[nodiscard]] std::uint32_t ProducerIndex() const {
    return producerIndex_.load(std::memory_order_acquire);
  }
  [[nodiscard]] RingSlot Slot(std::uint32_t index) const {
    return RingSlot(slots_.get() + std::size_t{index % kRingSlots} * kSlotSize, kSlotSize);
  }

  // Records refused since the ring was built; read by anyone, for diagnostics.
  [[nodiscard]] std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<std::byte[]> slots_;
  std::atomic<std::uint32_t> producerIndex_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

// Slots between a consumer index and the producer index, modulo the ring.
[[nodiscard]] constexpr std::uint32_t RingDistance(std::uint32_t consumer, std::uint32_t producer) {
  return (producer + kRingSlots - consumer) % kRingSlots;
}
[[nodiscard]] constexpr std::uint32_t NextRingIndex(std::uint32_t index) {
  return index + 1 == kRingSlots ? 0 : index + 1;
}

}  // namespace tw
