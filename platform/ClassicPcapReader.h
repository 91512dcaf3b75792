#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tw {

// Reads the packets of a classic pcap file (version 2.4, microsecond or nanosecond time stamps,
// either byte order) straight from the file into a buffer of its own and hands each packet out
// where it lies: libpcap copies every packet once more, through stdio, and locks the stream
// twice a packet. It hands out exactly what libpcap's pcap_next_ex gives for the same packets
// (microsecond stamps), and nothing it cannot vouch for: another format or
// version, a link type the replay does not play, a packet libpcap would cut or refuse, a stamp
// libpcap might read otherwise, a cut-off end, a failed read. There Next says Stop, having
// handed out every packet before it, and the caller goes on with libpcap from that packet, so
// that libpcap's own words describe whatever is wrong.
class ClassicPcapReader {
 public:
  // Null when the file cannot be opened or is not one this reader reads.
  [[nodiscard]] static std::unique_ptr<ClassicPcapReader> Open(const std::string& path);
  ~ClassicPcapReader();
  ClassicPcapReader(const ClassicPcapReader&) = delete;
  ClassicPcapReader& operator=(const ClassicPcapReader&) = delete;

  enum class Result { Packet, End, Stop };
  // Packet: `header` and `data` describe the next packet; `data` holds until the next call.
  [[nodiscard]] Result Next(pcap_pkthdr& header, const u_char*& data);
  // The packets handed out so far.
  [[nodiscard]] std::uint64_t Delivered() const { return delivered_; }

  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

 private:
  ClassicPcapReader(int fd, bool swapped, bool nanoseconds, std::uint32_t snapshot);
  // Makes `wanted` bytes readable from start_ on; false at the end of the file or on an error.
  bool Fill(std::size_t wanted);
  [[nodiscard]] std::uint32_t Word(const std::byte* at) const;

  int fd_;
  bool swapped_;
  bool nanoseconds_;
  std::uint32_t snapshot_;  // the longest packet libpcap hands out whole
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t start_ = 0;  // the next unread byte in the buffer
  std::size_t end_ = 0;    // past the last byte read into it
  bool atEnd_ = false;     // the file has nothing more
  bool failed_ = false;    // a read failed
  std::uint64_t delivered_ = 0;
};

}  // namespace tw
