/*
 * Writes capture files and builds link-layer headers for tests. WritePcap goes through libpcap's
 * dump writer on a dead handle. WritePcapng assembles a pcapng file in a string: a section header,
 * one interface description and one enhanced packet block per packet, all in host byte order, then
 * writes it in one go. CookedSll and CookedSll2 put a Linux cooked header in front of a
 * network-layer packet. TempDir makes a private folder, gives out paths inside it through File,
 * and deletes it with everything in it on destruction.
 */
#include "CaptureFileWriter.h"

#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tw::test {

bool WritePcap(const std::string& path, int linkType, const std::vector<FilePacket>& packets) {
  // The dead handle captures nothing. It only carries the link type and a snap length of 65535
  // into the file header.
  pcap_t* dead = pcap_open_dead(linkType, 65535);
  if (dead == nullptr) return false;
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    pcap_close(dead);
    return false;
  }
  for (const FilePacket& p : packets) {
    pcap_pkthdr h{};
    h.ts.tv_sec = p.sec;
    h.ts.tv_usec = p.usec;
    h.caplen = static_cast<bpf_u_int32>(p.bytes.size());
    // An originalLength of 0 means the packet was not cut, so the wire length equals the captured
    // length.
    h.len = p.originalLength != 0 ? p.originalLength : h.caplen;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &h,
              reinterpret_cast<const u_char*>(p.bytes.data()));
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
  return true;
}

namespace {

// Appends the value's bytes in host order. The pcapng byte-order magic is written the same way,
// which lets a reader tell which order that is.
void Put32(std::string& out, std::uint32_t v) {
  out.append(reinterpret_cast<const char*>(&v), 4);
}
void Put16(std::string& out, std::uint16_t v) {
  out.append(reinterpret_cast<const char*>(&v), 2);
}

}  // namespace

bool WritePcapng(const std::string& path, int linkType, const std::vector<FilePacket>& packets) {
  std::string out;
  Put32(out, 0x0A0D0D0A);  // section header
  // Block length 28: type, length, byte-order magic, two 16-bit version halves, the 8-byte section
  // length and the trailing copy of the length.
  Put32(out, 28);
  Put32(out, 0x1A2B3C4D);
  Put16(out, 1);
  Put16(out, 0);
  Put32(out, 0xFFFFFFFF);  // section length unknown
  Put32(out, 0xFFFFFFFF);
  Put32(out, 28);
  Put32(out, 1);  // interface description
  // Block length 20: type, length, link type, a reserved half, snap length and trailing length.
  // With no options the packet stamps are in microseconds.
  Put32(out, 20);
  Put16(out, static_cast<std::uint16_t>(linkType));
  Put16(out, 0);
  Put32(out, 65535);
  Put32(out, 20);
  for (const FilePacket& p : packets) {
    // Packet data is padded to a 4-byte boundary. For example, 61 bytes pad to 64, and the block
    // totals 32 + 64 = 96 bytes; the 32 is seven header words plus the trailing length.
    const std::size_t padded = (p.bytes.size() + 3) & ~std::size_t{3};
    const auto total = static_cast<std::uint32_t>(32 + padded);
    const std::uint64_t ts = std::uint64_t{p.sec} * 1000000 + p.usec;  // microseconds by default
    Put32(out, 6);                                                     // enhanced packet
    Put32(out, total);
    Put32(out, 0);
    // The 64-bit stamp is stored high word first.
    Put32(out, static_cast<std::uint32_t>(ts >> 32));
    Put32(out, static_cast<std::uint32_t>(ts));
    Put32(out, static_cast<std::uint32_t>(p.bytes.size()));
    Put32(out,
          p.originalLength != 0 ? p.originalLength : static_cast<std::uint32_t>(p.bytes.size()));
    out.append(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
    out.append(padded - p.bytes.size(), '\0');
    Put32(out, total);
  }
  // The result is the stream's state after the whole string is written.
  std::ofstream file(path, std::ios::binary);
  file << out;
  return static_cast<bool>(file);
}

std::vector<std::byte> CookedSll(std::uint16_t packetType, std::uint16_t etherType,
                                 const std::vector<std::byte>& network) {
  // The 16-byte cooked header, all fields big-endian: packet type, ARPHRD type 1, address length
  // 6, an 8-byte address left zero, then the EtherType.
  std::vector<std::byte> out(16);
  out[0] = std::byte(packetType >> 8);
  out[1] = std::byte(packetType & 0xFF);
  out[3] = std::byte{1};  // ARPHRD_ETHER
  out[5] = std::byte{6};
  out[14] = std::byte(etherType >> 8);
  out[15] = std::byte(etherType & 0xFF);
  out.insert(out.end(), network.begin(), network.end());
  return out;
}

std::vector<std::byte> CookedSll2(std::uint8_t packetType, std::uint16_t etherType,
                                  const std::vector<std::byte>& network) {
  // The 20-byte second version orders its fields differently: EtherType, two reserved bytes, a
  // 4-byte interface index set to 2, the ARPHRD type, a one-byte packet type, address length 6 and
  // a zeroed 8-byte address.
  std::vector<std::byte> out(20);
  out[0] = std::byte(etherType >> 8);
  out[1] = std::byte(etherType & 0xFF);
  out[7] = std::byte{2};  // interface index
  out[9] = std::byte{1};  // ARPHRD_ETHER
  out[10] = std::byte{packetType};
  out[11] = std::byte{6};
  out.insert(out.end(), network.begin(), network.end());
  return out;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tw-platform-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place. If it fails, path_ stays empty.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps removal failures from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace tw::test
