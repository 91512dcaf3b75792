#include "platform/ReplayDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pcap/pcap.h>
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

#include "core/WorkerThread.h"
#include "platform/BatchWriter.h"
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

PcapFile OpenFile(const std::string& path, std::string& error) {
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
  std::size_t size = kFileBufferSize;
  if (st.st_size >= 0)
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

bool ReplayDevice::ParseAddressList(std::string_view text, std::vector<std::uint32_t>& out) {
  out.clear();
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string item(text.substr(0, comma));
    in_addr address{};
    if (item.empty() || inet_pton(AF_INET, item.c_str(), &address) != 1) return false;
    out.push_back(address.s_addr);
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// One pass over the whole file: the local addresses, when not given, and the local MACs.
bool ReplayDevice::Survey() {
  std::string error;
  PcapFile handle = OpenFile(options_.path, error);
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

  std::unordered_set<std::uint64_t> pairs;
  std::unordered_map<std::uint32_t, std::uint32_t> peers;
  std::unordered_map<std::uint32_t, std::uint32_t> firstAsSource;
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> macs;
  std::vector<std::uint32_t> markedOutgoing;
  bool hasPacketTypes = false;
  // The survey reads only the link and IPv4 headers (at most 14 + 60 bytes): packing the first
  // bytes of each frame gives the same addresses without copying whole frames.
  constexpr std::size_t kSurveyedBytes = 112;
  std::array<std::byte, kRecordHeaderSize + 14 + kSurveyedBytes> scratch;

  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  // A damaged part ends the survey; playing reports it when it gets there.
  while (pcap_next_ex(handle.get(), &h, &data) == 1) {
    Decoded d;
    if (!Decode(linkType_, *h, data, d)) continue;
    CapturedFrame head = d.frame;
    head.bytes = head.bytes.first(std::min(head.bytes.size(), kSurveyedBytes));
    if (PackRecord(head, scratch) == 0) continue;
    CaptureRecordHeader r;
    std::memcpy(&r, scratch.data(), sizeof r);
    if (r.etherType != kEtherIPv4 || (r.srcAddr == 0 && r.dstAddr == 0)) continue;
    if (d.packetType >= 0) {
      hasPacketTypes = true;
      if (d.packetType == kPacketOutgoing && std::find(markedOutgoing.begin(), markedOutgoing.end(),
                                                       r.srcAddr) == markedOutgoing.end())
        markedOutgoing.push_back(r.srcAddr);
    }
    firstAsSource.try_emplace(r.srcAddr, static_cast<std::uint32_t>(firstAsSource.size()));
    const std::uint64_t pair =
        (std::uint64_t{std::min(r.srcAddr, r.dstAddr)} << 32) | std::max(r.srcAddr, r.dstAddr);
    if (r.srcAddr != r.dstAddr && pairs.insert(pair).second) {
      ++peers[r.srcAddr];
      ++peers[r.dstAddr];
    }
    if (const std::uint64_t mac = SourceMac(d); mac != 0) {
      auto& list = macs[r.srcAddr];
      if (list.size() < kMacsPerSource && std::find(list.begin(), list.end(), mac) == list.end())
        list.push_back(mac);
    }
  }

  locals_ = options_.localAddresses;
  if (locals_.empty() && hasPacketTypes) {
    locals_ = markedOutgoing;
  } else if (locals_.empty()) {
    std::uint32_t best = 0, bestPeers = 0, bestOrder = std::numeric_limits<std::uint32_t>::max();
    for (const auto& [address, count] : peers) {
      const auto seen = firstAsSource.find(address);
      const std::uint32_t order =
          seen != firstAsSource.end() ? seen->second : std::numeric_limits<std::uint32_t>::max();
      if (count > bestPeers || (count == bestPeers && order < bestOrder)) {
        best = address;
        bestPeers = count;
        bestOrder = order;
      }
    }
    if (bestPeers > 0) locals_.push_back(best);
  }
  localMacs_.clear();
  for (std::uint32_t local : locals_)
    if (auto it = macs.find(local); it != macs.end())
      localMacs_.insert(it->second.begin(), it->second.end());
  return true;
}

bool ReplayDevice::Open() {
  if (opened_) return true;
  SetError({});
  finished_.Reset();
  if (!Survey()) return false;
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
  // Only where the next read then waits for the names does an answer end its read; consumers
  // that see to the order themselves take answers in the middle of a read.
  const bool answersEndReads = reads_.NamesHoldNextRead();
  bool more = true;
  bool stopped = false;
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
    PassEnd end = PassEnd::EndOfFile;
    for (;;) {
      const int rc = pcap_next_ex(handle.get(), &h, &data);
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
        return std::find(locals_.begin(), locals_.end(), a) != locals_.end();
      };
      if (CarriesAddresses(r) && local(r.srcAddr)) {
        r.direction = kOutgoing;
      } else if (CarriesAddresses(r) && local(r.dstAddr)) {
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
      // A DNS answer to this machine ends its read: paced to its consumers, the replay then
      // lets the names be learned before the connections they name are shown, as the gap
      // between the two does on a live network.
      if (answersEndReads && r.direction == 0 && r.ipProtocol == 17 && r.srcPort == htons(53) &&
          !writer.FlushBeforeNames()) {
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
  }
  writer.Finish();
}

}  // namespace tw
