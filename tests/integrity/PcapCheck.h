#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tw::test {

// One packet as a capture file holds it.
struct ReadPacket {
  std::uint32_t sec = 0;
  std::uint32_t usec = 0;
  std::uint32_t wireLength = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const ReadPacket&) const = default;
};

// A capture file read with libpcap to its end.
struct PcapRead {
  bool opened = false;
  int linkType = -1;
  std::vector<ReadPacket> packets;
  // Empty when every packet was read and the file ended where the last one did; else what
  // libpcap said.
  std::string error;
};
[[nodiscard]] PcapRead ReadWithLibpcap(const std::filesystem::path& file);

// The same file read by tshark: the length of each frame it read, and whether it read the file
// without complaint. `available` is false when tshark is not installed.
struct TsharkRead {
  bool available = false;
  bool clean = false;
  std::vector<std::uint32_t> lengths;
  std::string complaint;
};
[[nodiscard]] TsharkRead ReadWithTshark(const std::filesystem::path& file);

}  // namespace tw::test
