// libFuzzer target for the record splitter: the input is one read buffer of packed capture
// records as a device returns it, every length in it a claim to be checked.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/CaptureRecord.h"
#include "fuzz/FuzzSupport.h"

using tw::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> buffer(reinterpret_cast<const std::byte*>(data), size);
  tw::RecordSplitter splitter(buffer);
  const std::byte* expectedStart = buffer.data();
  std::size_t records = 0;
  for (auto bytes = splitter.Next(); !bytes.empty(); bytes = splitter.Next()) {
    Check(bytes.data() >= expectedStart, "records come in buffer order without overlap");
    Check(bytes.data() + bytes.size() <= buffer.data() + buffer.size(), "record inside buffer");
    Check(bytes.size() >= tw::kRecordHeaderSize && bytes.size() <= tw::kSlotSize,
          "a record is a header and at most one slot");
    tw::CaptureRecord record;
    Check(tw::CaptureRecord::View(bytes, record), "a split record has a header");
    Check(record.payload.size() == record.header.payloadLen, "the whole stated payload is there");
    Check(record.payload.data() == bytes.data() + tw::kRecordHeaderSize, "payload follows header");
    Check(!tw::ProtocolName(record.header.etherType, record.header.ipProtocol).empty(),
          "every record has a protocol name");
    expectedStart = bytes.data() + bytes.size();
    Check(splitter.Offset() >= static_cast<std::size_t>(expectedStart - buffer.data()),
          "offset past the record handed out");
    ++records;
  }
  Check(splitter.Offset() == size, "the batch ends at the end of the buffer");
  Check(splitter.Next().empty(), "an ended batch stays ended");
  Check(records + splitter.Dropped() <= size / tw::kRecordHeaderSize, "no record from nothing");

  // A view of any prefix never reaches past the bytes given.
  tw::CaptureRecord view;
  if (tw::CaptureRecord::View(buffer, view)) {
    Check(view.payload.data() + view.payload.size() <= buffer.data() + buffer.size(),
          "view inside its bytes");
  } else {
    Check(size < tw::kRecordHeaderSize, "a view fails only without a header");
  }
  return 0;
}
