/*
 * Exercises LinuxCaptureDevice on real traffic in throwaway network namespaces joined by a veth
 * pair, and also on tun devices. LiveCaptureTest builds the namespaces for each test; NetnsScope
 * moves the test thread into namespace "a" before the device is opened, so that the device sees
 * twva. SendUdp sends from either side on a thread of its own. DeviceReader queues reads and pumps
 * the records the device completes, and UdpTo and DataOf select those records by port and payload.
 * FakeBackend records what the device asks of its blocking backend and hands it dropped frames
 * through a pipe.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "DeviceReader.h"
#include "platform/LinuxCaptureDevice.h"
#include "rules/RuleTableImage.h"
#include "support/Eventually.h"
#include "support/RecordBuilder.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::Addr;
using test::DeviceReader;
using test::ReceivedRecord;

// Discards all output; true only when the command exits with status 0.
bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Puts the calling thread into a named network namespace until destroyed.
class NetnsScope {
 public:
  explicit NetnsScope(const std::string& name) {
    // /proc/thread-self rather than /proc/self, because setns moves only the calling thread and
    // the destructor must return that same thread.
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // ip netns add leaves a handle to each named namespace under /var/run/netns.
    const int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    // Entered stays false if either open fails or setns fails, and then the destructor does not
    // try to return.
    entered_ = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }
  ~NetnsScope() {
    if (entered_) (void)setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
  }
  [[nodiscard]] bool Entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

// Sends UDP datagrams from inside a namespace, on a thread of their own.
void SendUdp(const std::string& ns, const char* from, std::uint16_t fromPort, const char* to,
             std::uint16_t toPort, const std::vector<std::string>& payloads) {
  // A separate thread, so the caller keeps its own namespace; it is joined before returning, which
  // makes SendUdp synchronous and the by-reference captures valid. A failed ASSERT here only
  // leaves the lambda.
  std::thread sender([&] {
    NetnsScope scope(ns);
    ASSERT_TRUE(scope.Entered());
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(fromPort);
    // Binding the exact source address and port lets the tests check srcAddr and srcPort on the
    // records.
    local.sin_addr.s_addr = Addr(from);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << strerror(errno);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(toPort);
    remote.sin_addr.s_addr = Addr(to);
    for (const std::string& p : payloads) {
      EXPECT_EQ(
          sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote),
          static_cast<ssize_t>(p.size()));
      std::this_thread::sleep_for(200us);
    }
    close(fd);
  });
  sender.join();
}

// A bound UDP socket in the calling thread's namespace, so that datagrams to its port draw no
// ICMP "port unreachable" back.
class UdpSink {
 public:
  // Binds the zeroed address, which is any address, on the given port in the namespace of the
  // constructing thread.
  explicit UdpSink(std::uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  ~UdpSink() {
    if (fd_ >= 0) close(fd_);
  }
  [[nodiscard]] bool Bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// Numbered("in-", 3) gives "in-0", "in-1", "in-2"; distinct payloads let the tests check order and
// contents.
std::vector<std::string> Numbered(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::string DataOf(const ReceivedRecord& r) {
  // 14-byte Ethernet header, 20-byte IPv4 header without options, 8-byte UDP header: 42. Shorter
  // payloads yield an empty string.
  constexpr std::size_t kUdpData = 14 + 20 + 8;
  if (r.payload.size() < kUdpData) return {};
  return {reinterpret_cast<const char*>(r.payload.data()) + kUdpData, r.payload.size() - kUdpData};
}

// Ports are compared in network byte order, so the record header holds them that way, as the htons
// calls in the tests show.
std::vector<const ReceivedRecord*> UdpTo(const DeviceReader& reader, std::uint16_t port) {
  std::vector<const ReceivedRecord*> out;
  for (const auto& r : reader.records)
    if (r.header.etherType == kEtherIPv4 && r.header.ipProtocol == kIpUdp &&
        r.header.dstPort == htons(port))
      out.push_back(&r);
  return out;
}

// Two namespaces joined by a veth pair: the device captures in "a" (10.77.0.1 on twva), the
// traffic's other end is "b" (10.77.0.2 on twvb). Fixed MACs and neighbour entries keep ARP out.
class LiveCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to make network namespaces (CI runs it as root)";
    // The pid in the namespace names keeps runs on the same machine from colliding.
    const std::string pid = std::to_string(getpid());
    a_ = "twcap-a-" + pid;
    b_ = "twcap-b-" + pid;
    const std::vector<std::string> steps = {
        "ip netns add " + a_,
        "ip netns add " + b_,
        // No IPv6 chatter (router and neighbour discovery) among the frames the tests count.
        "ip netns exec " + a_ +
            " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1",
        "ip netns exec " + b_ +
            " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1",
        "ip -n " + a_ + " link add twva type veth peer name twvb netns " + b_,
        "ip -n " + a_ + " link set twva address 02:00:00:00:00:01 mtu 9000 up",
        "ip -n " + b_ + " link set twvb address 02:00:00:00:00:02 mtu 9000 up",
        "ip -n " + a_ + " link set lo up",
        "ip -n " + b_ + " link set lo up",
        "ip -n " + a_ + " addr add 10.77.0.1/24 dev twva",
        "ip -n " + b_ + " addr add 10.77.0.2/24 dev twvb",
        "ip -n " + a_ + " neigh add 10.77.0.2 lladdr 02:00:00:00:00:02 dev twva nud permanent",
        "ip -n " + b_ + " neigh add 10.77.0.1 lladdr 02:00:00:00:00:01 dev twvb nud permanent",
    };
    // Set before the steps run, so TearDown deletes whatever was added even when a later step
    // skips the test; gtest still runs TearDown after a skip in SetUp.
    made_ = true;
    for (const std::string& step : steps)
      if (!Shell(step)) GTEST_SKIP() << "ip netns is unavailable here: \"" << step << "\" failed";
  }
  void TearDown() override {
    if (!made_) return;
    // Deleting a namespace also removes the veth end inside it, and with it the peer.
    Shell("ip netns del " + a_);
    Shell("ip netns del " + b_);
  }

  std::string a_, b_;
  bool made_ = false;
};

TEST_F(LiveCaptureTest, TrafficBothWaysArrivesWithDirectionAddressesPortsAndPayload) {
  NetnsScope inA(a_);
  ASSERT_TRUE(inA.Entered());
  LinuxCaptureDevice device;
  ASSERT_TRUE(device.Open()) << device.Error();
  // Opened inside "a" with no options: lo is left out as loopback, so only twva remains.
  EXPECT_EQ(device.Interfaces(), std::vector<std::string>{"twva"});  // up, loopback left out
  DeviceReader reader(device);
  ASSERT_TRUE(device.StartCapture());
  ASSERT_TRUE(reader.QueueAll());

  const auto incoming = Numbered("in-", 20);
  const auto outgoing = Numbered("out-", 20);
  // Record timestamps are checked to lie within 60 seconds of this.
  const std::time_t sent = std::time(nullptr);
  SendUdp(b_, "10.77.0.2", 5555, "10.77.0.1", 7777, incoming);
  SendUdp(a_, "10.77.0.1", 6666, "10.77.0.2", 8888, outgoing);
  ASSERT_TRUE(reader.Pump(
      [&] { return UdpTo(reader, 7777).size() >= 20 && UdpTo(reader, 8888).size() >= 20; }, 5s))
      << reader.records.size() << " records";

  struct Way {
    std::uint16_t port;
    const std::vector<std::string>& data;
    std::uint32_t direction;
    const char* src;
    const char* dst;
    std::uint16_t srcPort;
    std::uint8_t srcMac;
  };
  for (const Way& way : {Way{7777, incoming, 0, "10.77.0.2", "10.77.0.1", 5555, 2},
                         Way{8888, outgoing, 1, "10.77.0.1", "10.77.0.2", 6666, 1}}) {
    const auto records = UdpTo(reader, way.port);
    ASSERT_EQ(records.size(), way.data.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& h = records[i]->header;
      EXPECT_EQ(h.direction, way.direction);
      EXPECT_EQ(h.srcAddr, Addr(way.src));
      EXPECT_EQ(h.dstAddr, Addr(way.dst));
      EXPECT_EQ(h.srcPort, htons(way.srcPort));
      EXPECT_EQ(h.blocked, 0u);
      // payloadLen is the whole frame: for "in-0", 42 + 4 = 46.
      EXPECT_EQ(h.payloadLen, 42 + way.data[i].size());
      EXPECT_EQ(DataOf(*records[i]), way.data[i]);
      // Byte 11 is the last byte of the source MAC, which occupies bytes 6 to 11 of the Ethernet
      // header.
      EXPECT_EQ(records[i]->payload[11], std::byte{way.srcMac});
      EXPECT_LE(h.timeUsec, 999999u);
      EXPECT_LE(std::abs(static_cast<long>(h.timeSec) - static_cast<long>(sent)), 60);
    }
  }
  EXPECT_TRUE(reader.CancelAndWait(2s));
  EXPECT_TRUE(device.StopCapture());
  EXPECT_EQ(device.Stats().kernelDrops, 0u);
}

TEST_F(LiveCaptureTest, FramesLongerThanASlotAreCut) {
  NetnsScope inA(a_);
  ASSERT_TRUE(inA.Entered());
  LinuxCaptureDevice device;
  ASSERT_TRUE(device.Open()) << device.Error();
  DeviceReader reader(device);
  ASSERT_TRUE(device.StartCapture());
  ASSERT_TRUE(reader.QueueAll());
  // The 9000-byte MTU lets this go as one 4042-byte frame rather than fragments, so a single
  // record must be cut.
  const std::string big(4000, 'J');
  SendUdp(b_, "10.77.0.2", 5555, "10.77.0.1", 7777, {big});
  ASSERT_TRUE(reader.Pump([&] { return !UdpTo(reader, 7777).empty(); }, 5s));
  const ReceivedRecord& r = *UdpTo(reader, 7777).front();
  // payloadLen states the cut length, not the length on the wire.
  EXPECT_EQ(r.header.payloadLen, kMaxEthernetFrame);
  EXPECT_EQ(r.payload.size(), kMaxEthernetFrame);
  EXPECT_EQ(r.header.srcPort, htons(5555));
  EXPECT_EQ(DataOf(r), big.substr(0, kMaxEthernetFrame - 42));
}

TEST_F(LiveCaptureTest, LoopbackIsCapturedOnlyWhenChosenAndSeenBothWays) {
  NetnsScope inA(a_);
  ASSERT_TRUE(inA.Entered());
  LinuxCaptureOptions options;
  options.interfaces = {"lo"};
  LinuxCaptureDevice device(options);
  ASSERT_TRUE(device.Open()) << device.Error();
  EXPECT_EQ(device.Interfaces(), std::vector<std::string>{"lo"});
  DeviceReader reader(device);
  ASSERT_TRUE(device.StartCapture());
  ASSERT_TRUE(reader.QueueAll());
  // The looped datagram passes lo once out and once in; the one sent to 4001 on the veth must not
  // show up, since only lo is chosen.
  SendUdp(a_, "127.0.0.1", 4000, "127.0.0.1", 4001, {"looped"});
  SendUdp(b_, "10.77.0.2", 5555, "10.77.0.1", 4001, {"on the veth"});
  ASSERT_TRUE(reader.Pump([&] { return UdpTo(reader, 4001).size() >= 2; }, 5s));
  // An extra wait and pump give a late third record a chance to arrive before the exact count
  // below.
  std::this_thread::sleep_for(50ms);
  (void)reader.Pump([] { return false; }, 50ms);
  const auto records = UdpTo(reader, 4001);
  ASSERT_EQ(records.size(), 2u);  // nothing from twva
  // One record of each direction: 0 + 1.
  EXPECT_EQ(records[0]->header.direction + records[1]->header.direction, 1u);
  for (const auto* r : records) {
    EXPECT_EQ(DataOf(*r), "looped");
    EXPECT_EQ(r->header.srcAddr, Addr("127.0.0.1"));
  }

  LinuxCaptureOptions unknown;
  unknown.interfaces = {"nosuch0"};
  LinuxCaptureDevice missing(unknown);
  EXPECT_FALSE(missing.Open());
  EXPECT_NE(missing.Error().find("nosuch0"), std::string::npos) << missing.Error();
}

// A tun device carries IP packets without a link header: both ways they become records with a
// made-up Ethernet header (zero addresses, EtherType IPv4) in front of the IP packet.
TEST_F(LiveCaptureTest, FramesWithoutALinkHeaderGetAMadeUpOne) {
  NetnsScope inA(a_);
  ASSERT_TRUE(inA.Entered());
  const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) GTEST_SKIP() << "no /dev/net/tun here: " << strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "twtun", IFNAMSIZ - 1);
  // IFF_NO_PI: no packet-information prefix, so the fd reads and writes bare IP packets.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  ASSERT_EQ(ioctl(tun, TUNSETIFF, &request), 0) << strerror(errno);
  ASSERT_TRUE(Shell("ip -n " + a_ + " addr add 10.88.0.1/24 dev twtun"));
  ASSERT_TRUE(Shell("ip -n " + a_ + " link set twtun up"));

  LinuxCaptureOptions options;
  options.interfaces = {"twtun"};
  LinuxCaptureDevice device(options);
  ASSERT_TRUE(device.Open()) << device.Error();
  DeviceReader reader(device);
  ASSERT_TRUE(device.StartCapture());
  ASSERT_TRUE(reader.QueueAll());

  const auto built = test::RecordBuilder()
                         .From("10.88.0.2", 5555)
                         .To("10.88.0.1", 7777)
                         .Udp()
                         .Data("tunnelled")
                         .Build();
  // Strips the record header and the 14-byte Ethernet header from the built record, leaving the IP
  // packet; writing it to the tun fd makes it arrive as incoming on twtun.
  const std::vector<std::byte> ip(built.begin() + kRecordHeaderSize + 14, built.end());
  ASSERT_EQ(write(tun, ip.data(), ip.size()), static_cast<ssize_t>(ip.size()));
  SendUdp(a_, "10.88.0.1", 6666, "10.88.0.2", 8888, {"sent into the tunnel"});
  ASSERT_TRUE(reader.Pump(
      [&] { return !UdpTo(reader, 7777).empty() && !UdpTo(reader, 8888).empty(); }, 5s));
  close(tun);

  const ReceivedRecord& in = *UdpTo(reader, 7777).front();
  // Twelve zero bytes for both MAC addresses, then EtherType 0x0800.
  std::vector<std::byte> expected(12, std::byte{0});
  expected.push_back(std::byte{0x08});
  expected.push_back(std::byte{0x00});
  expected.insert(expected.end(), ip.begin(), ip.end());
  EXPECT_EQ(in.payload, expected);
  EXPECT_EQ(in.header.direction, 0u);
  EXPECT_EQ(in.header.srcAddr, Addr("10.88.0.2"));
  EXPECT_EQ(in.header.srcPort, htons(5555));
  const ReceivedRecord& out = *UdpTo(reader, 8888).front();
  EXPECT_EQ(out.header.direction, 1u);
  EXPECT_EQ(out.header.etherType, kEtherIPv4);
  EXPECT_EQ(DataOf(out), "sent into the tunnel");
  EXPECT_EQ(out.payload[0], std::byte{0});
}

TEST_F(LiveCaptureTest, FramesWithNoQueuedReadAreCountedAndCaptureGoesOnOnceOneIs) {
  NetnsScope inA(a_);
  ASSERT_TRUE(inA.Entered());
  // Without the bound port the kernel would answer with ICMP, outgoing frames that would also find
  // no read and push the count past 30.
  UdpSink sink(7777);
  ASSERT_TRUE(sink.Bound());
  LinuxCaptureOptions options;
  // Sets the grace period in milliseconds that this test relies on before frames count as lost.
  options.noBufferGraceMs = 20;
  LinuxCaptureDevice device(options);
  ASSERT_TRUE(device.Open()) << device.Error();
  ASSERT_TRUE(device.StartCapture());
  SendUdp(b_, "10.77.0.2", 5555, "10.77.0.1", 7777, Numbered("lost-", 30));
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (device.Stats().noBuffer < 30 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(device.Stats().noBuffer, 30u);

  DeviceReader reader(device);
  ASSERT_TRUE(reader.QueueAll());
  SendUdp(b_, "10.77.0.2", 5555, "10.77.0.1", 7777, Numbered("kept-", 5));
  ASSERT_TRUE(reader.Pump([&] { return UdpTo(reader, 7777).size() >= 5; }, 5s));
  // The first record after queueing is "kept-0": the 30 lost frames are not delivered later.
  EXPECT_EQ(DataOf(*UdpTo(reader, 7777).front()), "kept-0");
  // Stats().records counts only delivered records.
  EXPECT_EQ(device.Stats().records, reader.records.size());

  // The loss goes to the error log at stop, with the count a user can compare.
  ASSERT_TRUE(device.StopCapture());
  const CaptureStats stats = device.Stats();
  const std::vector<std::string> report = device.LossReport();
  // One line for the frames that found no buffer, plus one line first when the kernel also dropped
  // frames.
  ASSERT_EQ(report.size(), stats.kernelDrops == 0 ? 1u : 2u);
  EXPECT_EQ(report.back(), "Live capture: " + std::to_string(stats.noBuffer) +
                               " packets found no free read buffer and were not listed");
}

// The reader may wait for a slow consumer only while the kernel ring can hold the traffic:
// headroom is fewer than half its blocks waiting to be read, and none when not capturing.
TEST_F(LiveCaptureTest, HeadroomIsAKernelRingLessThanHalfFull) {
  NetnsScope inA(a_);
  ASSERT_TRUE(inA.Entered());
  UdpSink sink(7777);
  ASSERT_TRUE(sink.Bound());
  LinuxCaptureOptions options;
  // Eight 4096-byte blocks; half the ring is four blocks.
  options.blockSize = 4096;  // some twenty of the frames below
  options.blockCount = 8;
  // One record per read, so the two queued reads complete with the first two frames and the rest
  // stays in the kernel ring.
  options.maxRecordsPerRead = 1;
  LinuxCaptureDevice device(options);
  ASSERT_TRUE(device.Open()) << device.Error();
  EXPECT_FALSE(device.HasHeadroom()) << "not capturing yet";
  // Two reads queued rather than DeviceReader's usual number.
  DeviceReader reader(device, 2);
  ASSERT_TRUE(device.StartCapture());
  ASSERT_TRUE(reader.QueueAll());
  EXPECT_TRUE(device.HasHeadroom());

  // Neither read is taken: the first completes, the second holds the capture thread, and the
  // kernel ring fills behind them (past full: the kernel drops the rest).
  SendUdp(b_, "10.77.0.2", 5555, "10.77.0.1", 7777, Numbered(std::string(100, 'h'), 300));
  EXPECT_TRUE(test::Eventually([&] { return !device.HasHeadroom(); }, 5000));
  // Pumping takes the completed reads and queues new ones, so the ring drains and headroom
  // returns.
  ASSERT_TRUE(reader.Pump([&] { return device.HasHeadroom(); }, 5s)) << "read, the ring empties";
  EXPECT_GE(UdpTo(reader, 7777).size(), 2u);
  EXPECT_TRUE(reader.CancelAndWait(2s));
  ASSERT_TRUE(device.StopCapture());
  EXPECT_FALSE(device.HasHeadroom()) << "stopped";
}

TEST_F(LiveCaptureTest, CancelFinishesEveryOutstandingRead) {
  NetnsScope inA(a_);
  ASSERT_TRUE(inA.Entered());
  LinuxCaptureDevice device;
  ASSERT_TRUE(device.Open()) << device.Error();
  DeviceReader reader(device);
  ASSERT_TRUE(device.StartCapture());
  ASSERT_TRUE(reader.QueueAll());
  SendUdp(b_, "10.77.0.2", 5555, "10.77.0.1", 7777, {"one"});
  // The datagram may or may not have completed a read; either way every queued read must finish
  // before the timeout.
  EXPECT_TRUE(reader.CancelAndWait(2s));
  device.Close();
}

// Records what the device asks of the kernel side, and reports dropped outgoing frames
// through a pipe as an NFLOG reader would.
class FakeBackend final : public BlockingBackend {
 public:
  FakeBackend() {
    // Non-blocking, so the read loop in DrainDroppedFrames ends once the pipe is empty; if pipe2
    // fails both ends are -1.
    if (pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
  }
  ~FakeBackend() override {
    close(pipe_[0]);
    close(pipe_[1]);
  }
  // Locked because the device's link thread may call Set while the test reads Names or Sets; the
  // test reads sets, imageSize and interfaces directly only where no link change is under way.
  bool Set(std::span<const std::byte> image, const std::vector<std::string>& names) override {
    std::lock_guard lock(mutex_);
    ++sets;
    imageSize = image.size();
    interfaces = names;
    return answer;
  }
  // What the last Set was given, read while the device's link thread may call Set.
  std::vector<std::string> Names() {
    std::lock_guard lock(mutex_);
    return interfaces;
  }
  int Sets() {
    std::lock_guard lock(mutex_);
    return sets;
  }
  bool Stop() override {
    ++stops;
    return answer;
  }
  int DroppedFramesFd() const override { return pipe_[0]; }
  void DrainDroppedFrames(const std::function<void(const DroppedFrame&)>& sink) override {
    char byte;
    // Each byte that ReportDrop wrote becomes one DroppedFrame carrying the same frame bytes and a
    // fixed timestamp.
    while (read(pipe_[0], &byte, 1) == 1) {
      DroppedFrame f;
      f.bytes = frame;
      f.timeSec = 1700000000;
      sink(f);
    }
  }
  void ReportDrop() { (void)!write(pipe_[1], "x", 1); }

  std::atomic<bool> answer = true;
  int sets = 0, stops = 0;
  std::size_t imageSize = 0;
  std::vector<std::string> interfaces;
  std::vector<std::byte> frame;

 private:
  std::mutex mutex_;
  int pipe_[2];
};

// One rule selecting UDP in the incoming direction; the image's raw bytes are what
// SetBlockingTable takes.
std::vector<std::byte> IncomingUdpTable() {
  RuleTableImage image{};
  image.selector = kSelectByRules;
  image.mode = 1;
  image.count = 1;
  image.rules[0].protocol = static_cast<std::uint32_t>(ProtocolIndex::UDP);
  image.rules[0].hasProtocol = 1;
  image.rules[0].directionCode = kDirectionIncoming;
  image.rules[0].hasDirection = 1;
  std::vector<std::byte> bytes(sizeof image);
  std::memcpy(bytes.data(), &image, sizeof image);
  return bytes;
}

TEST_F(LiveCaptureTest, BlockingGoesToTheBackendAndMarksWhatItsTableSelects) {
  NetnsScope inA(a_);
  ASSERT_TRUE(inA.Entered());
  FakeBackend backend;
  const auto dropped = test::RecordBuilder().From("10.77.0.1", 1).To("10.77.0.2", 53).Udp().Build();
  backend.frame.assign(dropped.begin() + kRecordHeaderSize, dropped.end());
  LinuxCaptureDevice device({}, &backend);
  ASSERT_TRUE(device.Open()) << device.Error();
  DeviceReader reader(device);
  ASSERT_TRUE(device.StartCapture());
  ASSERT_TRUE(reader.QueueAll());

  const auto table = IncomingUdpTable();
  // A 100-byte prefix of the table is rejected before it reaches the backend, so Set is never
  // called.
  EXPECT_FALSE(device.SetBlockingTable(std::span(table).first(100)));
  EXPECT_EQ(backend.sets, 0);
  ASSERT_TRUE(device.SetBlockingTable(table));
  EXPECT_EQ(backend.imageSize, table.size());
  EXPECT_EQ(backend.Names(), device.Interfaces());

  SendUdp(b_, "10.77.0.2", 5555, "10.77.0.1", 7777, Numbered("in-", 5));
  SendUdp(a_, "10.77.0.1", 6666, "10.77.0.2", 8888, Numbered("out-", 5));
  // The backend reports a dropped outgoing frame; the device is expected to list it as an outgoing
  // record marked blocked, with the backend's bytes as its payload.
  backend.ReportDrop();
  ASSERT_TRUE(reader.Pump(
      [&] {
        return UdpTo(reader, 7777).size() >= 5 && UdpTo(reader, 8888).size() >= 5 &&
               !UdpTo(reader, 53).empty();
      },
      5s));
  // Only incoming UDP matches the table, so only those records are marked.
  for (const auto* r : UdpTo(reader, 7777)) EXPECT_EQ(r->header.blocked, 1u);
  for (const auto* r : UdpTo(reader, 8888)) EXPECT_EQ(r->header.blocked, 0u);
  const auto* reported = UdpTo(reader, 53).front();
  EXPECT_EQ(reported->header.blocked, 1u);
  EXPECT_EQ(reported->header.direction, 1u);
  EXPECT_EQ(reported->payload, backend.frame);

  ASSERT_TRUE(device.StopBlocking());
  EXPECT_EQ(backend.stops, 1);
  SendUdp(b_, "10.77.0.2", 5555, "10.77.0.1", 7777, Numbered("after-", 3));
  ASSERT_TRUE(reader.Pump([&] { return UdpTo(reader, 7777).size() >= 8; }, 5s));
  // After StopBlocking, the three datagrams appended as records 5 to 7 carry no mark.
  for (std::size_t i = 5; i < 8; ++i) EXPECT_EQ(UdpTo(reader, 7777)[i]->header.blocked, 0u);

  // A backend that fails leaves marking as it was.
  backend.answer = false;
  EXPECT_FALSE(device.SetBlockingTable(table));
  EXPECT_FALSE(device.StopBlocking());

  LinuxCaptureDevice withoutBackend;
  ASSERT_TRUE(withoutBackend.Open());
  EXPECT_FALSE(withoutBackend.SetBlockingTable(table));
  EXPECT_FALSE(withoutBackend.StopBlocking());
}

// A tun device in the calling thread's namespace, held open by the test; closing it removes it.
class Tun {
 public:
  // On failure of open or TUNSETIFF, Fd returns -1.
  explicit Tun(const char* name) : fd_(open("/dev/net/tun", O_RDWR | O_CLOEXEC)) {
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (fd_ >= 0 && ioctl(fd_, TUNSETIFF, &request) != 0) Close();
  }
  ~Tun() { Close(); }
  [[nodiscard]] int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// An incoming UDP datagram as a tun device hands it to the kernel: the IP packet alone.
std::vector<std::byte> IpPacket(const char* from, const char* to, std::uint16_t port,
                                const char* data) {
  const auto built = test::RecordBuilder().From(from, 5555).To(to, port).Udp().Data(data).Build();
  return {built.begin() + kRecordHeaderSize + 14, built.end()};
}

// Interfaces made after Open (a second veth pair and a tun device) are captured and handed to
// the blocking backend as they appear; one removed is dropped from both while capture goes on
// on the others, and frames counted as lost before it went stay counted.
TEST_F(LiveCaptureTest, InterfacesThatComeAndGoAreFollowedByCaptureAndBlocking) {
  NetnsScope inA(a_);
  ASSERT_TRUE(inA.Entered());
  FakeBackend backend;
  LinuxCaptureOptions options;
  options.noBufferGraceMs = 20;
  LinuxCaptureDevice device(options, &backend);
  ASSERT_TRUE(device.Open()) << device.Error();
  ASSERT_EQ(device.Interfaces(), std::vector<std::string>{"twva"});
  const auto table = IncomingUdpTable();
  // The table is set before capture starts; interfaces that appear later must still reach the
  // backend and be marked.
  ASSERT_TRUE(device.SetBlockingTable(table));
  ASSERT_TRUE(device.StartCapture());
  using Names = std::vector<std::string>;
  // Waits up to 5000 ms until the device and the backend's last Set both hold exactly these names,
  // in this order.
  auto follows = [&](const Names& names) {
    return test::Eventually(
        [&] { return device.Interfaces() == names && backend.Names() == names; }, 5000);
  };

  // A second veth pair, made and brought up while the device runs.
  for (const std::string& step : {
           "ip -n " + a_ + " link add twvc type veth peer name twvd netns " + b_,
           "ip -n " + a_ + " link set twvc address 02:00:00:00:00:03 up",
           "ip -n " + b_ + " link set twvd address 02:00:00:00:00:04 up",
           "ip -n " + a_ + " addr add 10.79.0.1/24 dev twvc",
           "ip -n " + b_ + " addr add 10.79.0.2/24 dev twvd",
           "ip -n " + a_ + " neigh add 10.79.0.2 lladdr 02:00:00:00:00:04 dev twvc nud permanent",
           "ip -n " + b_ + " neigh add 10.79.0.1 lladdr 02:00:00:00:00:03 dev twvd nud permanent",
       })
    ASSERT_TRUE(Shell(step)) << step;
  ASSERT_TRUE(follows({"twva", "twvc"})) << testing::PrintToString(device.Interfaces());

  // No read queued yet: these are lost, and counted. (A bound port: no ICMP answers.)
  UdpSink sink(7001);
  ASSERT_TRUE(sink.Bound());
  SendUdp(b_, "10.79.0.2", 5555, "10.79.0.1", 7001, Numbered("unread-", 10));
  // No reader exists yet, so all ten datagrams on twvc count as noBuffer.
  ASSERT_TRUE(test::Eventually([&] { return device.Stats().noBuffer >= 10; }, 3000));

  DeviceReader reader(device);
  ASSERT_TRUE(reader.QueueAll());
  SendUdp(b_, "10.79.0.2", 5555, "10.79.0.1", 7002, Numbered("second-veth-", 3));
  ASSERT_TRUE(reader.Pump([&] { return UdpTo(reader, 7002).size() >= 3; }, 5s));
  // Incoming UDP on the newly added twvc is marked by the existing table.
  for (const auto* r : UdpTo(reader, 7002)) EXPECT_EQ(r->header.blocked, 1u);

  // A tun device, as a VPN makes one.
  Tun tun("twtun2");
  if (tun.Fd() < 0) GTEST_SKIP() << "no tun device here: " << strerror(errno);
  ASSERT_TRUE(Shell("ip -n " + a_ + " addr add 10.89.0.1/24 dev twtun2"));
  ASSERT_TRUE(Shell("ip -n " + a_ + " link set twtun2 up"));
  ASSERT_TRUE(follows({"twva", "twvc", "twtun2"})) << testing::PrintToString(device.Interfaces());
  const auto packet = IpPacket("10.89.0.2", "10.89.0.1", 7003, "through the tunnel");
  ASSERT_EQ(write(tun.Fd(), packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
  ASSERT_TRUE(reader.Pump([&] { return !UdpTo(reader, 7003).empty(); }, 5s));
  EXPECT_EQ(UdpTo(reader, 7003).front()->header.srcAddr, Addr("10.89.0.2"));

  // The second veth goes away: capture and blocking carry on on the others.
  ASSERT_TRUE(Shell("ip -n " + a_ + " link del twvc"));
  ASSERT_TRUE(follows({"twva", "twtun2"})) << testing::PrintToString(device.Interfaces());
  SendUdp(b_, "10.77.0.2", 5555, "10.77.0.1", 7004, Numbered("first-veth-", 3));
  ASSERT_TRUE(reader.Pump([&] { return UdpTo(reader, 7004).size() >= 3; }, 5s));
  for (const auto* r : UdpTo(reader, 7004)) EXPECT_EQ(r->header.blocked, 1u);
  // Blocking off, then down with the tun: the backend is not asked again.
  ASSERT_TRUE(device.StopBlocking());
  const int setsBefore = backend.Sets();
  tun.Close();
  // The device drops twtun2 once its fd is closed, but with blocking off the backend keeps its
  // last names and sees no new Set.
  ASSERT_TRUE(test::Eventually([&] { return device.Interfaces() == Names{"twva"}; }, 5000));
  EXPECT_EQ(backend.Names(), (Names{"twva", "twtun2"}));
  EXPECT_EQ(backend.Sets(), setsBefore);

  EXPECT_TRUE(reader.CancelAndWait(2s));
  ASSERT_TRUE(device.StopCapture());
  const CaptureStats stats = device.Stats();
  // The ten frames counted on twvc stay counted after twvc is gone.
  EXPECT_EQ(stats.noBuffer, 10u);
  EXPECT_EQ(stats.kernelDrops, 0u);
  EXPECT_EQ(device.LossReport(),
            Names{"Live capture: 10 packets found no free read buffer and were not listed"});
}

// Without CAP_NET_RAW the device does not open, and says why. Runs in a child process that drops
// every capability, so it holds for root too.
TEST(LiveCaptureCapabilityTest, OpenWithoutCapabilityFailsCleanly) {
  // Runs in a child so that dropping capabilities does not affect the gtest process; the child
  // uses _exit to skip gtest's teardown and atexit handlers.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Version 3 takes two data structs for the low and high 32 capabilities; all zero clears the
    // effective, permitted and inheritable sets of this process.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (syscall(SYS_capset, &header, none) != 0) _exit(3);
    LinuxCaptureDevice device;
    if (device.Open()) _exit(1);
    _exit(device.Error().find("CAP_NET_RAW") != std::string::npos ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The child's exit code tells the outcome: 0 when Open failed and named CAP_NET_RAW, 1 when it
  // opened, 2 when no reason was given, 3 when capset failed.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened, 2: no reason given, 3: capset failed";
}

}  // namespace
}  // namespace tw
