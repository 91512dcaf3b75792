/*
 * Fills one ReadRequest at a time from the ReadQueue. Ready takes a queued read and resets the
 * counters, and Append packs frames into it. Settle, Flush or Finish then complete it, or give it
 * back when it holds no records. Each entry point first checks for a cancellation by the reader
 * and, if there is one, fails the read and forgets it, so a cancelled read is never completed.
 */
#include "platform/BatchWriter.h"

namespace tw {

bool BatchWriter::DropIfCancelled() {
  if (current_ == nullptr || !reads_.Cancelled(*current_)) return false;
  reads_.Fail(*current_);
  current_ = nullptr;
  return true;
}

bool BatchWriter::Ready(std::chrono::microseconds wait) {
  DropIfCancelled();
  if (current_ != nullptr) return true;
  current_ = reads_.Take(wait);
  used_ = 0;
  count_ = 0;
  return current_ != nullptr;
}

std::span<std::byte> BatchWriter::Append(const CapturedFrame& frame) {
  if (current_ == nullptr || DropIfCancelled()) return {};
  std::span<std::byte> room(current_->buffer + used_, current_->capacity - used_);
  const std::size_t n = PackRecord(frame, room);
  if (n == 0) return {};  // only a buffer smaller than one record gets here
  used_ += n;
  ++count_;
  return room.first(n);
}

void BatchWriter::Complete() {
  // The count is added before the queue completes the read, so it never lags behind the records a
  // reader has received.
  delivered_.fetch_add(count_, std::memory_order_relaxed);
  reads_.Complete(*current_, static_cast<std::uint32_t>(used_));
  current_ = nullptr;
}

Handover BatchWriter::NextHandover() const {
  // Under room pacing the handover carries this read's record count; otherwise it is a plain
  // drained handover.
  return reads_.PacedByRoom() ? Handover::Batch(count_) : Handover::Drained();
}

bool BatchWriter::Settle() {
  if (current_ == nullptr) return true;
  // A read counts as full when less than one largest record still fits, or when it already holds
  // maxRecords_ records.
  const bool full = current_->capacity - used_ < kMaxRecordSize || count_ >= maxRecords_;
  if (!full) return true;
  if (!reads_.WaitReadyToComplete(current_, NextHandover())) {
    DropIfCancelled();
    // An interrupted wait still reports success when the read turned out to be cancelled, since
    // nothing is left pending.
    return current_ == nullptr;
  }
  Complete();
  return true;
}

bool BatchWriter::Flush(bool wait) {
  if (DropIfCancelled() || !HasRecords()) return true;
  const Handover handover = NextHandover();
  if (wait ? !reads_.WaitReadyToComplete(current_, handover) : !reads_.ReadyToComplete(handover)) {
    DropIfCancelled();
    return current_ == nullptr;
  }
  Complete();
  return true;
}

void BatchWriter::Finish() {
  if (current_ == nullptr || DropIfCancelled()) return;
  if (count_ > 0) {
    Complete();
  } else {
    reads_.GiveBack(*current_);
    current_ = nullptr;
  }
}

}  // namespace tw
