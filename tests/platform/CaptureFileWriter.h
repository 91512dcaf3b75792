#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw::test {

struct FilePacket {
  std::vector<std::byte> bytes;
  std::uint32_t sec = 1700000000;
  std::uint32_t usec = 0;
  std::uint32_t originalLength = 0;  // 0: the captured length
};

// Writes a libpcap file with libpcap's own writer.
[[nodiscard]] bool WritePcap(const std::string& path, int linkType,
                             const std::vector<FilePacket>& packets);
// Writes a minimal pcapng file (section, one interface, enhanced packet blocks) by hand, since
// libpcap only writes the older format.
[[nodiscard]] bool WritePcapng(const std::string& path, int linkType,
                               const std::vector<FilePacket>& packets);

// Headers of the other link types around an IP packet.
[[nodiscard]] std::vector<std::byte> CookedSll(std::uint16_t packetType, std::uint16_t etherType,
                                               const std::vector<std::byte>& network);
[[nodiscard]] std::vector<std::byte> CookedSll2(std::uint8_t packetType, std::uint16_t etherType,
                                                const std::vector<std::byte>& network);

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  [[nodiscard]] std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tw::test
