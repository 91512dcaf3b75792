/*
 * Builds the packet-mode lines of the main list and keeps beside them a ring of kHistorySlots
 * fixed-size slots, each holding the record behind one line. Both public add calls go through
 * AddLine. Under the list lock, AddLine trims the bottom row at the limit, numbers the line,
 * advances historyIndex_ to the next slot, fills that slot and inserts the line at row 0. Because
 * each new line takes both row 0 and the next slot, HistoryRecord maps row r to the slot r steps
 * behind historyIndex_. ResetLocked restarts the numbering and the ring.
 */
#include "display/PacketList.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/IpEnds.h"
#include "display/LineTexts.h"

namespace tw {

namespace {

// Columns 1 to 6 of a skipped-packets line.
constexpr const char* kSkippedMarker = "...";

}  // namespace

PacketList::PacketList(const MainListContext& context)
    : context_(context),
      history_(std::make_unique<std::byte[]>(static_cast<std::size_t>(kHistorySlots) * kSlotSize)) {
}

void PacketList::AddPacketLine(std::span<const std::byte> record) {
  if (record.size() < kRecordHeaderSize) return;
  AddLine(record, 0);
}

void PacketList::AddSkippedLine(std::uint32_t skipped) {
  AddLine({}, skipped);
}

void PacketList::AddLine(std::span<const std::byte> record, std::uint32_t skipped) {
  // These flags are checked before the lock, so a stopped, busy or scrolling list costs no
  // waiting. A record that arrives then is dropped, not kept for later.
  if (context_.listingStopped.load() != 0 || context_.busy.load() != 0 ||
      context_.scrolling.load() != 0)
    return;

  std::lock_guard listLock(context_.listLock);
  if (context_.Mode() != DisplayMode::Packet) return;

  ListControl& list = context_.list;
  // The history has 500 slots; a larger limit would give rows whose record is overwritten.
  const int limit =
      std::min(static_cast<int>(Read(context_.settings, kMaxListedPackets)), kHistorySlots);
  int lineCount = list.RowCount();
  // At the limit the bottom row goes, so the row count stays at the limit. With a limit of 0 and
  // no rows there is nothing to delete, so no line is added.
  if (lineCount >= limit) {
    if (lineCount < 1) return;
    list.DeleteRow(lineCount - 1);
    --lineCount;
  }

  ++lineNumber_;
  char number[16];
  std::snprintf(number, sizeof number, "%-6d", lineNumber_);
  // The line numbered 1000000 is still shown. The counter then drops to 0, so the next line is
  // numbered 1.
  if (lineNumber_ >= kLastLineNumber) lineNumber_ = 0;

  std::vector<std::string> texts(8);
  texts[0] = number;
  // Starting from -1, the first line takes slot 0. After slot 499 the index wraps to 0 and
  // overwrites the record of the oldest line.
  historyIndex_ = historyIndex_ + 1 == kHistorySlots ? 0 : historyIndex_ + 1;
  std::byte* slot = history_.get() + static_cast<std::size_t>(historyIndex_) * kSlotSize;

  CaptureRecord view;
  if (!CaptureRecord::View(record, view)) {
    for (int c = 1; c <= 6; ++c) texts[static_cast<std::size_t>(c)] = kSkippedMarker;
    char text[64];
    std::snprintf(text, sizeof text, "Skipped %ld packets", static_cast<long>(skipped));
    texts[7] = text;
    // Zeroed so that HistoryRecord returns all zeros for a skipped line.
    std::memset(slot, 0, kSlotSize);
  } else {
    const CaptureRecordHeader& h = view.header;
    const bool ports = h.ipProtocol == kIpTcp || h.ipProtocol == kIpUdp;
    texts[1] = LocalTimeText(h.timeSec);
    texts[2] = h.direction == 0 ? "Incoming" : "Outgoing";
    texts[3] = h.blocked == 0 ? "Allowed" : "Blocked";
    // Only ends of family 6 are shown as IPv6 addresses. Every other frame is shown with the
    // header's IPv4 fields.
    const IpEnds ends = h.etherType == kEtherIPv6 ? FrameAddresses(view) : IpEnds{};
    if (ends.family == 6) {
      texts[4] = ports ? Ipv6PortText(ends.source, h.srcPort) : Ipv6Text(ends.source);
      texts[5] = ports ? Ipv6PortText(ends.destination, h.dstPort) : Ipv6Text(ends.destination);
    } else {
      texts[4] = ports ? AddressPortText(h.srcAddr, h.srcPort) : AddressText(h.srcAddr);
      texts[5] = ports ? AddressPortText(h.dstAddr, h.dstPort) : AddressText(h.dstAddr);
    }
    texts[6] = ProtocolName(h.etherType, h.ipProtocol);
    char length[32];
    // An offloaded super-frame is one line with its whole length.
    std::snprintf(length, sizeof length, "%u bytes", FrameLength(view));
    texts[7] = length;
    // Capped at the slot size, so a long payload keeps only its first part in the history.
    const std::size_t bytes = std::min(kRecordHeaderSize + view.payload.size(), kSlotSize);
    std::memcpy(slot, record.data(), bytes);
  }

  list.InsertRow(0, texts, 0);
}

std::span<const std::byte> PacketList::HistoryRecord(int row) const {
  if (historyIndex_ < 0 || row < 0 || row >= std::min(context_.list.RowCount(), kHistorySlots))
    return {};
  // The mod is applied around the added kHistorySlots so a negative difference wraps. For example,
  // historyIndex_ 2 and row 4 give -2, which becomes 498.
  const int slot = ((historyIndex_ - row) % kHistorySlots + kHistorySlots) % kHistorySlots;
  return {history_.get() + static_cast<std::size_t>(slot) * kSlotSize, kSlotSize};
}

std::vector<std::byte> PacketList::PacketOfRow(int row) const {
  if (row < 0 || row >= context_.list.RowCount() || context_.list.Text(row, 1) == kSkippedMarker)
    return {};
  const std::span<const std::byte> slot = HistoryRecord(row);
  return {slot.begin(), slot.end()};
}

void PacketList::ResetLocked() {
  lineNumber_ = 0;
  historyIndex_ = -1;
}

}  // namespace tw
