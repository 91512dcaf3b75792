/*
 * Captures frames with an AF_PACKET socket and a TPACKET_V3 memory-mapped ring, and applies
 * blocking through an optional BlockingBackend. Open creates the socket, starts a LinkFollower,
 * attaches a BPF filter that accepts only the followed interface indexes, sets up and maps the
 * ring, and starts a thread that rewrites the filter and the backend's rules when the followed set
 * changes. StartCapture binds the socket to every protocol and starts Run. Run walks the ring
 * block by block and writes frames as records into queued reads through BatchWriter. It marks
 * incoming frames the current rule table would block and adds the backend's reports of dropped
 * outgoing frames. The rule table is a shared_ptr swapped under tableMutex_, so readers take a
 * snapshot.
 */
#include "platform/LinuxCaptureDevice.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/WorkerThread.h"
#include "platform/BatchWriter.h"
#include "platform/LinkFollower.h"

namespace tw {
namespace {

// The socket filter keeps this much of a frame; longer frames are cut to it anyway.
constexpr std::uint32_t kSnapLength = kMaxEthernetFrame;
// Each jump's true offset is an 8-bit field, and the first jump's offset equals the number of
// interfaces, so 200 stays below the limit of 255.
constexpr std::size_t kMaxFilterInterfaces = 200;

// Used in place of strerror whenever the failure was EPERM or EACCES.
constexpr const char* kNeedsCapabilities =
    "needs the capabilities that `install a` grants (CAP_NET_RAW, CAP_NET_ADMIN), or root";

std::string Describe(const std::string& what, int err) {
  if (err == EPERM || err == EACCES) return what + ": " + kNeedsCapabilities;
  return what + ": " + std::strerror(err);
}

// The backend's reason, with a refusal for want of rights said as what to do about it.
std::string BlockingCause(const std::string& message) {
  // The backend's message is searched for the strerror text of EPERM or EACCES.
  const bool refused = message.find(std::strerror(EPERM)) != std::string::npos ||
                       message.find(std::strerror(EACCES)) != std::string::npos;
  return "blocking " + (refused ? std::string(kNeedsCapabilities) : "failed: " + message);
}

}  // namespace

// A null backend leaves blocking unavailable: SetBlockingTable and StopBlocking then return false.
LinuxCaptureDevice::LinuxCaptureDevice(LinuxCaptureOptions options, BlockingBackend* backend)
    : options_(std::move(options)), backend_(backend) {}

LinuxCaptureDevice::LinuxCaptureDevice(LinuxCaptureOptions options,
                                       std::unique_ptr<BlockingBackend> backend)
    : options_(std::move(options)),
      ownedBackend_(std::move(backend)),
      backend_(ownedBackend_.get()) {}

LinuxCaptureDevice::~LinuxCaptureDevice() {
  Close();
}

bool LinuxCaptureDevice::Fail(const std::string& what, int err) {
  // Close tears down whatever Open had set up so far, which lets callers write return Fail(...).
  error_ = Describe(what, err);
  Close();
  return false;
}

bool LinuxCaptureDevice::AttachFilter(const std::vector<int>& indexes, std::string& error) {
  if (indexes.size() > kMaxFilterInterfaces) {
    error = "too many interfaces to capture on";
    return false;
  }
  // Load the interface index, accept (cut to the snap length) on any chosen one, else drop.
  std::vector<sock_filter> code;
  // For indexes {2, 5}, instruction 0 loads the index, 1 jumps 2 ahead to 4 on index 2, 2 jumps 1
  // ahead to 4 on index 5, 3 drops, and 4 accepts.
  code.push_back(
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_IFINDEX)));
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const auto toAccept = static_cast<std::uint8_t>(indexes.size() - i);
    code.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(indexes[i]), toAccept, 0));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  // The accept return exists only when a jump can reach it, so an empty list gives a filter that
  // drops every frame.
  if (!indexes.empty()) code.push_back(BPF_STMT(BPF_RET | BPF_K, kSnapLength));
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  // Replacing a filter is atomic: every frame meets either the old one or the new one.
  if (setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    error = Describe("attaching the interface filter", errno);
    return false;
  }
  return true;
}

std::vector<std::string> LinuxCaptureDevice::Interfaces() const {
  // This returns a copy under the lock, because the link thread rewrites interfaces_.
  std::lock_guard lock(interfacesMutex_);
  return interfaces_;
}

void LinuxCaptureDevice::NoteLinkProblem(std::string problem) {
  constexpr std::size_t kMaxProblems = 20;
  std::lock_guard lock(interfacesMutex_);
  // Problems are deduplicated and capped at 20, so a flapping link cannot grow the list without
  // bound.
  if (linkProblems_.size() < kMaxProblems &&
      std::find(linkProblems_.begin(), linkProblems_.end(), problem) == linkProblems_.end())
    linkProblems_.push_back(std::move(problem));
}

void LinuxCaptureDevice::FollowLinks() {
  NameThisThread("tw-links");
  for (;;) {
    // poll waits without a timeout until the netlink socket is readable or Close writes
    // linkStopFd_.
    pollfd fds[2] = {{links_->Fd(), POLLIN, 0}, {linkStopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      NoteLinkProblem(std::string("Live capture: interfaces are no longer followed: ") +
                      std::strerror(errno));
      return;
    }
    // A stop request wins over pending link news.
    if (fds[1].revents != 0) return;
    // An overflow shows as an error on the socket; Update then lists every interface again.
    if (fds[0].revents != 0 && links_->Update()) OnLinksChanged();
  }
}

void LinuxCaptureDevice::OnLinksChanged() {
  std::vector<int> indexes;
  // Indexes come in ascending order, as Followed returns them.
  for (const FollowedLink& link : links_->Table().Followed()) indexes.push_back(link.index);
  {
    std::lock_guard lock(interfacesMutex_);
    interfaces_ = links_->Table().FollowedNames();
  }
  std::string error;
  // The filter is replaced even when nothing is followed, which then drops every frame until an
  // interface returns.
  if (!AttachFilter(indexes, error)) NoteLinkProblem("Live capture: " + error);

  // A removed device took its hooks with it and a new one has none: the kernel's table must be
  // written again for the interfaces there are now.
  std::lock_guard block(blockingMutex_);
  std::shared_ptr<const RuleTableImage> table;
  {
    std::lock_guard lock(tableMutex_);
    table = table_;
  }
  if (table == nullptr || backend_ == nullptr) return;
  const std::span bytes(reinterpret_cast<const std::byte*>(table.get()), sizeof(RuleTableImage));
  if (!backend_->Set(bytes, Interfaces()))
    NoteLinkProblem("Blocking did not follow a change of interfaces: " + backend_->LastMessage());
}

bool LinuxCaptureDevice::Open() {
  if (fd_ >= 0) return true;
  error_.clear();
  // Protocol 0: nothing is delivered until StartCapture binds the socket.
  fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Fail("opening a packet socket", errno);
  std::string why;
  // When the follower fails to open, why already holds its reason.
  links_ = LinkFollower::Open(options_.interfaces, why);
  if (links_ != nullptr) {
    const std::vector<std::string> present = links_->Table().FollowedNames();
    // Every chosen name must exist when Open runs; a missing one fails Open, even though the
    // follower would pick it up later.
    for (const std::string& name : options_.interfaces) {
      if (std::find(present.begin(), present.end(), name) == present.end()) {
        why = "no network interface named \"" + name + "\"";
        break;
      }
    }
  }
  std::vector<int> indexes;
  if (links_ != nullptr) {
    for (const FollowedLink& link : links_->Table().Followed()) indexes.push_back(link.index);
  }
  // why is already a full message, so Close and a direct assignment replace Fail, which would
  // describe errno instead.
  if (links_ == nullptr || !why.empty() || !AttachFilter(indexes, why)) {
    Close();
    error_ = why;
    return false;
  }
  {
    std::lock_guard lock(interfacesMutex_);
    interfaces_ = links_->Table().FollowedNames();
    linkProblems_.clear();
  }
  int version = TPACKET_V3;
  if (setsockopt(fd_, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0)
    return Fail("selecting TPACKET_V3", errno);
  tpacket_req3 req{};
  req.tp_block_size = options_.blockSize;
  req.tp_block_nr = options_.blockCount;
  // TPACKET_ALIGNMENT is 16, so frames are 2048 bytes; a 1 MiB block then gives 512 frames, times
  // blockCount.
  req.tp_frame_size = TPACKET_ALIGNMENT << 7;
  req.tp_frame_nr = options_.blockSize / req.tp_frame_size * options_.blockCount;
  req.tp_retire_blk_tov = options_.blockTimeoutMs;
  if (setsockopt(fd_, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0)
    return Fail("setting up the capture ring", errno);
  ringSize_ = static_cast<std::size_t>(options_.blockSize) * options_.blockCount;
  // MAP_LOCKED keeps the ring's pages resident; when that is refused, for instance over the
  // memlock limit, a plain shared mapping is used.
  void* ring = mmap(nullptr, ringSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, fd_, 0);
  if (ring == MAP_FAILED)
    ring = mmap(nullptr, ringSize_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (ring == MAP_FAILED) {
    ringSize_ = 0;
    return Fail("mapping the capture ring", errno);
  }
  {
    std::lock_guard lock(ringMutex_);
    ring_ = static_cast<std::byte*>(ring);
  }
  // wakeFd_ lets StopCapture break Run out of ppoll, and linkStopFd_ ends the link thread.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return Fail("creating an eventfd", errno);
  linkStopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (linkStopFd_ < 0) return Fail("creating an eventfd", errno);
  // Started here, so that it lives in the caller's network namespace, as the sockets do.
  linkThread_ = std::thread([this] { FollowLinks(); });
  return true;
}

void LinuxCaptureDevice::Close() {
  // The capture thread is stopped first because it reads the ring and the socket.
  if (thread_.joinable()) (void)StopCapture();
  // The link thread is joined before links_ is reset, since it uses the follower.
  if (linkThread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!write(linkStopFd_, &one, sizeof one);
    linkThread_.join();
  }
  if (linkStopFd_ >= 0) close(linkStopFd_);
  linkStopFd_ = -1;
  links_.reset();
  {
    // The ring is unmapped under ringMutex_, so HasHeadroom never reads it after unmapping; each
    // resource is checked, so repeating Close is harmless.
    std::lock_guard lock(ringMutex_);
    if (ring_ != nullptr) munmap(ring_, ringSize_);
    ring_ = nullptr;
    ringSize_ = 0;
  }
  if (wakeFd_ >= 0) close(wakeFd_);
  wakeFd_ = -1;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool LinuxCaptureDevice::SetBlockingTable(std::span<const std::byte> image) {
  if (backend_ == nullptr || image.size() != sizeof(RuleTableImage)) {
    error_ = "blocking is not available on this capture";
    return false;
  }
  // The table is copied before Set and published only after the backend accepted it, so Run and
  // the link thread see only a table the kernel took.
  auto table = std::make_shared<RuleTableImage>();
  std::memcpy(table.get(), image.data(), sizeof(RuleTableImage));
  std::lock_guard block(blockingMutex_);
  if (!backend_->Set(image, Interfaces())) {
    error_ = BlockingCause(backend_->LastMessage());
    return false;
  }
  // After a Set that worked, the backend's message says what it could not do.
  shortfall_ = backend_->LastMessage();
  std::lock_guard lock(tableMutex_);
  table_ = std::move(table);
  return true;
}

bool LinuxCaptureDevice::StopBlocking() {
  if (backend_ == nullptr) return false;
  std::lock_guard block(blockingMutex_);
  if (!backend_->Stop()) {
    error_ = BlockingCause(backend_->LastMessage());
    return false;
  }
  std::lock_guard lock(tableMutex_);
  // With no table, Run stops marking frames and link changes no longer rewrite rules.
  table_.reset();
  return true;
}

bool LinuxCaptureDevice::Bind(std::uint16_t protocol) {
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(protocol);
  // Index 0 covers every interface; the BPF filter does the selection. Binding protocol 0, as
  // StopCapture does, stops delivery.
  address.sll_ifindex = 0;
  return bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool LinuxCaptureDevice::StartCapture() {
  if (fd_ < 0) return false;
  // A running capture makes this a no-op that succeeds.
  if (thread_.joinable()) return true;
  if (!Bind(ETH_P_ALL)) {
    error_ = Describe("binding the packet socket", errno);
    return false;
  }
  stop_.store(false);
  reads_.ClearInterrupt();
  // Reset to match Run, which starts at block 0, so HasHeadroom starts from the right block.
  blockIndex_.store(0);
  thread_ = std::thread([this] { Run(); });
  capturing_.store(true);
  return true;
}

bool LinuxCaptureDevice::StopCapture() {
  // Not capturing is success as long as the socket is open.
  if (!thread_.joinable()) return fd_ >= 0;
  // capturing_ is cleared first so HasHeadroom reports no room. stop_, Interrupt and the eventfd
  // write then wake Run from a read wait or ppoll.
  capturing_.store(false);
  stop_.store(true);
  reads_.Interrupt();
  const std::uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  thread_.join();
  // Drops are collected after the join, so none counted up to the stop are missed.
  AddKernelDrops();
  (void)Bind(0);  // unhooks the socket from the receive path
  return true;
}

QueueResult LinuxCaptureDevice::QueueRead(ReadRequest& request) {
  if (fd_ < 0) return QueueResult::Failed;
  return reads_.Queue(request);
}

bool LinuxCaptureDevice::HasHeadroom() {
  std::lock_guard lock(ringMutex_);
  if (ring_ == nullptr || !capturing_.load()) return false;
  // The kernel hands blocks over in ring order, so the full ones follow the capture thread's.
  const std::uint32_t count = options_.blockCount;
  const std::uint32_t first = blockIndex_.load(std::memory_order_relaxed);
  std::uint32_t full = 0;
  for (; full < count; ++full) {
    auto* desc = reinterpret_cast<tpacket_block_desc*>(
        ring_ + static_cast<std::size_t>((first + full) % count) * options_.blockSize);
    std::atomic_ref<std::uint32_t> status(desc->hdr.bh1.block_status);
    if ((status.load(std::memory_order_acquire) & TP_STATUS_USER) == 0) break;
  }
  return full * 2 < count;
}

bool LinuxCaptureDevice::GetReadResult(ReadRequest& request, std::uint32_t& bytes) {
  return reads_.Result(request, bytes);
}

void LinuxCaptureDevice::CancelAll() {
  reads_.CancelAll();
}

void LinuxCaptureDevice::AddKernelDrops() {
  if (fd_ < 0) return;
  tpacket_stats_v3 stats{};
  socklen_t len = sizeof stats;
  // Reading the statistics resets them, so every read is added.
  if (getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &len) == 0)
    kernelDrops_.fetch_add(stats.tp_drops, std::memory_order_relaxed);
}

CaptureStats LinuxCaptureDevice::Stats() {
  AddKernelDrops();
  CaptureStats s;
  s.records = records_.load(std::memory_order_relaxed);
  s.kernelDrops = kernelDrops_.load(std::memory_order_relaxed);
  s.noBuffer = noBuffer_.load(std::memory_order_relaxed);
  return s;
}

std::vector<std::string> LinuxCaptureDevice::LossReport() {
  const CaptureStats s = Stats();
  std::vector<std::string> lines;
  if (s.kernelDrops != 0)
    lines.push_back("Live capture: the kernel dropped " + std::to_string(s.kernelDrops) +
                    " packets (capture ring full)");
  if (s.noBuffer != 0)
    lines.push_back("Live capture: " + std::to_string(s.noBuffer) +
                    " packets found no free read buffer and were not listed");
  // The drain runs on the capture thread, which has ended once StopCapture returned.
  const std::uint64_t overruns =
      backend_ != nullptr && !thread_.joinable() ? backend_->DroppedFramesOverruns() : 0;
  if (overruns != 0)
    lines.push_back("Live capture: the report of blocked outgoing packets overflowed " +
                    std::to_string(overruns) + " times; some were not listed");
  std::lock_guard lock(interfacesMutex_);
  // Link problems are copied, not cleared, so later reports repeat them.
  lines.insert(lines.end(), linkProblems_.begin(), linkProblems_.end());
  return lines;
}

void LinuxCaptureDevice::Run() {
  NameThisThread("tw-capture");
  BatchWriter writer(reads_, options_.maxRecordsPerRead, records_);
  const auto grace = std::chrono::microseconds(std::chrono::milliseconds(options_.noBufferGraceMs));
  // After one timed-out wait, later frames wait zero time until a read is ready, so a missing
  // reader costs one grace period rather than one per frame.
  bool starved = false;  // no read came within the grace time; drop until one is queued
  std::uint32_t blockIndex = 0;
  blockIndex_.store(0, std::memory_order_relaxed);
  const int droppedFd = backend_ != nullptr ? backend_->DroppedFramesFd() : -1;

  auto deliver = [&](const CapturedFrame& frame, bool incoming,
                     const RuleTableImage* table) -> bool {
    if (!writer.Ready(starved ? std::chrono::microseconds(0) : grace)) {
      // Returning false ends the frame loop and the ring loop, so Run finishes promptly once a
      // stop is requested.
      if (stop_.load(std::memory_order_relaxed)) return false;
      starved = true;
      noBuffer_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    starved = false;
    const std::span<std::byte> record = writer.Append(frame);
    // An empty record from Append counts as a lost packet.
    if (record.empty()) {
      noBuffer_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (incoming && table != nullptr) {
      // The kernel drops it at ingress, after the capture tap has seen it.
      // The whole record: an IPv6 frame's addresses are read from its bytes.
      CaptureRecord view;
      if (CaptureRecord::View(record, view)) {
        // The verdict is written back into the record's header in place.
        view.header.blocked = EvaluateRuleTable(*table, view) ? 1u : 0u;
        std::memcpy(record.data(), &view.header, sizeof view.header);
      }
    }
    return writer.Settle();
  };

  auto drainDropped = [&] {
    // The zero-timeout poll keeps the drain from ever stalling the ring loop.
    if (droppedFd < 0) return;
    pollfd p{droppedFd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    backend_->DrainDroppedFrames([&](const DroppedFrame& dropped) {
      CapturedFrame frame;
      frame.bytes = dropped.bytes;
      frame.start = dropped.startsWithEthernet ? LinkStart::Ethernet : LinkStart::Network;
      frame.etherType = dropped.etherType;
      frame.timeSec = dropped.timeSec;
      frame.timeUsec = dropped.timeUsec;
      // Dropped frames are delivered as outgoing and already blocked, without evaluating any
      // table.
      frame.direction = kOutgoing;
      frame.blocked = 1;
      (void)deliver(frame, false, nullptr);
    });
  };

  bool running = true;
  while (running && !stop_.load(std::memory_order_relaxed)) {
    drainDropped();
    auto* desc = reinterpret_cast<tpacket_block_desc*>(
        ring_ + static_cast<std::size_t>(blockIndex) * options_.blockSize);
    std::atomic_ref<std::uint32_t> status(desc->hdr.bh1.block_status);
    if ((status.load(std::memory_order_acquire) & TP_STATUS_USER) == 0) {
      // Caught up: hand over what is collected if the reader and consumers may take it now;
      // otherwise keep collecting into the same read while they are busy.
      writer.Flush(false);
      // A droppedFd of -1 is ignored by poll.
      pollfd fds[3] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {droppedFd, POLLIN, 0}};
      const timespec shortWait{0, 100'000};
      const timespec idleWait{0, 100'000'000};
      (void)ppoll(fds, 3, writer.HasRecords() ? &shortWait : &idleWait, nullptr);
      continue;
    }

    // One table snapshot serves the whole block, so a change takes effect at a block boundary.
    std::shared_ptr<const RuleTableImage> table;
    {
      std::lock_guard lock(tableMutex_);
      table = table_;
    }
    const std::uint32_t count = desc->hdr.bh1.num_pkts;
    std::size_t offset = desc->hdr.bh1.offset_to_first_pkt;
    const std::size_t blockSize = options_.blockSize;
    for (std::uint32_t i = 0; i < count && running; ++i) {
      // Walking a block stops as soon as a header, its sockaddr_ll or the frame data would pass
      // the block's end.
      if (offset + sizeof(tpacket3_hdr) > blockSize) break;
      const std::byte* base = reinterpret_cast<const std::byte*>(desc) + offset;
      tpacket3_hdr header;
      std::memcpy(&header, base, sizeof header);
      sockaddr_ll link;
      const std::size_t linkOffset = TPACKET_ALIGN(sizeof(tpacket3_hdr));
      if (offset + linkOffset + sizeof link > blockSize) break;
      std::memcpy(&link, base + linkOffset, sizeof link);
      if (offset + header.tp_mac + header.tp_snaplen > blockSize) break;

      CapturedFrame frame;
      frame.timeSec = header.tp_sec;
      // Nanoseconds become microseconds: 1,500,000 ns gives 1500 µs.
      frame.timeUsec = header.tp_nsec / 1000;
      frame.direction = link.sll_pkttype == PACKET_OUTGOING ? kOutgoing : 0;
      // Only tp_snaplen bytes are kept; tp_len, the length on the wire (up to 64 KiB for an
      // offloaded super-frame), is what FrameLength reads back from the frame's IP header.
      if (link.sll_hatype == ARPHRD_ETHER || link.sll_hatype == ARPHRD_LOOPBACK) {
        frame.bytes = {base + header.tp_mac, header.tp_snaplen};
      } else {
        // No Ethernet header (tun, ppp, ip tunnels): start at the network header.
        const std::size_t skip = header.tp_net >= header.tp_mac ? header.tp_net - header.tp_mac : 0;
        const std::size_t available = header.tp_snaplen > skip ? header.tp_snaplen - skip : 0;
        frame.bytes = {base + header.tp_mac + skip, available};
        frame.start = LinkStart::Network;
        frame.etherType = ntohs(link.sll_protocol);
      }
      // Only incoming frames are checked against the rule table.
      running = deliver(frame, frame.direction != kOutgoing, table.get());
      // A next offset of 0 marks the last frame, whatever num_pkts says.
      if (header.tp_next_offset == 0) break;
      offset += header.tp_next_offset;
    }
    // The release store hands the block back only after every frame in it was copied; publishing
    // the next index lets HasHeadroom count from it.
    status.store(TP_STATUS_KERNEL, std::memory_order_release);
    blockIndex = (blockIndex + 1) % options_.blockCount;
    blockIndex_.store(blockIndex, std::memory_order_relaxed);
  }
  // Hands over the records still collected once the loop ends.
  writer.Finish();
}

}  // namespace tw
