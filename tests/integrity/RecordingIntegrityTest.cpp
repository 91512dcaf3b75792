// Recordings ended every way a recording can end, through the whole engine and the real file
// writes: Stop recording, shut-down, a full disk (a small tmpfs) and a failing write (a file
// size limit). Each file must read to its end in libpcap and in tshark, and hold the selected
// packets in order: all of them, or, where the ending drops the write buffer, a run from the
// first one of whole packets.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "PcapCheck.h"
#include "core/DirectFrameLink.h"
#include "display/MemoryListControl.h"
#include "engine/CaptureEngine.h"
#include "support/Eventually.h"
#include "support/FakeCaptureDevice.h"
#include "support/RecordBuilder.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::ReadPacket;

constexpr const char* kWriteFailed = "Can not write data to the captured file!";
constexpr const char* kNoSpace = "There is no available space in the recorded file folder!";

// A packet sent through the engine and whether the recording rules select it.
struct Sent {
  std::vector<std::byte> record;
  bool selected = false;
};

// Packets of many lengths and distinct contents; every fourth one is UDP, which the
// recording rules pass over.
std::vector<Sent> Traffic(std::uint32_t first, std::uint32_t count) {
  std::vector<Sent> sent;
  for (std::uint32_t i = first; i < first + count; ++i) {
    const bool tcp = i % 4 != 3;
    test::RecordBuilder b;
    b.From("10.0.0.2", static_cast<std::uint16_t>(1024 + i % 60000))
        .To("10.0.0.1", tcp ? 80 : 53)
        .Time(1700000000 + i / 1000, (i % 1000) * 997)
        .FrameLength(60 + (i * 397) % 1455);
    if (tcp) {
      b.Tcp();
    } else {
      b.Udp();
    }
    sent.push_back({b.Build(), tcp});
  }
  return sent;
}

ReadPacket AsFilePacket(const std::vector<std::byte>& record) {
  CaptureRecord view;
  EXPECT_TRUE(CaptureRecord::View(record, view));
  ReadPacket p;
  p.sec = view.header.timeSec;
  p.usec = view.header.timeUsec;
  p.wireLength = view.header.payloadLen;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(view.payload.data());
  p.bytes.assign(bytes, bytes + view.payload.size());
  return p;
}

// A tmpfs of the given size on a new folder, in a mount namespace of this thread's own (the
// engine's threads, started from here later, share it; the rest of the machine never sees it).
// Empty when it is ready, else why not.
std::string MountSmallTmpfs(const fs::path& where, const std::string& size) {
  if (::geteuid() != 0) return "mounting a tmpfs needs root";
  if (::unshare(CLONE_NEWNS) != 0)
    return std::string("no private mount namespace: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make the mounts private: ") + std::strerror(errno);
  const std::string options = "size=" + size + ",mode=0700";
  if (::mount("tw-full", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  return {};
}

// A file size limit on this process, so the recording's writes fail part-way through the
// real write path; lifted when the object goes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, previous_);
  }
  [[nodiscard]] bool Ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*previous_)(int) = SIG_DFL;
  bool ok_ = false;
};

enum class Ending { StopRecording, ShutDown, FullDiskWrite, FullDiskCheck, WriteError };

struct Case {
  const char* name;
  Ending ending;
  std::string tmpfsSize;     // the recording folder is a tmpfs of this size
  rlim_t fileSizeLimit = 0;  // or the process may write no more than this
  const char* message;       // the one message the ending shows
  bool allSelected;          // the file holds every selected packet
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class RecordingIntegrityTest : public ::testing::TestWithParam<Case> {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/tw-integrity-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    recordFolder_ = folder_ / "recordings";
    fs::create_directory(recordFolder_);
    std::ofstream(folder_ / "Record.rul", std::ios::binary)
        << "INCLUDED\r\nProtocol==TCP and Direction==Both\r\n";
    settings_->WriteProfileInt(kGeneralSection, "ShowWizard", 0);
    settings_->WriteProfileString(kGeneralSection, "RecordedFilePath", recordFolder_.string());
  }
  void TearDown() override {
    engine_.reset();
    if (mounted_) ::umount2(recordFolder_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  void StartEngine() {
    EngineServices s;
    s.device = device_;
    s.frame = link_;
    s.notifier = notifier_;
    s.settings = settings_;
    s.clock = std::make_shared<SystemClock>();
    s.list = &list_;
    s.dataFolder = folder_;
    engine_ = std::make_unique<CaptureEngine>(s);
    ForwardToEngine(link_->Handlers(), *engine_);
    ASSERT_TRUE(engine_->Start());
    ASSERT_TRUE(device_->WaitForPending(6));
  }

  // One read of records, played through until every worker has taken them.
  void Deliver(const std::vector<Sent>& batch) {
    std::vector<std::vector<std::byte>> records;
    for (const Sent& s : batch) records.push_back(s.record);
    ASSERT_TRUE(device_->Complete(test::Pack(records)));
    ASSERT_TRUE(device_->WaitForPending(6));
    const std::function<bool()> idle = engine_->ConsumersIdle();
    ASSERT_TRUE(test::Eventually([&] {
      link_->PumpAll();
      return idle() && link_->WaitingSenders() == 0;
    }));
    link_->PumpAll();
  }

  fs::path folder_, recordFolder_;
  bool mounted_ = false;
  std::shared_ptr<test::FakeCaptureDevice> device_ = std::make_shared<test::FakeCaptureDevice>();
  std::shared_ptr<DirectFrameLink> link_ = std::make_shared<DirectFrameLink>();
  std::shared_ptr<test::RecordingNotifier> notifier_ = std::make_shared<test::RecordingNotifier>();
  std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>();
  MemoryListControl list_;
  std::unique_ptr<CaptureEngine> engine_;
};

TEST_P(RecordingIntegrityTest, TheFileReadsToItsEndAndHoldsTheSelectedPackets) {
  const Case& c = GetParam();
  if (!c.tmpfsSize.empty()) {
    const std::string why = MountSmallTmpfs(recordFolder_, c.tmpfsSize);
    if (!why.empty()) GTEST_SKIP() << "no small disk to fill: " << why;
    mounted_ = true;
  }
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  Deliver(Traffic(0, 50));  // before the recording: in no file
  engine_->Record();
  ASSERT_TRUE(engine_->RecordingOn());
  const fs::path file = engine_->RecordingPath();

  std::vector<Sent> sent;
  {
    std::optional<FileSizeLimit> limit;
    if (c.fileSizeLimit != 0) {
      limit.emplace(c.fileSizeLimit);
      ASSERT_TRUE(limit->Ok());
    }
    // Reads of 200 packets, about 150 kB each; the endings that fill a disk stop the
    // recording by themselves well within the bound.
    const int reads = c.allSelected ? 6 : 60;
    for (int r = 0; r < reads && engine_->RecordingOn(); ++r) {
      std::vector<Sent> batch = Traffic(1000 + 200 * static_cast<std::uint32_t>(r), 200);
      Deliver(batch);
      sent.insert(sent.end(), batch.begin(), batch.end());
    }
    switch (c.ending) {
      case Ending::StopRecording:
        engine_->Record();
        EXPECT_FALSE(engine_->RecordingOn());
        break;
      case Ending::ShutDown:
        engine_->Shutdown();
        engine_.reset();  // closes the file
        break;
      case Ending::FullDiskWrite:
      case Ending::FullDiskCheck:
      case Ending::WriteError:
        EXPECT_FALSE(engine_->RecordingOn()) << "the recording did not end by itself";
        break;
    }
  }
  if (c.message == nullptr) {
    EXPECT_EQ(notifier_->Texts(), std::vector<std::string>{});
  } else {
    EXPECT_EQ(notifier_->Texts(), std::vector<std::string>{c.message});
  }

  std::vector<ReadPacket> selected;
  for (const Sent& s : sent)
    if (s.selected) selected.push_back(AsFilePacket(s.record));

  const test::PcapRead pcap = test::ReadWithLibpcap(file);
  ASSERT_TRUE(pcap.opened) << pcap.error;
  EXPECT_EQ(pcap.linkType, static_cast<int>(kPcapLinkEthernet));
  EXPECT_EQ(pcap.error, "") << "libpcap did not read " << file << " to its end";
  if (c.allSelected) {
    EXPECT_EQ(pcap.packets.size(), selected.size());
  } else {
    // Some writes landed before the disk filled; the rest was dropped.
    EXPECT_GT(pcap.packets.size(), 0u);
    EXPECT_LT(pcap.packets.size(), selected.size());
  }
  const std::size_t n = std::min(pcap.packets.size(), selected.size());
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(pcap.packets[i], selected[i]) << "packet " << i << " differs";
  }
  std::uintmax_t expectedSize = kPcapFileHeadSize;
  for (const ReadPacket& p : pcap.packets) expectedSize += kPcapRecordHeadSize + p.bytes.size();
  EXPECT_EQ(fs::file_size(file), expectedSize);

  const test::TsharkRead tshark = test::ReadWithTshark(file);
  if (!tshark.available) GTEST_SKIP() << "tshark is not installed; the libpcap check stands alone";
  EXPECT_TRUE(tshark.clean) << tshark.complaint;
  std::vector<std::uint32_t> lengths;
  for (const ReadPacket& p : pcap.packets) lengths.push_back(p.wireLength);
  EXPECT_EQ(tshark.lengths, lengths);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RecordingIntegrityTest,
    ::testing::Values(Case{"StopRecording", Ending::StopRecording, "", 0, nullptr, true},
                      Case{"ShutDown", Ending::ShutDown, "", 0, nullptr, true},
                      // The disk fills up between two free-space checks: a write fails part-way.
                      Case{"FullDiskWrite", Ending::FullDiskWrite, "300k", 0, kWriteFailed, false},
                      // The check before the 101st write finds less than 2048000 bytes left.
                      Case{"FullDiskCheck", Ending::FullDiskCheck, "3m", 0, kNoSpace, false},
                      // A write the system refuses part-way (the file may grow no further).
                      Case{"WriteError", Ending::WriteError, "", 100003, kWriteFailed, false}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tw
