// Live capture loss against tcpdump on the same veth pair at the same rates. Needs root: it
// makes two network namespaces, sends a bounded number of small UDP packets from one side at
// several rates (up to as fast as one sender goes) and counts, on the other side, what the
// capture device handed over (through an acquisition loop and one consumer with the engine's
// 500-slot ring and drop-when-busy hand-off) and what `tcpdump -w` wrote, with the CPU time the
// capture side spent per record (the capture helper's included). Capture runs through the
// capture helper, as the monitor's does; --direct runs the device in this process instead, as
// the monitor did before the helper.
// Usage: live_capture_loss_bench [--direct] [packets-per-rate]
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CaptureRecord.h"
#include "core/Event.h"
#include "platform/HelperCaptureDevice.h"
#include "platform/LinuxCaptureDevice.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Destination UDP port written into every generated frame; the consumer counts only UDP records to
// this port, and tcpdump's filter names the same number.
constexpr std::uint16_t kPort = 9999;
const std::string kCaptureNs = "twbench-cap";
const std::string kSenderNs = "twbench-gen";

// Output of the command is discarded, so only its exit status is reported: true only when
// std::system returns zero.
bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// setns changes only the calling thread's network namespace, so each thread that must act inside a
// namespace calls this itself; the descriptor is closed whether or not setns succeeds.
bool EnterNs(const std::string& name) {
  const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Leftover namespaces from an earlier run are deleted first, ignoring failure since they may not
// exist; the steps then run in order and stop at the first one that fails. The veth is made in the
// capture namespace with its peer placed in the sender namespace.
bool MakeNamespaces() {
  Shell("ip netns del " + kCaptureNs);
  Shell("ip netns del " + kSenderNs);
  const std::vector<std::string> steps = {
      "ip netns add " + kCaptureNs,
      "ip netns add " + kSenderNs,
      "ip netns exec " + kCaptureNs + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
      "ip netns exec " + kSenderNs + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
      "ip -n " + kCaptureNs + " link add twbc type veth peer name twbg netns " + kSenderNs,
      "ip -n " + kCaptureNs + " link set twbc address 02:00:00:00:00:01 up",
      "ip -n " + kSenderNs + " link set twbg address 02:00:00:00:00:02 up",
      "ip -n " + kCaptureNs + " addr add 10.78.0.1/24 dev twbc",
      "ip -n " + kSenderNs + " addr add 10.78.0.2/24 dev twbg",
  };
  for (const auto& s : steps)
    if (!Shell(s)) {
      std::fprintf(stderr, "setup failed: %s\n", s.c_str());
      return false;
    }
  return true;
}

// Sends `count` 60-byte Ethernet frames holding UDP datagrams to the capturing side at `rate`
// per second (0: flat out), straight onto the veth with a packet socket past the queueing
// discipline. They are addressed to another MAC, so the receiving stack drops them right after
// the capture taps: the sender's CPU, which also runs the receive path of a veth, then spends
// as little as possible beside the capture.
double CpuSeconds(clockid_t clock) {
  // Converts the given clock's seconds and nanoseconds into one double of seconds.
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The sender runs on its own thread so that entering the sender namespace leaves the calling
// thread, and with it the device and tcpdump, in the capture namespace. Returns the wall seconds
// spent sending and sets `cpu` to the sender thread's CPU time; if the namespace cannot be
// entered, both stay untouched and 0 is returned.
double Generate(std::uint64_t count, double rate, double& cpu) {
  double seconds = 0;
  std::thread sender([&] {
    if (!EnterNs(kSenderNs)) return;
    const int fd = socket(AF_PACKET, SOCK_RAW, 0);
    int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("twbg"));
    to.sll_halen = 6;
    const std::uint8_t header[] = {0x02,       0,
                                   0,          0,
                                   0,          0x99,
                                   0x02,       0,
                                   0,          0,
                                   0,          0x02,
                                   0x08,       0x00,
                                   0x45,       0,
                                   0,          46,
                                   0,          0,
                                   0,          0,
                                   64,         17,
                                   0,          0,
                                   10,         78,
                                   0,          2,
                                   10,         78,
                                   0,          1,
                                   0x13,       0x88,
                                   kPort >> 8, kPort & 0xFF,
                                   0,          26,
                                   0,          0};
    // Every frame in a batch is the same 60 bytes: the header followed by zeros from the array's
    // zero initialisation.
    constexpr unsigned kBatch = 32;
    std::uint8_t frames[kBatch][60] = {};
    iovec iov[kBatch];
    mmsghdr msgs[kBatch] = {};
    for (unsigned i = 0; i < kBatch; ++i) {
      std::memcpy(frames[i], header, sizeof header);
      iov[i] = {frames[i], sizeof frames[i]};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = sizeof to;
    }
    const auto start = Clock::now();
    std::uint64_t sent = 0;
    while (sent < count) {
      if (rate > 0) {
        // Pacing is per batch: the batch starting at `sent` waits until start + sent/rate, e.g. at
        // 100000/s the batch after 64000 frames waits until 0.64 s. It busy-waits rather than
        // sleeping, and a batch of up to 32 frames then leaves back to back.
        const auto due =
            start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(sent) / rate));
        while (Clock::now() < due) {
        }
      }
      // The last batch is trimmed to what is left, e.g. count 100 gives three batches of 32 and
      // one of 4.
      const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(kBatch, count - sent));
      // sendmmsg may send fewer than asked or fail with -1; only frames it reports sent are
      // counted, so a failed call simply loops and tries again.
      const int done = sendmmsg(fd, msgs, n, 0);
      if (done > 0) sent += static_cast<unsigned>(done);
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Read before the thread ends; main subtracts it from the process CPU time, because this
    // thread belongs to the same process as the capture.
    cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    close(fd);
  });
  // Joining here guarantees `seconds` and `cpu` are written before they are read.
  sender.join();
  return seconds;
}

// The acquisition loop with one consumer: a 500-slot ring and the drop-when-busy hand-off.
struct Pipeline {
  // The ring is 500 fixed slots of kSlotSize bytes, one record per slot.
  explicit Pipeline(tw::CaptureDevice& d) : device(d), ring(500 * tw::kSlotSize) {}

  void Start() {
    consumer = std::thread([this] { Consume(); });
    reader = std::thread([this] { Read(); });
  }
  // The reader is joined first so no further Distribute call can mark a batch busy; then quit is
  // set under the lock and the consumer is woken. It still finishes any batch marked busy, because
  // it returns only when it wakes with busy false.
  void Stop() {
    stop = true;
    reader.join();
    {
      std::lock_guard lock(mutex);
      quit = true;
    }
    cv.notify_all();
    consumer.join();
  }
  // True when every batch handed over has been consumed; the device calls this through
  // SetConsumersIdle.
  bool Idle() const { return taken.load() == handed.load(); }

  // Six reads of 388000 bytes are queued up front, each with its own event, and their results are
  // awaited strictly in queue order. The 20 ms wait lets the loop notice `stop`. Each finished
  // read is reset and queued again into the same buffer.
  void Read() {
    constexpr std::size_t kReads = 6;
    std::vector<std::vector<std::byte>> buffers(kReads, std::vector<std::byte>(388000));
    std::vector<std::unique_ptr<tw::Event>> events;
    std::vector<tw::ReadRequest> requests(kReads);
    for (std::size_t i = 0; i < kReads; ++i) {
      events.push_back(std::make_unique<tw::Event>());
      requests[i] = {buffers[i].data(), 388000, events[i].get()};
      (void)device.QueueRead(requests[i]);
    }
    std::size_t awaited = 0;
    while (!stop) {
      if (!events[awaited]->Wait(20)) continue;
      std::uint32_t bytes = 0;
      if (device.GetReadResult(requests[awaited], bytes)) Distribute(buffers[awaited], bytes);
      events[awaited]->Reset();
      (void)device.QueueRead(requests[awaited]);
      awaited = (awaited + 1) % kReads;
    }
    // Outstanding reads are cancelled and each event is given up to a second, so the device is
    // done with the buffers before they are destroyed on return.
    device.CancelAll();
    for (auto& e : events) (void)e->Wait(1000);
  }

  // Runs under the mutex on the reader thread. While the consumer still holds the previous batch,
  // the whole new batch is counted as lost to busy. Otherwise records fill consecutive slots from
  // `producer`, wrapping at 500; beyond 500 they overwrite the batch's own earliest records. For
  // example, 620 records leave producer 120 further on, 120 counted as lapped, and pending 500.
  void Distribute(const std::vector<std::byte>& buffer, std::uint32_t bytes) {
    std::lock_guard lock(mutex);
    tw::RecordSplitter splitter({buffer.data(), bytes});
    std::uint32_t n = 0;
    if (busy) {
      for (auto r = splitter.Next(); !r.empty(); r = splitter.Next()) ++n;
      lostBusy += n;
      return;
    }
    for (auto r = splitter.Next(); !r.empty(); r = splitter.Next()) {
      std::memcpy(ring.data() + producer * tw::kSlotSize, r.data(), r.size());
      producer = (producer + 1) % 500;
      ++n;
    }
    if (n > 500) lostLapped += n - 500;
    pending = std::min<std::uint32_t>(n, 500);
    busy = true;
    ++handed;
    cv.notify_all();
  }

  // Copies `pending` and `producer` under the lock, then scans without it. This is possible
  // because Distribute writes nothing while `busy` is set. The scan starts `n` slots behind the
  // producer, e.g. end 30 and n 40 start at 490 and read 490–499, then 0–29.
  void Consume() {
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return quit || busy; });
      if (!busy) return;
      const std::uint32_t n = pending;
      const std::uint32_t end = producer;
      lock.unlock();
      std::uint32_t at = (end + 500 - n) % 500;
      for (std::uint32_t i = 0; i < n; ++i, at = (at + 1) % 500) {
        tw::CaptureRecordHeader h;
        std::memcpy(&h, ring.data() + at * tw::kSlotSize, sizeof h);
        // The header is copied out with memcpy rather than cast in place; the port is compared in
        // network byte order, as stored.
        if (h.ipProtocol == tw::kIpUdp && h.dstPort == htons(kPort)) ++received;
      }
      lock.lock();
      // Clearing busy and counting the batch as taken under the lock makes Idle true again and
      // lets the next Distribute fill the ring.
      busy = false;
      ++taken;
    }
  }

  tw::CaptureDevice& device;
  std::vector<std::byte> ring;
  std::thread reader, consumer;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable cv;
  // busy means a batch sits in the ring unread; quit is set by Stop to end the consumer.
  bool busy = false, quit = false;
  // producer is the next slot to write; pending is how many records of the last batch the consumer
  // must read, at most 500.
  std::uint32_t producer = 0, pending = 0;
  // Atomic because Idle and main read these from threads other than the ones that update them.
  std::atomic<std::uint64_t> handed{0}, taken{0}, received{0}, lostBusy{0}, lostLapped{0};
};

struct Tcpdump {
  pid_t pid = -1;
  std::string errFile;
};

// The forked child sends stderr to errFile, where tcpdump writes its counts on exit, and runs
// tcpdump inside the capture namespace with a 32768 KiB buffer; 127 is the exit code if exec
// fails. The parent returns without waiting for tcpdump to be ready.
Tcpdump StartTcpdump(const std::string& out) {
  Tcpdump t;
  t.errFile = out + ".err";
  t.pid = fork();
  if (t.pid == 0) {
    freopen(t.errFile.c_str(), "w", stderr);
    freopen("/dev/null", "w", stdout);
    execlp("ip", "ip", "netns", "exec", kCaptureNs.c_str(), "tcpdump", "-i", "twbc", "-n", "-B",
           "32768", "-w", out.c_str(), "udp", "port", "9999", static_cast<char*>(nullptr));
    _exit(127);
  }
  return t;
}

// SIGINT makes tcpdump print its counts and exit, and waitpid waits for that. Each count keeps -1
// when its line is missing or the file cannot be opened; strtol takes the leading number of the
// line.
void StopTcpdump(Tcpdump& t, long& captured, long& dropped) {
  kill(t.pid, SIGINT);
  int status = 0;
  waitpid(t.pid, &status, 0);
  captured = dropped = -1;
  if (FILE* f = std::fopen(t.errFile.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      const long v = std::strtol(line, nullptr, 10);
      if (std::strstr(line, " packets captured") != nullptr) captured = v;
      if (std::strstr(line, " packets dropped by kernel") != nullptr) dropped = v;
    }
    std::fclose(f);
  }
}

// The processor time of another process so far (the capture helper), from /proc.
double ProcessCpuSeconds(pid_t pid) {
  // In --direct mode pid is -1, so the open fails and the helper adds 0 seconds.
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char line[1024] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* after = read ? std::strrchr(line, ')') : nullptr;
  unsigned long long user = 0, system = 0;
  // Fields 14 and 15 (utime, stime), counted from the state after the name's ")".
  if (after == nullptr ||
      std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                  &system) != 2)
    return 0;
  // utime and stime are in clock ticks, so the sum is divided by ticks per second.
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A count from the device's loss report: the numbers of the lines that hold `marker` (the
// helper's and the monitor's side say the same of their own losses).
std::uint64_t Reported(const std::vector<std::string>& lines, const char* marker) {
  // Each matching line adds its first number; a matching line with no digit adds nothing.
  std::uint64_t sum = 0;
  for (const std::string& line : lines) {
    if (line.find(marker) == std::string::npos) continue;
    const std::size_t digit = line.find_first_of("0123456789");
    if (digit != std::string::npos) sum += std::strtoull(line.c_str() + digit, nullptr, 10);
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root to make network namespaces\n");
    return 2;
  }
  // --direct is recognised only as the first argument; the packet count then shifts to argv[1].
  const bool direct = argc > 1 && std::string(argv[1]) == "--direct";
  if (direct) {
    --argc;
    ++argv;
  }
  // Without an argument, 1000000 packets per rate; a non-numeric argument gives 0.
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  std::printf("capture %s\n", direct ? "in this process (--direct)" : "through the capture helper");
  if (!MakeNamespaces()) return 1;
  // Packets per second for each round; 0 sends without pacing.
  const double rates[] = {100000, 250000, 500000, 1000000, 0};
  std::printf("%10s %10s %9s | %10s %8s %8s %8s %8s %8s | %10s %8s\n", "rate", "sent", "achieved",
              "device", "kernel", "nobuf", "busy", "lapped", "ns/rec", "tcpdump", "tcpdrop");
  std::fflush(stdout);  // before tcpdump is forked with a copy of the buffer
  for (double rate : rates) {
    // Each round re-enters the capture namespace on the main thread before the device is made, so
    // the device sees twbc.
    if (!EnterNs(kCaptureNs)) return 1;
    std::unique_ptr<tw::CaptureDevice> device;
    tw::LinuxCaptureDevice* inProcess = nullptr;
    tw::HelperCaptureDevice* throughHelper = nullptr;
    if (direct) {
      tw::LinuxCaptureOptions options;
      options.interfaces = {"twbc"};
      device = std::make_unique<tw::LinuxCaptureDevice>(options);
      // The typed pointers reach members used only on the concrete device types: SetConsumersIdle,
      // Stats and HelperPid.
      inProcess = static_cast<tw::LinuxCaptureDevice*>(device.get());
    } else {
      tw::HelperCaptureOptions options;
      options.interfaces = {"twbc"};
      options.helperPath = TW_CAPTURE_HELPER;
      device = std::make_unique<tw::HelperCaptureDevice>(options);
      throughHelper = static_cast<tw::HelperCaptureDevice*>(device.get());
    }
    if (!device->Open()) {
      std::fprintf(stderr, "%s\n", device->FailureCause().c_str());
      return 1;
    }
    Pipeline pipeline(*device);
    if (inProcess) inProcess->SetConsumersIdle([&] { return pipeline.Idle(); });
    if (throughHelper) throughHelper->SetConsumersIdle([&] { return pipeline.Idle(); });
    // -1 in direct mode, where all capture CPU is already in this process's clock.
    const pid_t helper = throughHelper ? throughHelper->HelperPid() : -1;
    if (!device->StartCapture()) return 1;
    pipeline.Start();
    Tcpdump tcpdump = StartTcpdump("/tmp/twbench.pcap");
    // Gives tcpdump time to start capturing before any traffic is sent.
    std::this_thread::sleep_for(1500ms);
    const double cpuBefore = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) + ProcessCpuSeconds(helper);
    double senderCpu = 0;
    const double seconds = Generate(count, rate, senderCpu);
    // Lets both captures drain what is still queued before CPU time is read and they are stopped.
    std::this_thread::sleep_for(1000ms);
    // Process CPU (reader, consumer, device threads) plus the helper's, minus the sender thread,
    // which runs in this process too; tcpdump is a separate process and is not included.
    const double captureCpu =
        CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) + ProcessCpuSeconds(helper) - cpuBefore - senderCpu;
    long captured = 0, dropped = 0;
    // tcpdump is stopped before the pipeline and the device, so its counts cover the same window.
    StopTcpdump(tcpdump, captured, dropped);
    pipeline.Stop();
    (void)device->StopCapture();
    tw::CaptureStats stats;
    if (inProcess) {
      stats = inProcess->Stats();
    } else {
      // The helper's counts arrive only as report text, so they are summed from the lines carrying
      // each marker.
      const std::vector<std::string> report = device->LossReport();
      stats.kernelDrops = Reported(report, "the kernel dropped");
      stats.noBuffer = Reported(report, "found no free read buffer");
    }
    device->Close();
    // The ns/rec column is captureCpu × 1e9 / received, e.g. 0.5 s over 1000000 records gives 500;
    // max(1, …) avoids dividing by zero.
    std::printf(
        "%10.0f %10llu %9.0f | %10llu %8llu %8llu %8llu %8llu %8.0f | %10ld %8ld\n", rate,
        static_cast<unsigned long long>(count), static_cast<double>(count) / seconds,
        static_cast<unsigned long long>(pipeline.received.load()),
        static_cast<unsigned long long>(stats.kernelDrops),
        static_cast<unsigned long long>(stats.noBuffer),
        static_cast<unsigned long long>(pipeline.lostBusy.load()),
        static_cast<unsigned long long>(pipeline.lostLapped.load()),
        captureCpu * 1e9 / static_cast<double>(std::max<std::uint64_t>(1, pipeline.received)),
        captured, dropped);
    // For bench/run-all.sh's table: what, ours, peer, theirs, times better (packets kept).
    const std::string what = rate > 0 ? std::to_string(static_cast<long>(rate)) + " packets/s"
                                      : std::string("as fast as one sender goes");
    // The last field is received / captured, e.g. 990000 of tcpdump's 900000 gives 1.10; it is 0
    // when tcpdump captured nothing or its count was missing.
    std::printf(
        "@row|live capture kept, %s|%llu of %llu|tcpdump -w|%ld of %llu|%.2f\n", what.c_str(),
        static_cast<unsigned long long>(pipeline.received.load()),
        static_cast<unsigned long long>(count), captured, static_cast<unsigned long long>(count),
        captured > 0 ? static_cast<double>(pipeline.received.load()) / static_cast<double>(captured)
                     : 0.0);
    std::fflush(stdout);
  }
  // Reached only after every rate has run; an early return leaves the namespaces in place until
  // the next run deletes them.
  Shell("ip netns del " + kCaptureNs);
  Shell("ip netns del " + kSenderNs);
  return 0;
}
