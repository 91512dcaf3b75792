// libFuzzer target for the live capture's frame packer: any captured bytes, either link start,
// any output room. The first three input bytes choose the start and direction, the EtherType
// of a frame without an Ethernet header (bit 2 of the first byte IPv4, bit 3 IPv6, else the
// second byte's), and the room.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/IpEnds.h"
#include "fuzz/FuzzSupport.h"
#include "platform/FramePacker.h"

using tw::fuzz::Check;

namespace {

constexpr std::byte kGuard{0xEE};

bool Untouched(const std::vector<std::byte>& bytes, std::size_t from) {
  return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                     [](std::byte b) { return b == kGuard; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  tw::CapturedFrame frame;
  frame.start = (data[0] & 1) != 0 ? tw::LinkStart::Network : tw::LinkStart::Ethernet;
  frame.direction = (data[0] >> 1) & 1;
  frame.etherType = (data[0] & 4) != 0   ? tw::kEtherIPv4
                    : (data[0] & 8) != 0 ? tw::kEtherIPv6
                                         : static_cast<std::uint16_t>(data[1] << 8);
  frame.timeSec = 1700000000;
  // Exact-size copies, so that any read past the frame is caught.
  const std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(data) + 3,
                                     reinterpret_cast<const std::byte*>(data) + size);
  frame.bytes = bytes;
  const std::size_t room = (data[2] & 0x80) != 0 ? tw::kMaxRecordSize : data[2] * 12u;

  const bool madeUp = frame.start == tw::LinkStart::Network;
  const std::size_t linkLen = madeUp ? 14 : 0;
  const std::size_t payloadLen = std::min(bytes.size() + linkLen, tw::kMaxEthernetFrame);
  const std::size_t recordLen = tw::kRecordHeaderSize + payloadLen;

  // The room, then guard bytes that must stay untouched.
  std::vector<std::byte> out(room + 16, kGuard);
  const std::size_t written = tw::PackRecord(frame, {out.data(), room});
  if (room < recordLen) {
    Check(written == 0 && Untouched(out, 0), "no room: no record, the buffer left alone");
    return 0;
  }
  Check(written == recordLen, "a record is a header and the frame, cut at 1514 bytes");
  Check(Untouched(out, written), "nothing written past the record");

  tw::CaptureRecord record;
  Check(tw::CaptureRecord::View({out.data(), written}, record), "the record views");
  Check(record.header.payloadLen == payloadLen && record.payload.size() == payloadLen,
        "the stated length is the frame's");
  Check(payloadLen == linkLen ||
            std::memcmp(record.payload.data() + linkLen, bytes.data(), payloadLen - linkLen) == 0,
        "the frame's bytes are the payload");
  if (madeUp) Check(record.header.etherType == frame.etherType, "a made-up header's EtherType");
  Check(record.header.direction == frame.direction && record.header.blocked == 0,
        "direction and blocked come from the frame");
  const bool ports = record.header.srcPort != 0 || record.header.dstPort != 0;
  if (record.header.etherType == tw::kEtherIPv6) {
    Check(record.header.srcAddr == 0 && record.header.dstAddr == 0,
          "IPv6 addresses stay in the frame");
    Check(
        !ports || record.header.ipProtocol == tw::kIpTcp || record.header.ipProtocol == tw::kIpUdp,
        "IPv6 ports only for TCP and UDP");
    const tw::IpEnds ends = tw::FrameAddresses(record);
    Check(ends.family == 0 || (ends.family == 6 && payloadLen >= 14 + 40),
          "IPv6 addresses only from a whole fixed header");
  } else if (record.header.etherType != tw::kEtherIPv4) {
    Check(record.header.ipProtocol == 0 && !ports, "ports and protocol only for IP");
  }

  // Parsing the packed Ethernet frame again finds the same fields.
  tw::CaptureRecordHeader again{};
  tw::ParseEthernetFrame(record.payload, again);
  Check(again.srcAddr == record.header.srcAddr && again.dstAddr == record.header.dstAddr &&
            again.srcPort == record.header.srcPort && again.dstPort == record.header.dstPort &&
            again.etherType == record.header.etherType &&
            again.ipProtocol == record.header.ipProtocol,
        "packing and parsing agree");
  return 0;
}
