/*
 * Reads classic pcap records directly from a file descriptor into a 1 MiB buffer and hands out
 * pointers into that buffer. Open checks the 24-byte file header (magic and byte order, version
 * 2.4, link type) and settles the snapshot length. Next then takes one 16-byte record header and
 * its packet at a time through Fill. Fill moves the unread bytes to the front of the buffer and
 * reads more only when too few are buffered.
 */
#include "platform/ClassicPcapReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace tw {
namespace {

constexpr std::size_t kFileHeaderSize = 24;
constexpr std::size_t kRecordHeaderSize = 16;
constexpr std::uint32_t kMicroMagic = 0xA1B2C3D4u;
constexpr std::uint32_t kNanoMagic = 0xA1B23C4Du;
// The longest packet libpcap takes from a file of the link types the replay plays.
constexpr std::uint32_t kLongestPacket = 262144;

std::uint32_t Swapped(std::uint32_t v) {
  return __builtin_bswap32(v);
}

// The file's link types (not libpcap's numbers for them) that the replay plays: Ethernet, Linux
// cooked v1 and v2, raw IP, IPv4, IPv6, BSD loopback (host and network order).
bool Played(std::uint32_t linkType) {
  switch (linkType) {
    case 0:
    case 1:
    case 101:
    case 108:
    case 113:
    case 228:
    case 229:
    case 276:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<ClassicPcapReader> ClassicPcapReader::Open(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO; the fstat check below then refuses anything
  // that is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::byte header[kFileHeaderSize] = {};
  std::size_t got = 0;
  bool readable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // A file shorter than 24 bytes ends the loop with `readable` false and is refused below; EINTR
  // retries the read.
  while (readable && got < sizeof header) {
    const ssize_t n = ::read(fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) readable = false;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::uint32_t magic = 0;
  std::memcpy(&magic, header, 4);
  // A magic that reads as the byte-swapped form of a known one means the other byte order; `field`
  // and the version words are swapped back to match.
  const bool swapped = magic == Swapped(kMicroMagic) || magic == Swapped(kNanoMagic);
  if (swapped) magic = Swapped(magic);
  auto field = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, header + at, 4);
    return swapped ? Swapped(v) : v;
  };
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::memcpy(&major, header + 4, 2);
  std::memcpy(&minor, header + 6, 2);
  if (swapped) {
    major = static_cast<std::uint16_t>(__builtin_bswap16(major));
    minor = static_cast<std::uint16_t>(__builtin_bswap16(minor));
  }
  // The link type is the word at offset 20 and the snapshot length the word at offset 16.
  if (!readable || (magic != kMicroMagic && magic != kNanoMagic) || major != 2 || minor != 4 ||
      !Played(field(20))) {
    ::close(fd);
    return nullptr;
  }
  std::uint32_t snapshot = field(16);
  // A header snapshot of 65535 keeps 65535, while 0 or anything above 262144 becomes 262144.
  if (snapshot == 0 || snapshot > kLongestPacket) snapshot = kLongestPacket;
  auto reader = std::unique_ptr<ClassicPcapReader>(
      new (std::nothrow) ClassicPcapReader(fd, swapped, magic == kNanoMagic, snapshot));
  if (!reader || !reader->buffer_) return nullptr;  // the destructor closes the file
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return reader;
}

ClassicPcapReader::ClassicPcapReader(int fd, bool swapped, bool nanoseconds, std::uint32_t snapshot)
    : fd_(fd),
      swapped_(swapped),
      nanoseconds_(nanoseconds),
      snapshot_(snapshot),
      buffer_(new (std::nothrow) std::byte[kBufferSize]) {}

ClassicPcapReader::~ClassicPcapReader() {
  ::close(fd_);
}

std::uint32_t ClassicPcapReader::Word(const std::byte* at) const {
  std::uint32_t v = 0;
  std::memcpy(&v, at, 4);
  return swapped_ ? Swapped(v) : v;
}

// Returns at once when enough bytes are already buffered. Otherwise it moves the unread tail to
// the front and reads until `wanted` bytes are present. A record is at most 16 + 262144 bytes, so
// it fits the 1 MiB buffer. End of file and a read error both set atEnd_, but only an error sets
// failed_.
bool ClassicPcapReader::Fill(std::size_t wanted) {
  if (end_ - start_ >= wanted) return true;
  if (atEnd_ || wanted > kBufferSize) return false;
  if (start_ != 0) {
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ < wanted) {
    const ssize_t n = ::read(fd_, buffer_.get() + end_, kBufferSize - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      atEnd_ = true;
      failed_ = n < 0;
      return false;
    }
    end_ += static_cast<std::size_t>(n);
  }
  return true;
}

ClassicPcapReader::Result ClassicPcapReader::Next(pcap_pkthdr& header, const u_char*& data) {
  // The result is End only when the file ended cleanly with no bytes left over; a partial record
  // header or a failed read gives Stop.
  if (!Fill(kRecordHeaderSize))
    return end_ == start_ && atEnd_ && !failed_ ? Result::End : Result::Stop;
  const std::byte* record = buffer_.get() + start_;
  const std::uint32_t seconds = Word(record);
  const std::uint32_t fraction = Word(record + 4);
  const std::uint32_t caplen = Word(record + 8);
  // Where libpcap would cut or refuse the packet, or reads the stamp with a sign (as it does
  // one in the file's order but not one swapped).
  if (caplen > snapshot_ || ((seconds | fraction) & 0x80000000u) != 0) return Result::Stop;
  if (!Fill(kRecordHeaderSize + caplen)) return Result::Stop;
  // Fill may have moved the buffer's contents to the front, so the record pointer is taken again.
  record = buffer_.get() + start_;
  header.ts.tv_sec = static_cast<time_t>(seconds);
  // Nanosecond files are reduced to microseconds: a fraction of 123456789 gives 123456.
  header.ts.tv_usec = static_cast<suseconds_t>(nanoseconds_ ? fraction / 1000 : fraction);
  header.caplen = caplen;
  header.len = Word(record + 12);
  data = reinterpret_cast<const u_char*>(record + kRecordHeaderSize);
  // Moving start_ past the record leaves `data` valid only until the next Fill moves or overwrites
  // the buffer.
  start_ += kRecordHeaderSize + caplen;
  ++delivered_;
  return Result::Packet;
}

}  // namespace tw
