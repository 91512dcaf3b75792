#include "core/CaptureRing.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tw {

CaptureRing::CaptureRing() : slots_(new (std::nothrow) std::byte[kRingBytes]()) {}

void CaptureRing::Append(std::span<const std::byte> record) {
  const std::uint32_t index = producerIndex_.load(std::memory_order_relaxed);
  std::memcpy(slots_.get() + std::size_t{index} * kSlotSize, record.data(),
              std::min(record.size(), kSlotSize));
  producerIndex_.store(NextRingIndex(index), std::memory_order_release);
}

std::uint32_t CaptureRing::AppendBatch(std::span<const std::byte> batch, PayloadTest payloadRead) {
  std::uint32_t appended = 0;
  RecordSplitter splitter(batch);
  for (auto record = splitter.Next(); !record.empty(); record = splitter.Next()) {
    if (payloadRead != nullptr) {
      CaptureRecordHeader header;  // the splitter hands out whole headers only
      std::memcpy(&header, record.data(), sizeof header);
      if (!payloadRead(header)) record = record.first(sizeof header);
    }
    Append(record);
    ++appended;
  }
  if (splitter.Dropped() != 0) dropped_.fetch_add(splitter.Dropped(), std::memory_order_relaxed);
  return appended;
}

}  // namespace tw
