// The whole engine (acquisition, display, helper and archive threads) on a fast replay and on
// live traffic, while the user-interface side never stops: it switches modes, clears, stops
// listing, blocks and unblocks, records and stops, reloads rules, ticks the timers and opens the
// detail viewer, in a seeded random order. Afterwards: every worker answered the shut-down
// hand-shakes (none was passed over on a time-out), every recording reads to its end, and the
// list agrees with the session table. Run under ThreadSanitizer, which reports any race.
//
// TW_SOAK_SECONDS sets the length of each half (default 6 s), TW_SOAK_SEED the seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../platform/NetnsPair.h"
#include "PcapCheck.h"
#include "core/DirectFrameLink.h"
#include "display/MemoryListControl.h"
#include "display/PacketList.h"
#include "display/SessionList.h"
#include "display/SessionTable.h"
#include "engine/CaptureEngine.h"
#include "platform/LinuxCaptureDevice.h"
#include "platform/NftFirewall.h"
#include "platform/ReplayDevice.h"
#include "support/EngineProbe.h"
#include "support/Eventually.h"
#include "support/RecordBuilder.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

int EnvNumber(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// Rule files the user-interface side swaps in and reloads while records flow.
const std::vector<std::string> kDisplayRules = {
    "EXCLUDED\r\n",
    "INCLUDED\r\nProtocol==TCP and Direction==Both\r\n",
    "EXCLUDED\r\nProtocol==UDP and RemotePort==53 and Direction==Both\r\n",
};
const std::vector<std::string> kRecordRules = {
    "EXCLUDED\r\n",
    "INCLUDED\r\nProtocol==UDP and Direction==Both\r\n",
    "INCLUDED\r\nProtocol==TCP and Direction==Incoming\r\n",
};
const std::vector<std::string> kBlockRules = {
    "INCLUDED\r\nProtocol==UDP and RemotePort==9 and Direction==Both\r\n",
    "INCLUDED\r\nProtocol==ICMP and Direction==Incoming\r\n",
};

class SoakTest : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/tw-soak-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    fs::create_directory(folder_ / "recordings");
    WriteRules("Display.rul", kDisplayRules[0]);
    WriteRules("Record.rul", kRecordRules[0]);
    WriteRules("Block.rul", kBlockRules[0]);
    settings_->WriteProfileInt(kGeneralSection, "ShowWizard", 0);
    settings_->WriteProfileString(kGeneralSection, "RecordedFilePath",
                                  (folder_ / "recordings").string());
    // Lines come and go, and sessions age out while the test runs.
    settings_->WriteProfileInt(kPacketModeSection, "MaxListedPackets", 50);
    settings_->WriteProfileInt(kSessionModeSection, "MaxListedSessions", 40);
    settings_->WriteProfileInt(kSessionModeSection, "AutoDeleteSessions", 1);
    settings_->WriteProfileInt(kSessionModeSection, "SessionsRemainMinutes", 1);
    seed_ = static_cast<std::uint32_t>(EnvNumber("TW_SOAK_SEED", 20261216));
    seconds_ = EnvNumber("TW_SOAK_SECONDS", 6);
    RecordProperty("seed", static_cast<int>(seed_));
  }
  void TearDown() override {
    engine_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  void WriteRules(const char* name, const std::string& text) {
    std::ofstream(folder_ / name, std::ios::binary | std::ios::trunc) << text;
  }

  void MakeEngine(std::shared_ptr<CaptureDevice> device) {
    EngineServices s;
    s.device = std::move(device);
    s.frame = link_;
    s.notifier = notifier_;
    s.settings = settings_;
    s.clock = std::make_shared<SystemClock>();
    s.list = &list_;
    s.dataFolder = folder_;
    engine_ = std::make_unique<CaptureEngine>(s);
    FrameHandlers& h = link_->Handlers();
    ForwardToEngine(h, *engine_);
    h.detailUpdate = [this](std::unique_ptr<DetailUpdate>) { ++detailUpdates_; };
    h.detailSkipped = [](std::uint32_t) {};
  }

  // The user-interface thread's life for `seconds_`: one random command after another, the
  // workers' messages handled in between.
  void PlayTheUser() {
    std::mt19937 random(seed_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
    int steps = 0;
    while (std::chrono::steady_clock::now() < end) {
      link_->Pump(static_cast<std::uint32_t>(random() % 4));
      Act(random);
      ++steps;
    }
    RecordProperty("ui_steps", steps);
    // The last recording is ended by the shut-down.
  }

  void Act(std::mt19937& random) {
    switch (random() % 14) {
      case 0:
        engine_->SwitchMode(DisplayMode::Packet);
        break;
      case 1:
        engine_->SwitchMode(DisplayMode::Session);
        break;
      case 2:
        engine_->SwitchMode(DisplayMode::ErrorMessage);
        break;
      case 3:
        engine_->ClearList();
        break;
      case 4:
        engine_->StopListing();
        break;
      case 5:
        WriteRules("Block.rul", kBlockRules[random() % kBlockRules.size()]);
        engine_->Block();
        break;
      case 6:
      case 7: {
        const bool starting = !engine_->RecordingOn();
        engine_->Record();
        if (starting && engine_->RecordingOn()) recordings_.insert(engine_->RecordingPath());
        break;
      }
      case 8:
        WriteRules("Display.rul", kDisplayRules[random() % kDisplayRules.size()]);
        (void)EngineProbe::Rules(*engine_, RuleKind::Displaying).LoadRuleFile();
        break;
      case 9:
        WriteRules("Record.rul", kRecordRules[random() % kRecordRules.size()]);
        (void)EngineProbe::Rules(*engine_, RuleKind::Recording).LoadRuleFile();
        break;
      case 10:
        (void)engine_->OnTimer(random() % 2 == 0 ? kRefreshTimerId : kAgeingTimerId);
        break;
      case 11:
        engine_->SetDetailViewerOpen(random() % 2 == 0);
        break;
      case 12:
        EngineProbe::Busy(*engine_).exchange(EngineProbe::Busy(*engine_).load() != 0 ? 0 : 1);
        break;
      case 13:
        engine_->SetScrolling(EngineProbe::Scrolling(*engine_).load() == 0);
        break;
    }
  }

  // Shuts down as the Shutdown command does and checks that every worker answered its stop
  // request: a worker passed over on a time-out leaves its exited event unset.
  void ShutDownAndCheck() {
    const bool recording = engine_->RecordingTakesRecords();
    // The list as the user last saw it, before the shut-down deletes the sessions.
    link_->PumpAll();
    CheckListAgreesWithTable();
    const auto start = std::chrono::steady_clock::now();
    engine_->Shutdown();
    RecordProperty("shutdown_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count()));
    const CaptureChannels& c = EngineProbe::Channels(*engine_);
    EXPECT_TRUE(c.acquisitionExited.IsSet()) << "the acquisition thread did not answer its stop";
    EXPECT_TRUE(c.displayExited.IsSet()) << "the display thread did not answer its stop";
    EXPECT_TRUE(c.helperExited.IsSet()) << "the helper thread did not answer its stop";
    if (recording) {
      EXPECT_TRUE(c.archiveExited.IsSet()) << "the archive thread did not answer its stop";
    }
    for (const Flag* running :
         {&c.acquisitionRunning, &c.displayRunning, &c.helperRunning, &c.archiveRunning}) {
      EXPECT_EQ(running->load(), 0u);
    }
    EXPECT_EQ(link_->WaitingSenders(), 0);
    engine_.reset();  // closes the last recording's file

    // No worker reported a failure: the only messages are the question before a recording
    // replaces one of the same second, and blocking refused where it cannot be had (a file).
    const std::set<std::string> expected = {
        "The recorded file exists! Do you want to overwrite it?",
        "Can not set the rule of blocking!",
    };
    for (const std::string& text : notifier_->Texts()) {
      EXPECT_TRUE(expected.contains(text)) << "unexpected message: " << text;
    }
  }

  void CheckListAgreesWithTable() {
    std::lock_guard listLock(EngineProbe::ListLock(*engine_));
    switch (engine_->Mode()) {
      case DisplayMode::Session: {
        std::lock_guard sessionLock(EngineProbe::Sessions(*engine_).SessionLock());
        EXPECT_EQ(list_.RowCount(), EngineProbe::Sessions(*engine_).Count());
        break;
      }
      case DisplayMode::Packet:
        EXPECT_LE(list_.RowCount(), PacketList::kHistorySlots);
        for (int row = 0; row < list_.RowCount(); ++row) {
          EXPECT_EQ(EngineProbe::Packets(*engine_).HistoryRecord(row).size(), kSlotSize);
        }
        break;
      case DisplayMode::ErrorMessage:
        break;
    }
  }

  // Every recording reads to its end in libpcap; with `source` given, each packet in it is one
  // of the source's. (tshark's reading is the recording integrity test's part.)
  void CheckRecordings(const std::set<std::vector<std::uint8_t>>* source) {
    RecordProperty("recordings", static_cast<int>(recordings_.size()));
    std::size_t packets = 0;
    for (const fs::path& file : recordings_) {
      SCOPED_TRACE(file.string());
      const test::PcapRead pcap = test::ReadWithLibpcap(file);
      ASSERT_TRUE(pcap.opened) << pcap.error;
      EXPECT_EQ(pcap.error, "");
      packets += pcap.packets.size();
      if (source == nullptr) continue;
      for (const test::ReadPacket& p : pcap.packets) {
        EXPECT_TRUE(source->contains(p.bytes)) << "a recorded packet that was never sent";
      }
    }
    RecordProperty("recorded_packets", static_cast<int>(packets));
  }

  fs::path folder_;
  std::uint32_t seed_ = 0;
  int seconds_ = 6;
  std::shared_ptr<DirectFrameLink> link_ = std::make_shared<DirectFrameLink>();
  std::shared_ptr<test::RecordingNotifier> notifier_ = std::make_shared<test::RecordingNotifier>();
  std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>();
  MemoryListControl list_;
  std::unique_ptr<CaptureEngine> engine_;
  std::set<fs::path> recordings_;
  int detailUpdates_ = 0;
};

TEST_F(SoakTest, FastReplayOfTheDemoCaptureWhileTheUserClicksAway) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  ReplayOptions options;
  options.path = TW_DEMO_CAPTURE;
  options.loop = true;
  auto replay = std::make_shared<ReplayDevice>(options);
  ASSERT_TRUE(replay->Open()) << replay->Error();
  MakeEngine(replay);
  // As the program plays a file: nothing is lost to busy workers.
  replay->SetConsumersIdle(engine_->ConsumersIdle());
  ASSERT_TRUE(engine_->Start());

  PlayTheUser();
  // Whatever the user did last, the replay goes on once the list shows traffic again.
  engine_->SwitchMode(DisplayMode::Session);
  const std::uint64_t before = replay->Delivered();
  EXPECT_TRUE(test::Eventually(
      [&] {
        link_->Pump(1);
        return replay->Delivered() > before + 1000;
      },
      60000))
      << "the replay stalled after " << before << " packets";
  EXPECT_EQ(replay->Error(), "");
  RecordProperty("replayed", static_cast<int>(replay->Delivered()));
  ShutDownAndCheck();

  std::set<std::vector<std::uint8_t>> source;
  for (test::ReadPacket& p : test::ReadWithLibpcap(TW_DEMO_CAPTURE).packets)
    source.insert(std::move(p.bytes));
  CheckRecordings(&source);
}

// Sends UDP datagrams from a network namespace as fast as it can until told to stop.
class Sender {
 public:
  Sender(const std::string& netns, const char* to, std::atomic<bool>& stop)
      : thread_([netns, to, &stop, this] { Run(netns, to, stop); }) {}
  ~Sender() { thread_.join(); }
  [[nodiscard]] std::uint64_t Sent() const { return sent_.load(); }

 private:
  void Run(const std::string& netns, const char* to, std::atomic<bool>& stop) {
    const int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
    ::close(ns);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    std::mt19937 random(7);
    char data[1400] = {};
    for (std::uint32_t i = 0; !stop.load(); ++i) {
      sockaddr_in remote{};
      remote.sin_family = AF_INET;
      // Port 9 is what one of the blocking rule files drops; 53 looks like DNS.
      const std::uint16_t ports[] = {9, 53, 7777, static_cast<std::uint16_t>(20000 + i % 300)};
      remote.sin_port = htons(ports[i % 4]);
      remote.sin_addr.s_addr = test::Addr(to);
      const std::size_t size = 1 + random() % sizeof data;
      if (::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote) > 0)
        sent_.fetch_add(1);
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::close(fd);
  }

  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

TEST_F(SoakTest, LiveVethTrafficWhileTheUserClicksAway) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  test::NetnsPair pair("soak");
  if (!pair.Unavailable().empty()) GTEST_SKIP() << pair.Unavailable();
  ASSERT_TRUE(test::RunQuiet("ip -n " + pair.NameA() + " addr add 10.79.0.1/24 dev " +
                             test::NetnsPair::kIfA));
  ASSERT_TRUE(test::RunQuiet("ip -n " + pair.NameB() + " addr add 10.79.0.2/24 dev " +
                             test::NetnsPair::kIfB));

  // The engine's threads are started from here, so they live in the capturing namespace too,
  // and so does the blocking table.
  pair.EnterA();
  NftFirewall firewall;
  LinuxCaptureOptions options;
  options.interfaces = {test::NetnsPair::kIfA};
  auto live = std::make_shared<LinuxCaptureDevice>(options, &firewall);
  MakeEngine(live);
  if (!engine_->Start()) {
    const std::string why = live->Error();
    engine_.reset();
    pair.EnterHome();
    GTEST_SKIP() << "no live capture here: " << why;
  }

  std::atomic<bool> stop{false};
  {
    Sender in(pair.NameB(), "10.79.0.1", stop);
    Sender out(pair.NameA(), "10.79.0.2", stop);
    PlayTheUser();
    stop.store(true);
    EXPECT_GT(in.Sent() + out.Sent(), 0u) << "no traffic was sent";
  }
  if (engine_->BlockingOn()) engine_->Block();  // the table goes with the namespace anyway
  ShutDownAndCheck();
  pair.EnterHome();
  EXPECT_GT(live->Stats().records, 0u);
  RecordProperty("captured", static_cast<int>(live->Stats().records));
  CheckRecordings(nullptr);
}

}  // namespace
}  // namespace tw
