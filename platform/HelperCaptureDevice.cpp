/*
 * Runs live capture through a separate helper process that holds the capture and blocking rights.
 * Open finds and spawns the helper with one end of a SEQPACKET socket pair at descriptor
 * kCaptureHelperFd, sends an open request, and maps the read-only ring descriptor that comes back.
 * A receiver thread reads every socket message: batch notes are queued for the delivery thread,
 * and only the reply whose sequence matches the pending Call is handed to it. The delivery thread
 * copies each noted slot into a queued read, or counts its records as lost, then sends a release
 * request so the helper can refill the slot. EndHelper stops both threads before closing the
 * socket, unmapping the ring and reaping the helper.
 */
#include "platform/HelperCaptureDevice.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "core/CaptureRecord.h"
#include "core/WorkerThread.h"
#include "rules/RuleTableImage.h"

namespace tw {
namespace {

// libnftables may take a while on a machine with many interfaces; a helper that has not
// answered by then is taken for hung.
constexpr auto kReplyTimeout = std::chrono::seconds(30);

// Turns the errno from posix_spawn into advice: ENOENT means the helper file is gone, EACCES or
// EPERM is explained as missing membership in kCaptureGroup, and anything else falls back to
// strerror.
std::string SpawnFailure(const std::string& path, int err) {
  if (err == ENOENT)
    return std::string("the capture helper ") + kCaptureHelperName + " is missing (" + path + ")";
  if (err == EACCES || err == EPERM)
    return "you may not run the capture helper " + path +
           ": the machine's owner adds you to the group \"" + kCaptureGroup + "\" (see README)";
  return "the capture helper " + path + " could not be started: " + std::strerror(err);
}

}  // namespace

std::string FindCaptureHelper() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Resolving /proc/self/exe makes the search independent of the working directory and of argv[0];
  // if the link cannot be read, the result is empty.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (const fs::path& candidate :
       {self.parent_path() / kCaptureHelperName,
        self.parent_path() / TW_HELPERS_FROM_MONITOR / kCaptureHelperName}) {
    // The first existing candidate wins, so a helper beside the program takes precedence over the
    // installed folder. An error from exists counts as absent, and lexically_normal tidies any dot
    // segments without touching the disk.
    if (fs::exists(candidate, ec)) return candidate.lexically_normal().string();
  }
  return {};
}

std::shared_ptr<HelperCaptureDevice> MakeLiveCaptureDevice(std::vector<std::string> interfaces) {
  // Only the interfaces are set, so helperPath stays empty and Start falls back to
  // FindCaptureHelper, while the grace time keeps its default.
  HelperCaptureOptions options;
  options.interfaces = std::move(interfaces);
  return std::make_shared<HelperCaptureDevice>(std::move(options));
}

HelperCaptureDevice::HelperCaptureDevice(HelperCaptureOptions options)
    : options_(std::move(options)) {}

HelperCaptureDevice::~HelperCaptureDevice() {
  // Close acts only while a helper runs, so destroying a device that was never opened, or was
  // already closed, does nothing more.
  Close();
}

void HelperCaptureDevice::Fail(std::string why) {
  std::lock_guard lock(mutex_);
  // Open calls this with an empty string to clear the previous cause before a new attempt.
  error_ = std::move(why);
}

std::string HelperCaptureDevice::FailureCause() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::string HelperCaptureDevice::BlockingShortfall() const {
  std::lock_guard lock(mutex_);
  return shortfall_;
}

int HelperCaptureDevice::DuplicateRingFd() const {
  // The caller gets its own close-on-exec copy to close; ringFd_ itself stays owned by the device
  // and is closed in EndHelper.
  return ringFd_ < 0 ? -1 : fcntl(ringFd_, F_DUPFD_CLOEXEC, 0);
}

bool HelperCaptureDevice::Start() {
  const std::string path = options_.helperPath.empty() ? FindCaptureHelper() : options_.helperPath;
  if (path.empty()) {
    Fail(std::string("the capture helper ") + kCaptureHelperName +
         " is neither beside the program nor in its installed folder");
    return false;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    Fail(std::string("creating the helper's socket: ") + std::strerror(errno));
    return false;
  }
  // Above the helper's number, so that the dup2 below always clears close-on-exec.
  const int childEnd = fcntl(pair[1], F_DUPFD_CLOEXEC, kCaptureHelperFd + 1);
  // Only the duplicate above kCaptureHelperFd is kept for the child, so the dup2 in the spawn
  // actions never has source and target equal.
  close(pair[1]);
  if (childEnd < 0) {
    close(pair[0]);
    Fail(std::string("creating the helper's socket: ") + std::strerror(errno));
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Inside the child the socket lands on kCaptureHelperFd without close-on-exec, while childEnd
  // and pair[0] carry close-on-exec and vanish at exec, so the helper holds exactly one end.
  posix_spawn_file_actions_adddup2(&actions, childEnd, kCaptureHelperFd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  // With an empty mask the helper starts with no signals blocked, whatever mask the spawning
  // thread had.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::string name = kCaptureHelperName;
  char* argv[] = {name.data(), nullptr};
  // The helper gets an empty environment and only its name as argv[0].
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int err = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent's copy of the child end is closed whether or not the spawn worked, so once the
  // helper exits, recvmsg on fd_ sees the end of the stream.
  close(childEnd);
  if (err != 0) {
    close(pair[0]);
    Fail(SpawnFailure(path, err));
    return false;
  }
  helper_ = pid;
  fd_ = pair[0];
  {
    // The flags are reset before the receiver starts, so it does not inherit ended_ or stopping_
    // from a previous run; sequence_ keeps counting across runs.
    std::lock_guard lock(mutex_);
    ended_ = false;
    stopping_ = false;
    notes_.clear();
  }
  receiver_ = std::thread([this] { Receive(); });
  return true;
}

bool HelperCaptureDevice::Open() {
  if (fd_ >= 0) return true;
  // Clears the previous cause; a request that cannot be encoded fails before any process is
  // spawned.
  Fail({});
  const std::vector<std::byte> request = EncodeOpenRequest(0, options_.interfaces);
  if (request.empty()) {
    Fail("an interface name that cannot be captured on, or more than " +
         std::to_string(kHelperMaxInterfaces) + " interfaces");
    return false;
  }
  if (!Start()) return false;
  int ring = -1;
  const std::optional<HelperMessage> reply = Call(request, &ring);
  // Without a reply, Call has already recorded why; a reply with value 0 is a refusal whose text
  // becomes the cause.
  if (!reply || reply->value == 0) {
    if (ring >= 0) close(ring);
    if (reply) Fail(reply->text);
    EndHelper();
    return false;
  }
  struct stat st {};
  void* map = MAP_FAILED;
  // The ring is taken only if its size is exactly kHelperRingBytes, so slot offsets computed in
  // Deliver stay inside the mapping, and it is mapped read-only.
  if (ring >= 0 && fstat(ring, &st) == 0 &&
      static_cast<std::size_t>(st.st_size) == kHelperRingBytes)
    map = mmap(nullptr, kHelperRingBytes, PROT_READ, MAP_SHARED, ring, 0);
  if (map == MAP_FAILED) {
    if (ring >= 0) close(ring);
    Fail("the capture helper handed over no usable ring");
    EndHelper();
    return false;
  }
  ringFd_ = ring;
  ring_ = static_cast<const std::byte*>(map);
  // This undoes the Interrupt from a previous EndHelper. The deliverer starts only after ring_ is
  // set, because it reads slots from it.
  reads_.ClearInterrupt();
  deliverer_ = std::thread([this] { Deliver(); });
  return true;
}

void HelperCaptureDevice::EndHelper() {
  {
    std::lock_guard lock(mutex_);
    // Setting stopping_ first keeps the receiver from reporting an unexpected end. shutdown makes
    // its recvmsg return 0, notify_all wakes Deliver and any waiting Call, and Interrupt wakes a
    // pending Take.
    stopping_ = true;
  }
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  changed_.notify_all();
  reads_.Interrupt();
  // Both threads are joined before fd_ is closed and the ring unmapped, so neither touches a
  // closed descriptor or unmapped memory.
  if (receiver_.joinable()) receiver_.join();
  if (deliverer_.joinable()) deliverer_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (ring_ != nullptr) munmap(const_cast<std::byte*>(ring_), kHelperRingBytes);
  ring_ = nullptr;
  if (ringFd_ >= 0) close(ringFd_);
  ringFd_ = -1;
  // Polls waitpid every 2 ms for up to 10 seconds, then sends SIGKILL and waits blocking, so no
  // zombie is left; helper_ becomes -1 either way.
  if (helper_ > 0) {
    // The helper removes its rules and exits as soon as it reads the end of the socket.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(helper_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(helper_, SIGKILL);
        waitpid(helper_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  helper_ = -1;
}

void HelperCaptureDevice::Close() {
  if (helper_ > 0) EndHelper();
}

bool HelperCaptureDevice::Send(const std::vector<std::byte>& request) {
  for (;;) {
    // MSG_NOSIGNAL turns a send to an exited helper into an EPIPE error instead of SIGPIPE. EINTR
    // is retried, and any other errno is left for the caller's message.
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

std::optional<HelperMessage> HelperCaptureDevice::Call(const std::vector<std::byte>& request,
                                                       int* receivedFd) {
  // callMutex_ allows one request at a time, so at most one sequence is awaited. For example, with
  // sequence_ at 4 this call stamps 5, and the receiver keeps only a reply whose sequence is 5.
  std::lock_guard call(callMutex_);
  if (fd_ < 0) {
    Fail("capture is not open");
    return std::nullopt;
  }
  std::vector<std::byte> message = request;
  std::uint32_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    // The increment happens under mutex_ because the receiver compares incoming replies with
    // sequence_ under the same lock; resetting reply_ drops anything left from an abandoned call.
    sequence = ++sequence_;
    reply_.reset();
  }
  // The stamp goes into the local copy, so the caller's request is not changed.
  std::memcpy(message.data() + offsetof(HelperRequestHeader, sequence), &sequence, sizeof sequence);
  if (!Send(message)) {
    Fail(std::string("the capture helper has ended: ") + std::strerror(errno));
    return std::nullopt;
  }
  std::unique_lock lock(mutex_);
  const bool answered = changed_.wait_for(
      lock, kReplyTimeout, [&] { return ended_ || (reply_ && reply_->sequence == sequence); });
  if (!answered || !reply_ || reply_->sequence != sequence) {
    // mutex_ is already held here, so error_ is written directly; Fail would lock it again. An
    // answered wait without a matching reply means ended_ became true.
    error_ = answered ? "the capture helper has ended" : "the capture helper does not answer";
    return std::nullopt;
  }
  std::optional<HelperMessage> out = std::move(reply_);
  reply_.reset();
  // A received descriptor belongs to the caller when receivedFd is given; otherwise it is closed
  // here.
  if (receivedFd != nullptr) {
    *receivedFd = replyFd_;
  } else if (replyFd_ >= 0) {
    close(replyFd_);
  }
  replyFd_ = -1;
  return out;
}

void HelperCaptureDevice::Receive() {
  NameThisThread("tw-helper-rx");
  // A SEQPACKET message longer than the buffer sets MSG_TRUNC; it is then treated as malformed
  // rather than decoded.
  std::vector<std::byte> buffer(kHelperMaxMessage + 1);
  for (;;) {
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC marks any passed descriptor close-on-exec as it arrives. n of 0 is the
    // helper's end or the shutdown from EndHelper, and any other error also ends the loop.
    const ssize_t n = recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int passed = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      // Only a rights message carrying exactly one int is read.
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
          c->cmsg_len == CMSG_LEN(sizeof(int)))
        std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
    }
    const std::optional<HelperMessage> message =
        (msg.msg_flags & MSG_TRUNC) != 0
            ? std::nullopt
            : DecodeHelperMessage({buffer.data(), static_cast<std::size_t>(n)});
    std::lock_guard lock(mutex_);
    // Batch notes and malformed messages never keep a descriptor. A note stores the message's
    // sequence as its batch number and its value as the slot index, in arrival order.
    if (!message || message->kind == HelperMessageKind::Batch) {
      if (passed >= 0) close(passed);
      if (message)
        notes_.push_back({message->sequence, message->value, message->bytes});
      else
        complaints_.push_back("Live capture: the capture helper sent a message out of form");
    } else if (message->sequence == sequence_) {
      // A matching reply replaces any unclaimed earlier one and its descriptor.
      if (replyFd_ >= 0) close(replyFd_);
      reply_ = *message;
      replyFd_ = passed;
    } else {
      // Replies to timed-out calls and other unsolicited messages are dropped; only refusals, with
      // value 0, are kept as complaints.
      if (passed >= 0) close(passed);
      if (message->value == 0)
        complaints_.push_back("Live capture: the capture helper said: " + message->text);
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // The end is a complaint only when EndHelper did not request it; ended_ releases a waiting Call
  // and lets Deliver exit once no notes remain.
  if (!stopping_) complaints_.push_back("Live capture: the capture helper ended while capturing");
  ended_ = true;
  changed_.notify_all();
}

void HelperCaptureDevice::Deliver() {
  NameThisThread("tw-helper-copy");
  // The grace time converts milliseconds to microseconds: the default of 50 ms becomes 50000 µs.
  const auto grace = std::chrono::microseconds(std::chrono::milliseconds(options_.noBufferGraceMs));
  for (;;) {
    Note note{};
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || ended_ || !notes_.empty(); });
      // Notes still queued are delivered even after stopping or the helper's end; the ring stays
      // mapped until EndHelper has joined this thread.
      if (notes_.empty()) return;
      note = notes_.front();
      notes_.pop_front();
    }
    // Slots are laid out back to back: slot 3 starts 3 × kHelperSlotBytes into the ring.
    const std::span<const std::byte> batch(ring_ + std::size_t{note.slot} * kHelperSlotBytes,
                                           note.bytes);
    ReadRequest* read = reads_.Take(grace);
    // A read too small for the whole batch is handed back untouched, and the batch is then handled
    // as if no read had come.
    if (read != nullptr && read->capacity < batch.size()) {
      reads_.GiveBack(*read);
      read = nullptr;
    }
    if (read != nullptr) std::memcpy(read->buffer, batch.data(), batch.size());
    if (read == nullptr) {
      // Counting the records one by one makes noBuffer_ count packets rather than batches.
      RecordSplitter records(batch);
      std::uint64_t lost = 0;
      while (!records.Next().empty()) ++lost;
      noBuffer_.fetch_add(lost, std::memory_order_relaxed);
    }
    // The slot is copied out: the helper may fill it again.
    bool ended = false;
    {
      std::lock_guard lock(mutex_);
      ended = ended_;
    }
    // The release goes out only after the copy, and only while the helper's end is open; slot and
    // batch number identify what is freed.
    if (!ended) (void)Send(EncodeReleaseRequest(0, note.slot, note.batch));
    if (read == nullptr) continue;
    // As the device in the helper would: a batch goes to the reader once it has taken the last.
    if (reads_.WaitReadyToComplete(read))
      reads_.Complete(*read, static_cast<std::uint32_t>(batch.size()));
    else if (reads_.Cancelled(*read))
      reads_.Fail(*read);
    else
      reads_.GiveBack(*read);
  }
}

bool HelperCaptureDevice::SetBlockingTable(std::span<const std::byte> image) {
  // Anything other than one RuleTableImage is refused; the image is copied into a local table for
  // the encoder.
  if (image.size() != sizeof(RuleTableImage)) {
    Fail("blocking is not available on this capture");
    return false;
  }
  RuleTableImage table;
  std::memcpy(&table, image.data(), sizeof table);
  const std::optional<HelperMessage> reply = Call(EncodeBlockingRequest(0, table));
  if (!reply) return false;
  std::lock_guard lock(mutex_);
  // A reply with value 0 carries the helper's reason; otherwise its text tells what the helper
  // could not block and is kept as the shortfall.
  if (reply->value == 0) {
    error_ = reply->text;
    return false;
  }
  shortfall_ = reply->text;
  return true;
}

bool HelperCaptureDevice::StopBlocking() {
  // Unlike StopCapture, this goes through Call even when closed, which records that capture is not
  // open.
  const std::optional<HelperMessage> reply = Call(EncodeBareRequest(HelperOp::StopBlocking, 0));
  if (!reply) return false;
  if (reply->value == 0) Fail(reply->text);
  return reply->value != 0;
}

bool HelperCaptureDevice::StartCapture() {
  // Lets reads be queued again after a previous EndHelper interrupted the queue.
  reads_.ClearInterrupt();
  const std::optional<HelperMessage> reply = Call(EncodeBareRequest(HelperOp::StartCapture, 0));
  if (!reply) return false;
  if (reply->value == 0) Fail(reply->text);
  return reply->value != 0;
}

bool HelperCaptureDevice::StopCapture() {
  // When not open, this returns false without touching the error.
  if (fd_ < 0) return false;
  const std::optional<HelperMessage> reply = Call(EncodeBareRequest(HelperOp::StopCapture, 0));
  if (!reply) return false;
  if (reply->value == 0) Fail(reply->text);
  return reply->value != 0;
}

QueueResult HelperCaptureDevice::QueueRead(ReadRequest& request) {
  // Reads are refused while no helper socket exists.
  if (fd_ < 0) return QueueResult::Failed;
  return reads_.Queue(request);
}

bool HelperCaptureDevice::GetReadResult(ReadRequest& request, std::uint32_t& bytes) {
  return reads_.Result(request, bytes);
}

void HelperCaptureDevice::CancelAll() {
  reads_.CancelAll();
}

bool HelperCaptureDevice::HasHeadroom() {
  if (fd_ < 0) return false;
  // A timeout, an ended helper or a value of 0 all count as no headroom.
  const std::optional<HelperMessage> reply = Call(EncodeBareRequest(HelperOp::Headroom, 0));
  return reply && reply->value != 0;
}

std::vector<std::string> HelperCaptureDevice::LossReport() {
  std::vector<std::string> lines;
  if (fd_ >= 0) {
    if (const std::optional<HelperMessage> reply =
            Call(EncodeBareRequest(HelperOp::LossReport, 0))) {
      // The helper's text is split at newlines, and only lines ending in '\n' are kept: "a\nb\n"
      // gives "a" and "b", while "a\nb" gives only "a".
      std::size_t start = 0;
      for (std::size_t end; (end = reply->text.find('\n', start)) != std::string::npos;
           start = end + 1)
        lines.push_back(reply->text.substr(start, end - start));
    }
  }
  const std::uint64_t lost = noBuffer_.load(std::memory_order_relaxed);
  if (lost != 0)
    lines.push_back("Live capture: " + std::to_string(lost) +
                    " packets found no free read buffer and were not listed");
  std::lock_guard lock(mutex_);
  // Complaints are copied rather than removed, so each report repeats the earlier ones.
  lines.insert(lines.end(), complaints_.begin(), complaints_.end());
  return lines;
}

}  // namespace tw
