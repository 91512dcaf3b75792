// libFuzzer target for the frame packer: any captured bytes, either link start, any output
// room. The first three input bytes choose the start, the EtherType and the room.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/FramePacker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  tw::CapturedFrame frame;
  frame.start = (data[0] & 1) != 0 ? tw::LinkStart::Network : tw::LinkStart::Ethernet;
  frame.etherType = (data[0] & 2) != 0 ? tw::kEtherIPv4 : static_cast<std::uint16_t>(data[1] << 8);
  // Exact-size copies, so that any read past the frame or the room is caught.
  const std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(data) + 3,
                                     reinterpret_cast<const std::byte*>(data) + size);
  frame.bytes = bytes;
  const std::size_t room = (data[2] & 0x80) != 0 ? tw::kMaxRecordSize : data[2] * 12u;
  std::vector<std::byte> out(room);
  const std::size_t n = tw::PackRecord(frame, out);
  if (n == 0) return 0;
  tw::CaptureRecordHeader header;
  std::memcpy(&header, out.data(), sizeof header);
  if (n > room || n != tw::kRecordHeaderSize + header.payloadLen ||
      header.payloadLen > tw::kMaxEthernetFrame)
    __builtin_trap();
  if (header.etherType != tw::kEtherIPv4 && (header.ipProtocol != 0 || header.srcPort != 0))
    __builtin_trap();
  return 0;
}
