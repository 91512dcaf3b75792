#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/CaptureRecord.h"
#include "display/MainList.h"

namespace tw {

// The main list in packet mode: one line per displayed packet, newest at the top, and a copy
// of the record behind each of the newest 500 lines.
class PacketList {
 public:
  static constexpr int kHistorySlots = 500;
  static constexpr int kLastLineNumber = 1000000;  // the line after it is numbered 1

  explicit PacketList(const MainListContext& context);

  // The display thread sent the record in its packet scratch slot.
  void AddPacketLine(std::span<const std::byte> record);
  // The display thread passed over that many records.
  void AddSkippedLine(std::uint32_t skipped);

  // The record behind list row `row`: 1552 bytes, all zero for a skipped-packets line. Empty
  // when the row does not exist.
  [[nodiscard]] std::span<const std::byte> HistoryRecord(int row) const;

  // Under the list lock: a copy of the packet behind row `row` for the detail viewer; empty
  // for a skipped-packets line and for a row older than the history holds.
  [[nodiscard]] std::vector<std::byte> PacketOfRow(int row) const;

  // Part of clearing the list in packet mode; the caller holds the list lock.
  void ResetLocked();

  [[nodiscard]] int LineNumber() const { return lineNumber_; }
  // Lets a test reach the wrap of the numbers without listing a million lines.
  void SetLineNumberForTest(int number) { lineNumber_ = number; }
  [[nodiscard]] int HistoryIndex() const { return historyIndex_; }

 private:
  // record null: a skipped-packets line for `skipped` records.
  void AddLine(std::span<const std::byte> record, std::uint32_t skipped);

  MainListContext context_;
  std::unique_ptr<std::byte[]> history_;  // kHistorySlots slots of kSlotSize bytes
  int lineNumber_ = 0;
  int historyIndex_ = -1;
};

}  // namespace tw
