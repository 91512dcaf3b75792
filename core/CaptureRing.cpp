/*
 * Fills the single-producer ring. A read's batch is cut into record spans once, and each record is
 * copied into the slot at the producer index. The new index is published with release only after
 * the copy, so a consumer's acquire load sees a finished slot. Records the splitter refused are
 * added to the ring's drop counter.
 */
#include "core/CaptureRing.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tw {

// With nothrow the pointer is null when allocation fails, which Allocated() reports; the trailing
// () zeroes the block.
CaptureRing::CaptureRing() : slots_(new (std::nothrow) std::byte[kRingBytes]()) {}

void CaptureRing::Append(std::span<const std::byte> record) {
  const std::uint32_t index = producerIndex_.load(std::memory_order_relaxed);
  std::memcpy(slots_.get() + std::size_t{index} * kSlotSize, record.data(),
              std::min(record.size(), kSlotSize));
  // The copy precedes this release store; reordering them would let the consumer read a
  // half-written slot.
  producerIndex_.store(NextRingIndex(index), std::memory_order_release);
}

void SplitBatch::Split(std::span<const std::byte> batch) {
  // Clearing keeps the vector's capacity, so a SplitBatch reused after Reserve does not allocate.
  records.clear();
  RecordSplitter splitter(batch);
  for (auto record = splitter.Next(); !record.empty(); record = splitter.Next())
    records.push_back(record);
  refused = splitter.Dropped();
}

std::uint32_t CaptureRing::AppendBatch(std::span<const std::byte> batch, PayloadTest payloadRead) {
  SplitBatch split;
  split.Split(batch);
  return AppendRecords(split, payloadRead);
}

std::uint32_t CaptureRing::AppendRecords(const SplitBatch& batch, PayloadTest payloadRead) {
  for (std::span<const std::byte> record : batch.records) {
    if (payloadRead != nullptr) {
      CaptureRecordHeader header;  // the splitter hands out whole headers only
      std::memcpy(&header, record.data(), sizeof header);
      // A turned-down record is cut to its 36 header bytes, so only those are copied into the
      // slot.
      if (!payloadRead(header)) record = record.first(sizeof header);
    }
    Append(record);
  }
  if (batch.refused != 0) dropped_.fetch_add(batch.refused, std::memory_order_relaxed);
  // This counts only the records copied; refused ones are not included.
  return static_cast<std::uint32_t>(batch.records.size());
}

}  // namespace tw
