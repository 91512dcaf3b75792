#include "platform/ReplayDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <stdio_ext.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>

#include "core/IpEnds.h"
#include "core/WorkerThread.h"
#include "platform/BatchWriter.h"
#include "platform/ClassicPcapReader.h"
#include "platform/FramePacker.h"

#ifndef DLT_LINUX_SLL2
#define DLT_LINUX_SLL2 276
#endif
#ifndef DLT_IPV4
#define DLT_IPV4 228
#endif
#ifndef DLT_IPV6
#define DLT_IPV6 229
#endif

namespace tw {
namespace {

constexpr int kPacketOutgoing = 4;  // the packet type of a cooked capture for a sent packet
constexpr std::size_t kMacsPerSource = 4;
// Gaps shorter than this are not slept: the next packet goes out a little early instead.
constexpr auto kShortestSleep = std::chrono::milliseconds(1);

struct PcapCloser {
  void operator()(pcap_t* p) const { pcap_close(p); }
};
using PcapHandle = std::unique_ptr<pcap_t, PcapCloser>;

std::uint16_t Big16(const u_char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

bool Supported(int linkType) {
  switch (linkType) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
    case DLT_NULL:
    case DLT_LOOP:
      return true;
    default:
      return false;
  }
}

std::uint16_t EtherTypeOfIpVersion(const u_char* p, std::size_t len) {
  if (len == 0) return 0;
  switch (p[0] >> 4) {
    case 4:
      return kEtherIPv4;
    case 6:
      return kEtherIPv6;
    default:
      return 0;
  }
}

std::uint16_t EtherTypeOfFamily(std::uint32_t family) {
  switch (family) {
    case 2:
      return kEtherIPv4;
    case 10:  // the IPv6 family numbers of Linux and the BSDs
    case 24:
    case 28:
    case 30:
      return kEtherIPv6;
    default:
      return 0;
  }
}

// A decoded packet: the frame to pack and, for cooked captures, its packet type.
struct Decoded {
  CapturedFrame frame;
  int packetType = -1;
};

// False when the link header is cut short.
bool Decode(int linkType, const pcap_pkthdr& h, const u_char* data, Decoded& out) {
  const std::size_t len = h.caplen;
  out.frame = {};
  out.packetType = -1;
  out.frame.timeSec = static_cast<std::uint32_t>(h.ts.tv_sec);
  out.frame.timeUsec = static_cast<std::uint32_t>(h.ts.tv_usec);
  auto network = [&](std::size_t skip, std::uint16_t etherType) {
    out.frame.start = LinkStart::Network;
    out.frame.etherType = etherType;
    out.frame.bytes = {reinterpret_cast<const std::byte*>(data) + skip, len - skip};
  };
  switch (linkType) {
    case DLT_EN10MB:
      if (len < 14) return false;
      out.frame.bytes = {reinterpret_cast<const std::byte*>(data), len};
      return true;
    case DLT_LINUX_SLL:
      if (len < 16) return false;
      out.packetType = Big16(data);
      network(16, Big16(data + 14));
      return true;
    case DLT_LINUX_SLL2:
      if (len < 20) return false;
      out.packetType = data[10];
      network(20, Big16(data));
      return true;
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
      if (len == 0) return false;
      network(0, EtherTypeOfIpVersion(data, len));
      return true;
    case DLT_NULL:
    case DLT_LOOP: {
      if (len < 4) return false;
      std::uint32_t family;
      std::memcpy(&family, data, 4);
      // The family is in the capturing host's byte order (always network order for LOOP).
      if (linkType == DLT_LOOP || family > 0xFFFF) family = ntohl(family);
      network(4, EtherTypeOfFamily(family));
      return true;
    }
    default:
      return false;
  }
}

std::uint64_t SourceMac(const Decoded& d) {
  if (d.frame.start != LinkStart::Ethernet || d.frame.bytes.size() < 12) return 0;
  std::uint64_t mac = 0;
  for (std::size_t i = 6; i < 12; ++i)
    mac = (mac << 8) | std::to_integer<std::uint64_t>(d.frame.bytes[i]);
  return mac;
}

bool CarriesAddresses(const CaptureRecordHeader& h) {
  return h.etherType == kEtherIPv4 || h.etherType == kEtherArp || h.etherType == kEtherRarp;
}

// No host sends from these, so none is a local address, however many peers it has: the
// unspecified address, IPv4 multicast and broadcast, IPv6 multicast.
bool CanBeLocal(std::uint8_t family, const std::array<std::uint8_t, 16>& a) {
  if (family == 4) return a[0] != 0 && a[0] < 224;
  return a[0] != 0xFF && std::any_of(a.begin(), a.end(), [](std::uint8_t b) { return b != 0; });
}

// An address of either family as a key for the survey's tables.
struct AddressKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::uint8_t family = 0;
  bool operator==(const AddressKey&) const = default;
};

struct AddressKeyHash {
  std::size_t operator()(const AddressKey& k) const {
    return std::hash<std::uint64_t>{}(k.high * 0x9E3779B97F4A7C15ull ^ k.low ^ k.family);
  }
};

AddressKey KeyOf(std::uint8_t family, const std::array<std::uint8_t, 16>& a) {
  AddressKey k;
  k.family = family;
  std::memcpy(&k.high, a.data(), 8);
  std::memcpy(&k.low, a.data() + 8, 8);
  return k;
}

// libpcap reads a file through stdio, by default in pieces of the file system's block size:
// a system call for every few packets. A buffer of its own makes that one per megabyte; a
// small file gets one of its own size, as a looped one is opened again on every pass.
constexpr std::size_t kFileBufferSize = std::size_t{1} << 20;
constexpr std::size_t kSmallestFileBuffer = 8192;

// An open capture file and the stdio buffer it reads through, which must outlive it.
struct PcapFile {
  std::unique_ptr<char[]> buffer;  // destroyed after the handle has closed the stream
  PcapHandle handle;
  pcap_t* get() const { return handle.get(); }
  explicit operator bool() const { return static_cast<bool>(handle); }
};

// `headerOnly`: only the file's header is to be read, through a small buffer.
PcapFile OpenFile(const std::string& path, std::string& error, bool headerOnly = false) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  PcapFile file;
  // Without waiting for a writer, should it be a named pipe: the file is read once to survey
  // it and again to play it (and again on every loop), which a pipe or device cannot give.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    error = "Can't read the capture file \"" + path + "\": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return file;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "Can't read the capture file \"" + path + "\": " +
            (S_ISFIFO(st.st_mode)   ? "it is a pipe"
             : S_ISDIR(st.st_mode)  ? "it is a folder"
             : S_ISSOCK(st.st_mode) ? "it is a socket"
                                    : "it is a device") +
            ", not a file; a capture is read more than once, so save it to a file first";
    return file;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  FILE* stream =
      flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? ::fdopen(fd, "rb") : nullptr;
  if (stream == nullptr) {
    error = "Can't read the capture file \"" + path + "\": " + std::strerror(errno);
    ::close(fd);
    return file;
  }
  (void)::posix_fadvise(::fileno(stream), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Only the thread that opened it reads the stream, and libpcap reads each packet in two
  // pieces: without the stream's lock on every piece.
  (void)::__fsetlocking(stream, FSETLOCKING_BYCALLER);
  std::size_t size = headerOnly ? kSmallestFileBuffer : kFileBufferSize;
  if (st.st_size >= 0 && !headerOnly)
    size = std::clamp(static_cast<std::size_t>(st.st_size), kSmallestFileBuffer, kFileBufferSize);
  file.buffer.reset(new (std::nothrow) char[size]);
  if (file.buffer) (void)std::setvbuf(stream, file.buffer.get(), _IOFBF, size);
  // The handle owns the stream once it is open; a failed open leaves it to us.
  file.handle.reset(pcap_fopen_offline(stream, errbuf));
  if (!file.handle) {
    std::fclose(stream);
    // libpcap's words for a file of neither format are "unknown file format".
    const bool foreign = std::string_view(errbuf).find("unknown file format") != std::string::npos;
    error = "Can't read the capture file \"" + path +
            "\": " + (foreign ? std::string("not a capture file (libpcap or pcapng)") : errbuf);
  }
  return file;
}

// The packets of a file that libpcap has opened: from the classic file's own reader while it
// vouches for them, then from libpcap, which first passes over those the reader handed out and
// so describes whatever the reader stopped at in its own words. Next is pcap_next_ex.
class PacketStream {
 public:
  PacketStream(const std::string& path, pcap_t* libpcap)
      : direct_(ClassicPcapReader::Open(path)), libpcap_(libpcap) {}

  int Next(pcap_pkthdr*& h, const u_char*& data) {
    if (direct_) {
      switch (direct_->Next(header_, data)) {
        case ClassicPcapReader::Result::Packet:
          h = &header_;
          return 1;
        case ClassicPcapReader::Result::End:
          return PCAP_ERROR_BREAK;
        case ClassicPcapReader::Result::Stop:
          break;
      }
      const std::uint64_t handedOut = direct_->Delivered();
      direct_.reset();
      for (std::uint64_t i = 0; i < handedOut; ++i)
        if (const int rc = pcap_next_ex(libpcap_, &h, &data); rc != 1) return rc;
    }
    return pcap_next_ex(libpcap_, &h, &data);
  }

 private:
  std::unique_ptr<ClassicPcapReader> direct_;
  pcap_t* libpcap_;
  pcap_pkthdr header_{};
};

}  // namespace

ReplayDevice::ReplayDevice(ReplayOptions options) : options_(std::move(options)) {}

ReplayDevice::~ReplayDevice() {
  Close();
}

void ReplayDevice::SetError(std::string text) {
  std::lock_guard lock(errorMutex_);
  error_ = std::move(text);
}

std::string ReplayDevice::Error() const {
  std::lock_guard lock(errorMutex_);
  return error_;
}

LocalAddress LocalAddress::V4(std::uint32_t address) {
  LocalAddress a;
  a.family = 4;
  std::memcpy(a.bytes.data(), &address, 4);
  return a;
}

LocalAddress LocalAddress::V6(const std::array<std::uint8_t, 16>& address) {
  LocalAddress a;
  a.family = 6;
  a.bytes = address;
  return a;
}

std::string LocalAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family != 4 && family != 6) return "(none)";
  if (inet_ntop(family == 4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text) == nullptr)
    return "(none)";
  return text;
}

bool ReplayDevice::ParseAddressList(std::string_view text, std::vector<LocalAddress>& out) {
  out.clear();
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string item(text.substr(0, comma));
    in_addr v4{};
    std::array<std::uint8_t, 16> v6{};
    if (!item.empty() && inet_pton(AF_INET, item.c_str(), &v4) == 1) {
      out.push_back(LocalAddress::V4(v4.s_addr));
    } else if (!item.empty() && inet_pton(AF_INET6, item.c_str(), v6.data()) == 1) {
      out.push_back(LocalAddress::V6(v6));
    } else {
      out.clear();
      return false;
    }
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

std::vector<LocalAddress> ReplayDevice::LocalAddresses() const {
  std::lock_guard lock(localsMutex_);
  return locals_;
}

// Reads the first packets of the file for the local addresses, when not given, and the local
// MACs. On the replay thread: a large file would otherwise hold up whoever starts the replay.
bool ReplayDevice::Survey() {
  std::string error;
  PcapFile handle = OpenFile(options_.path, error);
  if (!handle) {
    SetError(error);
    return false;
  }

  // Every address seen, by the order it was first seen in.
  struct Seen {
    LocalAddress address;
    std::uint32_t peers = 0;
    std::uint32_t firstAsSource = std::numeric_limits<std::uint32_t>::max();
    bool markedOutgoing = false;
    std::vector<std::uint64_t> macs;
  };
  std::vector<Seen> seen;
  std::unordered_map<AddressKey, std::uint32_t, AddressKeyHash> ids;
  std::unordered_set<std::uint64_t> pairs;
  std::uint32_t sources = 0;
  bool hasPacketTypes = false;
  auto idOf = [&](std::uint8_t family, const std::array<std::uint8_t, 16>& a) {
    const auto [it, added] =
        ids.try_emplace(KeyOf(family, a), static_cast<std::uint32_t>(seen.size()));
    if (added) {
      seen.push_back({});
      seen.back().address.family = family;
      seen.back().address.bytes = a;
    }
    return it->second;
  };
  // The survey reads only the link and IP headers (an IPv6 header ends 54 bytes in): packing
  // the first bytes of each frame gives the same addresses without copying whole frames.
  constexpr std::size_t kSurveyedBytes = 112;
  std::array<std::byte, kRecordHeaderSize + 14 + kSurveyedBytes> scratch;

  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  PacketStream stream(options_.path, handle.get());
  // A damaged part ends the survey; playing reports it when it gets there.
  for (std::uint64_t packets = 0; packets < options_.surveyedPackets && stream.Next(h, data) == 1;
       ++packets) {
    if (packets % 4096 == 0 && stop_.load(std::memory_order_relaxed)) return false;
    Decoded d;
    if (!Decode(linkType_, *h, data, d)) continue;
    CapturedFrame head = d.frame;
    head.bytes = head.bytes.first(std::min(head.bytes.size(), kSurveyedBytes));
    const std::size_t packed = PackRecord(head, scratch);
    CaptureRecord r;
    if (packed == 0 || !CaptureRecord::View(std::span(scratch).first(packed), r)) continue;
    const IpEnds ends = FrameAddresses(r);
    if (ends.family == 0) continue;
    if (ends.family == 4 && r.header.srcAddr == 0 && r.header.dstAddr == 0) continue;
    const std::uint32_t src = idOf(ends.family, ends.source);
    const std::uint32_t dst = idOf(ends.family, ends.destination);
    if (d.packetType >= 0) {
      hasPacketTypes = true;
      if (d.packetType == kPacketOutgoing) seen[src].markedOutgoing = true;
    }
    if (seen[src].firstAsSource == std::numeric_limits<std::uint32_t>::max())
      seen[src].firstAsSource = sources++;
    const std::uint64_t pair = (std::uint64_t{std::min(src, dst)} << 32) | std::max(src, dst);
    if (src != dst && pairs.insert(pair).second) {
      ++seen[src].peers;
      ++seen[dst].peers;
    }
    if (const std::uint64_t mac = SourceMac(d); mac != 0) {
      auto& list = seen[src].macs;
      if (list.size() < kMacsPerSource && std::find(list.begin(), list.end(), mac) == list.end())
        list.push_back(mac);
    }
  }

  std::vector<LocalAddress> locals = options_.localAddresses;
  if (locals.empty()) {
    for (const std::uint8_t family : {std::uint8_t{4}, std::uint8_t{6}}) {
      const Seen* best = nullptr;
      for (const Seen& s : seen) {
        if (s.address.family != family || !CanBeLocal(family, s.address.bytes)) continue;
        if (hasPacketTypes) {
          if (s.markedOutgoing) locals.push_back(s.address);
        } else if (s.peers > 0 &&
                   (best == nullptr || s.peers > best->peers ||
                    (s.peers == best->peers && s.firstAsSource < best->firstAsSource))) {
          best = &s;
        }
      }
      if (best != nullptr) locals.push_back(best->address);
    }
  }
  localMacs_.clear();
  locals4_.clear();
  locals6_.clear();
  for (const LocalAddress& local : locals) {
    if (local.family == 4) {
      std::uint32_t a = 0;
      std::memcpy(&a, local.bytes.data(), 4);
      locals4_.push_back(a);
    } else {
      locals6_.push_back(local.bytes);
    }
    if (auto it = ids.find(KeyOf(local.family, local.bytes)); it != ids.end())
      localMacs_.insert(seen[it->second].macs.begin(), seen[it->second].macs.end());
  }
  std::lock_guard lock(localsMutex_);
  locals_ = std::move(locals);
  return true;
}

bool ReplayDevice::Open() {
  if (opened_) return true;
  SetError({});
  finished_.Reset();
  surveyed_.Reset();
  {
    std::lock_guard lock(localsMutex_);
    locals_.clear();
  }
  std::string error;
  const PcapFile handle = OpenFile(options_.path, error, true);
  if (!handle) {
    SetError(error);
    return false;
  }
  linkType_ = pcap_datalink(handle.get());
  if (!Supported(linkType_)) {
    const char* name = pcap_datalink_val_to_name(linkType_);
    SetError("The capture file \"" + options_.path +
             "\" has a link type this program can't play (" +
             (name != nullptr ? name : std::to_string(linkType_)) + ")");
    return false;
  }
  opened_ = true;
  return true;
}

void ReplayDevice::Close() {
  (void)StopCapture();
  opened_ = false;
}

bool ReplayDevice::SetBlockingTable(std::span<const std::byte> image) {
  if (image.size() != sizeof(RuleTableImage)) return false;
  auto table = std::make_shared<RuleTableImage>();
  std::memcpy(table.get(), image.data(), sizeof *table);
  std::lock_guard lock(blockingMutex_);
  blocking_ = std::move(table);
  blockingOn_.store(true, std::memory_order_release);
  return true;
}

bool ReplayDevice::StopBlocking() {
  std::lock_guard lock(blockingMutex_);
  blocking_.reset();
  blockingOn_.store(false, std::memory_order_release);
  return true;
}

bool ReplayDevice::StartCapture() {
  if (!opened_) return false;
  if (thread_.joinable()) return true;
  stop_.store(false);
  reads_.ClearInterrupt();
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool ReplayDevice::StopCapture() {
  if (!thread_.joinable()) return opened_;
  {
    std::lock_guard lock(sleepMutex_);
    stop_.store(true);
  }
  sleepCv_.notify_all();
  reads_.Interrupt();
  thread_.join();
  return true;
}

QueueResult ReplayDevice::QueueRead(ReadRequest& request) {
  if (!opened_) return QueueResult::Failed;
  return reads_.Queue(request);
}

bool ReplayDevice::GetReadResult(ReadRequest& request, std::uint32_t& bytes) {
  return reads_.Result(request, bytes);
}

void ReplayDevice::CancelAll() {
  reads_.CancelAll();
}

bool ReplayDevice::SleepUntil(std::chrono::steady_clock::time_point due) {
  std::unique_lock lock(sleepMutex_);
  return !sleepCv_.wait_until(lock, due, [&] { return stop_.load(); });
}

enum class PassEnd { EndOfFile, Stopped, Damaged };

void ReplayDevice::Run() {
  NameThisThread("tw-replay");
  // The source of every record: left at normal priority, it waits behind the real-time workers
  // it feeds, which then run dry.
  if (realTime_.load()) (void)RaiseThisThreadToRealTime();
  // Handed over by room, a read of at most half a ring lets the device fill the next while the
  // consumers take the last.
  const std::uint32_t maxRecords = reads_.PacedByRoom()
                                       ? std::min(options_.maxRecordsPerRead, kRingSlots / 2 - 1)
                                       : options_.maxRecordsPerRead;
  BatchWriter writer(reads_, maxRecords, delivered_);
  const bool surveyed = Survey();
  surveyed_.Set();
  // A survey that could not open the file has said why; one stopped part way ends the play.
  bool more = surveyed;
  bool stopped = stop_.load();
  // Each pass of a loop is moved forward by the file's span (its newest time stamp less its
  // oldest), so the records' time, on which the sessions age, never runs backwards.
  std::int64_t shiftUsec = 0;
  while (more) {
    std::string error;
    PcapFile handle = OpenFile(options_.path, error);
    if (!handle) {
      SetError(error);
      break;
    }
    std::uint64_t packets = 0;
    std::int64_t oldestUsec = std::numeric_limits<std::int64_t>::max();
    std::int64_t newestUsec = std::numeric_limits<std::int64_t>::min();
    bool first = true;
    std::chrono::steady_clock::time_point start;
    std::int64_t firstUsec = 0;
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    PacketStream stream(options_.path, handle.get());
    PassEnd end = PassEnd::EndOfFile;
    for (;;) {
      const int rc = stream.Next(h, data);
      if (rc == PCAP_ERROR_BREAK) break;
      if (rc != 1) {
        SetError("The capture file \"" + options_.path + "\" is damaged after " +
                 std::to_string(packets) + " packets: " + pcap_geterr(handle.get()));
        end = PassEnd::Damaged;
        break;
      }
      ++packets;
      const std::int64_t stampUsec = std::int64_t{h->ts.tv_sec} * 1'000'000 + h->ts.tv_usec;
      oldestUsec = std::min(oldestUsec, stampUsec);
      newestUsec = std::max(newestUsec, stampUsec);
      Decoded d;
      if (!Decode(linkType_, *h, data, d)) {
        skipped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (shiftUsec != 0) {
        const std::int64_t moved = stampUsec + shiftUsec;
        d.frame.timeSec = static_cast<std::uint32_t>(moved / 1'000'000);
        d.frame.timeUsec = static_cast<std::uint32_t>(moved % 1'000'000);
      }
      if (options_.speed == ReplaySpeed::Recorded) {
        const std::int64_t usec = std::int64_t{h->ts.tv_sec} * 1'000'000 + h->ts.tv_usec;
        const auto now = std::chrono::steady_clock::now();
        if (first) {
          start = now;
          firstUsec = usec;
        }
        const auto due = start + std::chrono::microseconds(usec - firstUsec);
        if (due - now >= kShortestSleep) {
          if (!writer.Flush(true) || !SleepUntil(due)) {
            end = PassEnd::Stopped;
            break;
          }
        }
      }
      first = false;
      while (!writer.Ready(std::chrono::milliseconds(100)))
        if (stop_.load()) break;
      if (stop_.load()) {
        end = PassEnd::Stopped;
        break;
      }
      const std::span<std::byte> record = writer.Append(d.frame);
      if (record.empty()) {
        skipped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      CaptureRecordHeader r;
      std::memcpy(&r, record.data(), sizeof r);
      r.direction = 0;
      auto local = [&](std::uint32_t a) {
        return std::find(locals4_.begin(), locals4_.end(), a) != locals4_.end();
      };
      // An IPv6 record keeps its addresses only in the frame.
      IpEnds v6;
      if (r.etherType == kEtherIPv6 && !locals6_.empty()) {
        CaptureRecord view;
        if (CaptureRecord::View(record, view)) v6 = FrameAddresses(view);
      }
      auto local6 = [&](const std::array<std::uint8_t, 16>& a) {
        return v6.family == 6 && std::find(locals6_.begin(), locals6_.end(), a) != locals6_.end();
      };
      if ((CarriesAddresses(r) && local(r.srcAddr)) || local6(v6.source)) {
        r.direction = kOutgoing;
      } else if ((CarriesAddresses(r) && local(r.dstAddr)) || local6(v6.destination)) {
        r.direction = 0;
      } else if (d.packetType >= 0) {
        r.direction = d.packetType == kPacketOutgoing ? kOutgoing : 0;
      } else if (const std::uint64_t mac = SourceMac(d); mac != 0 && localMacs_.contains(mac)) {
        r.direction = kOutgoing;
      }
      r.blocked = 0;
      if (blockingOn_.load(std::memory_order_acquire)) {
        std::shared_ptr<const RuleTableImage> table;
        {
          std::lock_guard lock(blockingMutex_);
          table = blocking_;
        }
        // With the frame: an IPv6 record's addresses are read from its bytes.
        CaptureRecord view;
        if (table && CaptureRecord::View(record, view)) {
          view.header = r;
          if (EvaluateRuleTable(*table, view)) r.blocked = 1;
        }
      }
      std::memcpy(record.data(), &r, sizeof r);
      if (!writer.Settle()) {
        end = PassEnd::Stopped;
        break;
      }
    }
    stopped = end == PassEnd::Stopped;
    more = end == PassEnd::EndOfFile && options_.loop && !stop_.load();
    if (packets != 0) shiftUsec += newestUsec - oldestUsec;
  }
  if (!stopped && writer.Flush(true) && reads_.WaitReadyToComplete(nullptr)) {
    finished_.Set();
    if (finishedReport_) finishedReport_();
  }
  writer.Finish();
}

}  // namespace tw
