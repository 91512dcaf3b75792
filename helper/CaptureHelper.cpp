/*
 * Serves the monitor over a Unix sequenced-packet socket from two threads. The main thread, in
 * Serve, reads each request and refuses malformed or oversized ones with a reply that echoes the
 * sequence number. It dispatches the rest through Handle to the capture device. Open also creates
 * a sealed shared-memory ring, points each slot's read request at its part of the ring, queues
 * every slot and starts the forwarder thread. The forwarder waits on the slots in queue order and
 * notes each filled one to the monitor. mutex_ guards slot states, queued_, batches_, forwarding_
 * and stop_, while sendMutex_ serialises every send on the socket.
 */
#include "helper/CaptureHelper.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/WorkerThread.h"
#include "platform/LinuxCaptureDevice.h"
#include "platform/NftFirewall.h"

namespace tw {
namespace {

// A ring the helper writes through its own mapping and the monitor can only read: the
// descriptor handed over is opened read-only (no writable shared mapping can be made of it, nor
// can one be made writable later), and the seals refuse writes, writable mappings and a change
// of size to every descriptor of the file from now on.
struct SealedRing {
  std::byte* map = nullptr;
  int readOnlyFd = -1;
  std::string error;
};

SealedRing MakeSealedRing(std::size_t size) {
  SealedRing ring;
  // MFD_ALLOW_SEALING is required for F_ADD_SEALS below, and MFD_CLOEXEC keeps the descriptor from
  // any program run later.
  const int fd = memfd_create("tarnwatch-capture-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    ring.error = std::string("creating the shared ring: ") + std::strerror(errno);
    return ring;
  }
  void* map = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0)
    map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The writable mapping made before sealing stays usable. F_SEAL_FUTURE_WRITE refuses only writes
  // and writable mappings made afterwards, and F_SEAL_SEAL prevents any further change to the
  // seals.
  const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;
  if (map == MAP_FAILED || fcntl(fd, F_ADD_SEALS, seals) != 0) {
    ring.error = std::string("sealing the shared ring: ") + std::strerror(errno);
    if (map != MAP_FAILED) munmap(map, size);
    close(fd);
    return ring;
  }
  // Reopening through /proc gives a new, read-only open file description of the same memory, not a
  // duplicate of the writable one.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  ring.readOnlyFd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is saved first because close may overwrite it.
  const int err = errno;
  // The writable descriptor is no longer needed: the mapping keeps the memory alive, and only the
  // read-only descriptor is handed over.
  close(fd);
  if (ring.readOnlyFd < 0) {
    ring.error =
        "opening the shared ring read-only (is /proc mounted?): " + std::string(std::strerror(err));
    munmap(map, size);
    return ring;
  }
  ring.map = static_cast<std::byte*>(map);
  return ring;
}

bool SendAll(int fd, const std::vector<std::byte>& message, int passFd) {
  iovec io{const_cast<std::byte*>(message.data()), message.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  // The buffer has room for exactly one descriptor and is aligned for cmsghdr; it is attached only
  // when passFd is set.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passFd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof passFd);
  }
  // Each sendmsg sends the whole message as one packet. MSG_NOSIGNAL turns a closed peer into an
  // error return instead of SIGPIPE, and an interrupted call is retried.
  for (;;) {
    if (sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::string CheckMonitorSocket(int fd) {
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  // A descriptor that is not a socket, or not open at all, fails here and is reported as no
  // socket.
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
    return "descriptor " + std::to_string(fd) + " is no socket";
  len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX ||
      type != SOCK_SEQPACKET)
    return "descriptor " + std::to_string(fd) + " is no Unix sequenced-packet socket";
  ucred peer{};
  len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return "no peer credentials";
  if (peer.pid != getppid()) return "the socket's other end is not this program's parent";
  if (peer.uid != getuid()) return "the socket's other end belongs to another user";
  return {};
}

CaptureHelper::CaptureHelper(int fd) : fd_(fd) {
  // Each request carries a pointer to its slot's own Event, which is held by unique_ptr so the
  // pointer stays valid.
  for (Slot& slot : slots_) slot.request.completion = slot.completion.get();
}

CaptureHelper::~CaptureHelper() {
  Shutdown();
}

void CaptureHelper::Reply(std::uint32_t sequence, bool ok, const std::string& text, int fd) {
  // sendMutex_ keeps this thread's replies and the forwarder's batch notes from being sent at the
  // same time on fd_.
  std::lock_guard lock(sendMutex_);
  (void)SendAll(fd_, EncodeHelperReply(sequence, ok, text), fd);
}

void CaptureHelper::Serve() {
  // One byte more than the largest request, so that a longer message shows as too long.
  std::vector<std::byte> buffer(kHelperMaxRequest + 1);
  for (;;) {
    // recv takes no control message: a descriptor the monitor sends is closed by the kernel.
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the monitor's end closed (or broke): end
    const auto size = static_cast<std::size_t>(n);
    std::string why;
    std::optional<HelperRequest> request =
        size > kHelperMaxRequest ? std::nullopt : DecodeHelperRequest({buffer.data(), size}, why);
    if (!request) {
      HelperRequestHeader header{};
      // A packet too short for a header gets sequence 0 in its refusal; otherwise the refusal
      // echoes the sequence the monitor sent.
      if (size >= sizeof header) std::memcpy(&header, buffer.data(), sizeof header);
      Reply(header.sequence, false, "refused: " + (why.empty() ? "too long" : why));
      continue;
    }
    Handle(*request);
  }
  Shutdown();
}

void CaptureHelper::Handle(const HelperRequest& request) {
  const std::uint32_t seq = request.sequence;
  // Open and Release come before the device check: Open is what creates device_, and Release
  // checks device_ itself under mutex_.
  if (request.op == HelperOp::Open) return Open(request);
  if (request.op == HelperOp::Release) return Release(request);
  if (!device_) return Reply(seq, false, "refused: capture is not open");
  switch (request.op) {
    case HelperOp::StartCapture: {
      const bool ok = device_->StartCapture();
      return Reply(seq, ok, ok ? std::string() : device_->Error());
    }
    case HelperOp::StopCapture:
      return StopCapture(seq);
    case HelperOp::SetBlocking: {
      const std::span bytes(reinterpret_cast<const std::byte*>(request.table.get()),
                            sizeof(RuleTableImage));
      const bool ok = device_->SetBlockingTable(bytes);
      // The flag stays set until a successful StopBlocking, so Shutdown removes rules once any
      // table was applied, even if a later one failed.
      blocking_ = blocking_ || ok;
      // On success the reply text is the device's shortfall note rather than an empty string.
      return Reply(seq, ok, ok ? device_->BlockingShortfall() : device_->Error());
    }
    case HelperOp::StopBlocking: {
      const bool ok = device_->StopBlocking();
      if (ok) blocking_ = false;
      return Reply(seq, ok, ok ? std::string() : device_->Error());
    }
    case HelperOp::Headroom:
      return Reply(seq, device_->HasHeadroom(), {});
    case HelperOp::LossReport: {
      std::string text;
      for (const std::string& line : device_->LossReport()) text += line + "\n";
      return Reply(seq, true, text);
    }
    default:
      return Reply(seq, false, "refused: unknown operation");
  }
}

void CaptureHelper::Open(const HelperRequest& request) {
  // A second Open is refused, so the ring and the forwarder are made only once.
  if (device_) return Reply(request.sequence, false, "refused: capture is open already");
  LinuxCaptureOptions options;
  options.interfaces = request.interfaces;
  auto device =
      std::make_unique<LinuxCaptureDevice>(std::move(options), std::make_unique<NftFirewall>());
  // The device and ring are stored in members only after both succeed; on an earlier failure the
  // local device is destroyed on return.
  if (!device->Open()) return Reply(request.sequence, false, device->Error());
  SealedRing ring = MakeSealedRing(kHelperRingBytes);
  if (ring.map == nullptr) return Reply(request.sequence, false, ring.error);
  ring_ = ring.map;
  device_ = std::move(device);
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      // Slot i owns the bytes from i * kHelperSlotBytes up to the next slot, so the device writes
      // each batch straight into the shared ring.
      slots_[i].request.buffer = ring_ + i * kHelperSlotBytes;
      slots_[i].request.capacity = kHelperSlotBytes;
      (void)Queue(i);
    }
  }
  // The forwarder starts only after every slot has been queued, and it waits only on slots in
  // queued_.
  forwarder_ = std::thread([this] { Forward(); });
  Reply(request.sequence, true, {}, ring.readOnlyFd);
  // The message carried its own reference to the read-only descriptor, so this copy is closed; the
  // helper keeps only its writable mapping.
  close(ring.readOnlyFd);
}

bool CaptureHelper::Queue(std::size_t index) {
  Slot& slot = slots_[index];
  // The event is cleared before queueing so that a completion left over from the previous read is
  // not taken for this one.
  slot.completion->Reset();
  if (device_->QueueRead(slot.request) == QueueResult::Failed) {
    slot.state = SlotState::Idle;
    return false;
  }
  slot.state = SlotState::Queued;
  // Slots are appended in queueing order, which is the order the device fills them, so the
  // forwarder always waits on the front one.
  queued_.push_back(index);
  changed_.notify_all();
  return true;
}

void CaptureHelper::Release(const HelperRequest& request) {
  std::unique_lock lock(mutex_);
  // Only a refusal is answered; an accepted release requeues the slot without a reply.
  Slot& slot = slots_[request.slot];
  // The batch number must match the one noted for that slot, so a repeated or late release of an
  // older batch cannot requeue a slot that now holds a newer one.
  if (!device_ || slot.state != SlotState::Held || slot.batch != request.batch) {
    // The lock is released before replying so that no send happens while mutex_ is held.
    lock.unlock();
    return Reply(request.sequence, false, "refused: that slot is not the monitor's");
  }
  (void)Queue(request.slot);
}

void CaptureHelper::StopCapture(std::uint32_t sequence) {
  const bool ok = device_->StopCapture();
  // The device completed its last batch on stopping: it is noted before the answer.
  {
    std::unique_lock lock(mutex_);
    // Waits until the forwarder is not handling a slot and the front queued slot has not
    // completed. Every batch completed before the stop has then been noted, so those notes reach
    // the monitor before this reply.
    changed_.wait(lock, [&] {
      return stop_ ||
             (!forwarding_ && (queued_.empty() || !slots_[queued_.front()].completion->IsSet()));
    });
  }
  Reply(sequence, ok, ok ? std::string() : device_->Error());
}

void CaptureHelper::Forward() {
  NameThisThread("tw-forward");
  for (;;) {
    std::size_t index = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !queued_.empty(); });
      if (stop_) return;
      index = queued_.front();
    }
    Slot& slot = slots_[index];
    // The bounded wait brings the loop back to check stop_, and the notify lets a waiting
    // StopCapture recheck whether the front slot has completed.
    if (!slot.completion->Wait(20)) {
      std::lock_guard lock(mutex_);
      changed_.notify_all();  // a StopCapture waiting for the last batch looks again
      continue;
    }
    std::unique_lock lock(mutex_);
    // forwarding_ stays true through the send below, so StopCapture does not answer while a note
    // is still on its way.
    forwarding_ = true;
    queued_.pop_front();
    std::uint32_t bytes = 0;
    // An empty read is requeued at once with no note, while a filled one becomes Held until the
    // monitor releases it.
    if (!device_->GetReadResult(slot.request, bytes)) {
      // Cancelled: only on the way out.
      slot.state = SlotState::Idle;
    } else if (bytes == 0) {
      (void)Queue(index);
    } else {
      slot.state = SlotState::Held;
      // Numbers start at 1 and grow with each filled slot; Release compares against this number to
      // tell batches apart.
      slot.batch = ++batches_;
      const std::uint32_t batch = slot.batch;
      // mutex_ is dropped for the send so Release and StopCapture on the main thread are not held
      // up by the socket.
      lock.unlock();
      {
        std::lock_guard send(sendMutex_);
        (void)SendAll(fd_, EncodeBatchNote(batch, static_cast<std::uint32_t>(index), bytes), -1);
      }
      lock.lock();
    }
    forwarding_ = false;
    changed_.notify_all();
  }
}

// Order matters: CancelAll ends the pending reads so the forwarder's waits can finish, and stop_
// then lets it leave its loop. Only after the join are the device closed and the ring unmapped,
// since the forwarder reads through them. A second call, from the destructor after Serve, finds
// everything reset and does nothing.
void CaptureHelper::Shutdown() {
  if (device_) {
    (void)device_->StopCapture();
    if (blocking_) (void)device_->StopBlocking();
    device_->CancelAll();
  }
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (forwarder_.joinable()) forwarder_.join();
  if (device_) device_->Close();
  device_.reset();
  if (ring_ != nullptr) munmap(ring_, kHelperRingBytes);
  ring_ = nullptr;
}

}  // namespace tw
