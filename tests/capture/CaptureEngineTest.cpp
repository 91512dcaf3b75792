/*
 * Runs CaptureEngine end to end with a fake device behind SwitchedDevice, a DirectFrameLink pumped
 * on the test thread as the user-interface loop, an in-memory list control and settings, and a
 * temporary data folder. SetUp makes a fresh folder and turns the wizard off; MakeEngine wires the
 * services and forwards the link's handlers to the engine. StartCapturing and Deliver complete
 * reads and pump the frame until every worker has taken them. The tests check start-up failure
 * messages and the Error.txt format, loss counts, mode switches, session rows, blocking,
 * recordings read back with libpcap, and the frame link's rules on which thread a handler runs.
 */
#include "engine/CaptureEngine.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/DirectFrameLink.h"
#include "display/MemoryListControl.h"
#include "display/SessionList.h"
#include "display/SessionTable.h"
#include "support/EngineProbe.h"
#include "support/Eventually.h"
#include "support/FakeCaptureDevice.h"
#include "support/RecordBuilder.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::Eventually;
using test::FakeCaptureDevice;
using test::RecordBuilder;

// The fake device behind switches that make opening or starting fail, as a missing driver does.
class SwitchedDevice final : public CaptureDevice {
 public:
  // Forwards to a FakeCaptureDevice held by reference, which must outlive this wrapper.
  explicit SwitchedDevice(FakeCaptureDevice& inner) : inner_(inner) {}
  // Each switch makes its calls fail before they reach the inner device.
  bool openFails = false;
  bool startFails = false;
  bool blockingFails = false;
  // Returned as set by LossReport, FailureCause and BlockingShortfall.
  std::vector<std::string> loss;
  std::string cause;      // what FailureCause says
  std::string shortfall;  // what BlockingShortfall says

  bool Open() override { return !openFails && inner_.Open(); }
  void Close() override { inner_.Close(); }
  bool SetBlockingTable(std::span<const std::byte> image) override {
    return !blockingFails && inner_.SetBlockingTable(image);
  }
  bool StopBlocking() override { return !blockingFails && inner_.StopBlocking(); }
  bool StartCapture() override { return !startFails && inner_.StartCapture(); }
  bool StopCapture() override { return inner_.StopCapture(); }
  QueueResult QueueRead(ReadRequest& r) override { return inner_.QueueRead(r); }
  bool GetReadResult(ReadRequest& r, std::uint32_t& bytes) override {
    return inner_.GetReadResult(r, bytes);
  }
  void CancelAll() override { inner_.CancelAll(); }
  bool PacedToRingRoom() const override { return inner_.PacedToRingRoom(); }
  bool HasHeadroom() override { return inner_.HasHeadroom(); }
  std::vector<std::string> LossReport() override { return loss; }
  std::string FailureCause() const override { return cause; }
  std::string BlockingShortfall() const override { return shortfall; }

 private:
  FakeCaptureDevice& inner_;
};

// Whole file as bytes. A file that cannot be opened gives an empty string, which the log readers
// treat as no entries.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CaptureEngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp replaces the X's in place with a unique name and creates the folder.
    char pattern[] = "/tmp/tw-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // The wizard setting is turned off and recordings go into the test folder.
    settings_->WriteProfileInt(kGeneralSection, "ShowWizard", 0);
    settings_->WriteProfileString(kGeneralSection, "RecordedFilePath", folder_.string());
  }
  void TearDown() override {
    // The engine goes first because it writes Error.txt and recordings into the folder. The
    // error_code overload keeps a failed removal from throwing.
    engine_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  CaptureEngine& MakeEngine(bool withDevice = true) {
    // Without a device the start fails with the cause that no capture source was chosen.
    services_.device = withDevice ? device_ : nullptr;
    services_.frame = link_;
    services_.notifier = notifier_;
    services_.settings = settings_;
    services_.clock = std::make_shared<SystemClock>();
    services_.list = &list_;
    services_.dataFolder = folder_;
    engine_ = std::make_unique<CaptureEngine>(services_);
    // Connects the link's handlers to the engine, so pumped posts and sends reach it.
    ForwardToEngine(link_->Handlers(), *engine_);
    return *engine_;
  }

  // Starts capture and waits for the six reads.
  void StartCapturing() {
    ASSERT_TRUE(MakeEngine().Start());
    ASSERT_TRUE(fake_.WaitForPending(6));
    // A worker whose thread has not begun counts as idle, so Deliver could find the records
    // still waiting in its ring and the list empty (1 run in some 50 beside busy loops).
    const CaptureChannels& c = EngineProbe::Channels(*engine_);
    ASSERT_TRUE(
        Eventually([&] { return c.displayRunning.load() != 0 && c.helperRunning.load() != 0; }));
  }

  // Hands one read of records to the engine and plays the frame until every worker has taken
  // them.
  void Deliver(const std::vector<std::vector<std::byte>>& records) {
    // Deliver assumes six reads are pending, which StartCapturing guarantees.
    ASSERT_TRUE(fake_.Complete(test::Pack(records)));
    // The read is queued again once its records are in the rings; only then does "idle" mean
    // that the workers have taken them.
    ASSERT_TRUE(fake_.WaitForPending(6));
    // The frame is pumped while waiting, since the display thread may block in a send until the
    // frame runs it. Idle only counts when no sender is waiting.
    const std::function<bool()> idle = engine_->ConsumersIdle();
    ASSERT_TRUE(Eventually([&] {
      link_->PumpAll();
      return idle() && link_->WaitingSenders() == 0;
    }));
    // Runs posts made after the last check, such as the skipped-packet notice.
    link_->PumpAll();
  }

  std::vector<std::string> Texts() { return notifier_->Texts(); }

  fs::path folder_;
  FakeCaptureDevice fake_;
  // fake_ is declared before device_, so it is already built when the wrapper takes its reference.
  std::shared_ptr<SwitchedDevice> device_ = std::make_shared<SwitchedDevice>(fake_);
  std::shared_ptr<DirectFrameLink> link_ = std::make_shared<DirectFrameLink>();
  std::shared_ptr<test::RecordingNotifier> notifier_ = std::make_shared<test::RecordingNotifier>();
  std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>();
  MemoryListControl list_;
  EngineServices services_;
  std::unique_ptr<CaptureEngine> engine_;
};

TEST_F(CaptureEngineTest, StartUpFailuresAreShownLoggedAndLeaveTheProgramWithoutCapture) {
  struct Case {
    const char* name;
    std::function<void(CaptureEngineTest&)> arrange;
    bool withDevice;
    std::vector<std::string> texts;        // every message, in order
    std::string caption;                   // of the last one
    std::vector<std::string> logged = {};  // Error.txt's messages; empty: the last text
  };
  // Caption casing differs by path: device and rule failures show "error", thread and buffer
  // failures "Error".
  const std::vector<Case> cases = {
      {"no device",
       [](CaptureEngineTest&) {},
       false,
       {"Can't open the filter driver!\nno capture source was chosen"},
       "error",
       {"Can't open the filter driver!", "no capture source was chosen"}},
      {"open fails",
       [](CaptureEngineTest& t) { t.device_->openFails = true; },
       true,
       {"Can't open the filter driver!"},
       "error"},
      {"start fails",
       [](CaptureEngineTest& t) { t.device_->startFails = true; },
       true,
       {"Can't set the network sniffer!"},
       "error"},
      {"bad displaying rules",
       [](CaptureEngineTest& t) {
         // A rule file whose second line cannot be read gives BadRuleMessage(1) before the
         // displaying-rule message; only the last message is logged.
         std::ofstream(t.folder_ / "Display.rul", std::ios::binary) << "INCLUDED\r\nnonsense\r\n";
       },
       true,
       {BadRuleMessage(1), "Can't set the displaying rule!"},
       "error"},
      {"acquisition buffers",
       [](CaptureEngineTest& t) {
         // A buffer allocator returning empty gives the acquisition thread's memory message
         // followed by the engine's own.
         t.services_.acquisitionResources.buffer = [](std::size_t) {
           return std::unique_ptr<std::byte[]>();
         };
       },
       true,
       {"Insufficient memory available when allocating aquisition thread buffer!",
        "Can't create the Aquisition Thread!"},
       "Error"},
      {"display thread",
       [](CaptureEngineTest& t) {
         t.services_.refuseThread = [](EngineThread w) { return w == EngineThread::Display; };
       },
       true,
       {"Can't create the display thread!"},
       "Error"},
      {"helper thread",
       [](CaptureEngineTest& t) {
         t.services_.refuseThread = [](EngineThread w) { return w == EngineThread::Helper; };
       },
       true,
       {"Can't create the helper thread!"},
       "Error"},
  };
  // The time line has six dash-separated numeric fields: four digits, then five of two digits.
  const std::regex stamp(R"(\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder, device, notifier and services per case, so no log, rule file or hook carries
    // over.
    TearDown();
    SetUp();
    device_ = std::make_shared<SwitchedDevice>(fake_);
    notifier_ = std::make_shared<test::RecordingNotifier>();
    services_ = {};
    c.arrange(*this);
    CaptureEngine& engine = MakeEngine(c.withDevice);
    EXPECT_FALSE(engine.Start());
    EXPECT_FALSE(engine.CaptureRunning());
    EXPECT_EQ(Texts(), c.texts);
    ASSERT_FALSE(notifier_->Messages().empty());
    EXPECT_EQ(notifier_->Messages().back().caption, c.caption);
    // The window keeps its session list.
    EXPECT_EQ(list_.Columns().size(), 8u);

    // Two lines per entry: the time, then the message of the frame's own failure (and, when
    // the source says why, the cause as an entry of its own).
    std::istringstream log(ReadAll(engine.ErrorLogPath()));
    const std::vector<std::string> logged =
        c.logged.empty() ? std::vector<std::string>{c.texts.back()} : c.logged;
    for (const std::string& expected : logged) {
      std::string time, message;
      ASSERT_TRUE(std::getline(log, time));
      ASSERT_TRUE(std::getline(log, message));
      ASSERT_FALSE(time.empty());
      // Lines end in CR LF; getline strips only the LF, so the CR is checked and removed before
      // matching.
      EXPECT_EQ(time.back(), '\r');
      time.pop_back();
      EXPECT_TRUE(std::regex_match(time, stamp)) << time;
      EXPECT_EQ(message, expected + "\r");
    }
    std::string rest;
    // No entry beyond the expected ones.
    EXPECT_FALSE(std::getline(log, rest));
    engine.Shutdown();
  }
}

TEST_F(CaptureEngineTest, WhatTheSourceLostIsLoggedOnceCaptureHasStopped) {
  // With no losses nothing is logged. With two, each line becomes an entry of its own once capture
  // stops.
  for (const std::vector<std::string>& loss :
       {std::vector<std::string>{},
        {"Live capture: the kernel dropped 7 packets", "Live capture: 3 packets found no read"}}) {
    SCOPED_TRACE(loss.size());
    TearDown();
    SetUp();
    device_->loss = loss;
    StartCapturing();
    engine_->Shutdown();
    engine_.reset();
    std::istringstream log(ReadAll(folder_ / kErrorLogName));
    std::vector<std::string> messages;
    for (std::string time, message; std::getline(log, time) && std::getline(log, message);) {
      ASSERT_FALSE(message.empty());
      // Removes the CR left by the CR LF line ending.
      message.pop_back();  // CR
      messages.push_back(message);
    }
    EXPECT_EQ(messages, loss);
  }
}

// A live batch larger than a worker's ring can hold goes past it, counted, and the count is
// logged with the source's own losses; a batch that fits is taken.
TEST_F(CaptureEngineTest, WhatAFullRingCouldNotTakeIsCountedAndLoggedOnceCaptureHasStopped) {
  StartCapturing();
  const auto udp = test::RecordBuilder().From("10.0.0.1", 5000).To("10.0.0.2", 53).Udp().Build();
  // 500 records never fit a 500-slot ring, so display and helper each pass over 500. The next
  // three fit, are handed over and make one session, since all three are the same conversation.
  Deliver(std::vector<std::vector<std::byte>>(kRingSlots, udp));
  Deliver({udp, udp, udp});
  const EngineCounts counts = engine_->Counts();
  EXPECT_EQ(counts.displayPassedOver, kRingSlots);
  EXPECT_EQ(counts.helperPassedOver, kRingSlots);
  EXPECT_EQ(counts.archivePassedOver, 0u) << "no recording runs";
  EXPECT_EQ(counts.displayHandedOver, 3u);
  EXPECT_EQ(counts.sessionsMade, 1u);
  engine_->Shutdown();
  engine_.reset();
  std::istringstream log(ReadAll(folder_ / kErrorLogName));
  std::vector<std::string> messages;
  for (std::string time, message; std::getline(log, time) && std::getline(log, message);) {
    message.pop_back();  // CR
    messages.push_back(message);
  }
  // The two counts are logged at shut-down, one line per worker.
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "Live capture: 500 packets found the list busy and were not listed",
                "Live capture: 500 packets found the name helper busy and were not read"}));
}

TEST_F(CaptureEngineTest, ErrorMessageModeListsTheLogInPairsUpTo501Rows) {
  struct Case {
    int entries;
    bool unpairedTail;
    int rows;
    bool tooMany;
  };
  // Each entry is a time line plus a message line. A lone trailing time line adds no row. Beyond
  // 500 entries, 501 rows are listed and a message says there were too many.
  const Case cases[] = {
      {0, false, 0, false},    {3, true, 3, false},     {500, false, 500, false},
      {501, false, 501, true}, {600, false, 501, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    TearDown();
    SetUp();
    notifier_ = std::make_shared<test::RecordingNotifier>();
    CaptureEngine& engine = MakeEngine(false);
    // The box is shown with the list free, so the lines its event loop delivers can be added.
    std::vector<bool> lockFree;
    // Records, each time a box is shown, whether another thread could take the list's lock.
    notifier_->OnShow([&](const Message&) {
      lockFree.push_back(test::FreeForAnotherThread(EngineProbe::ListLock(engine)));
    });
    // Packet mode first, so the switch to error-message mode is a real change of mode.
    engine.SwitchMode(DisplayMode::Packet);
    if (c.entries > 0 || c.unpairedTail) {
      std::ofstream log(engine.ErrorLogPath(), std::ios::binary);
      for (int i = 0; i < c.entries; ++i)
        log << "2026-12-16-10-00-" << i % 60 << "\r\nmessage " << i << "\r\n";
      if (c.unpairedTail) log << "2026-12-16-11-00-00\r\n";
    }
    engine.SwitchMode(DisplayMode::ErrorMessage);
    EXPECT_EQ(engine.Mode(), DisplayMode::ErrorMessage);
    ASSERT_EQ(list_.RowCount(), c.rows);
    if (c.rows > 0) {
      EXPECT_EQ(list_.Text(0, 0), "2026-12-16-10-00-0");
      EXPECT_EQ(list_.Text(c.rows - 1, 1), "message " + std::to_string(c.rows - 1));
    }
    const std::vector<std::string> expected =
        c.tooMany ? std::vector<std::string>{"Too many error messages to open!"}
                  : std::vector<std::string>{};
    EXPECT_EQ(Texts(), expected);
    // Every box shown, here at most one, found the list free.
    EXPECT_EQ(lockFree, std::vector<bool>(expected.size(), true));
    // Cleared because the handler refers to this iteration's locals.
    notifier_->OnShow({});
  }
}

TEST_F(CaptureEngineTest, ModeSwitchToTheSameModeKeepsTheListAndPacketNumbersRestart) {
  StartCapturing();
  CaptureEngine& engine = *engine_;
  engine.SwitchMode(DisplayMode::Packet);
  Deliver({RecordBuilder().From("10.0.0.2", 80).To("10.0.0.1", 4000).Tcp().Build()});
  ASSERT_EQ(list_.RowCount(), 1);
  // Packet numbers are left-aligned, padded to six characters.
  EXPECT_EQ(list_.Text(0, 0), "1     ");
  // Switching to the mode already shown leaves the rows alone.
  engine.SwitchMode(DisplayMode::Packet);
  EXPECT_EQ(list_.RowCount(), 1);

  engine.SwitchMode(DisplayMode::Session);
  // A real mode change clears the list, and numbering starts again at 1.
  EXPECT_EQ(list_.RowCount(), 0);
  engine.SwitchMode(DisplayMode::Packet);
  Deliver({RecordBuilder().From("10.0.0.2", 80).To("10.0.0.1", 4000).Tcp().Build()});
  ASSERT_EQ(list_.RowCount(), 1);
  EXPECT_EQ(list_.Text(0, 0), "1     ");
}

TEST_F(CaptureEngineTest, SessionsAreMadeThroughTheFrameAndRefreshedByTheTick) {
  StartCapturing();
  const auto out = [](std::size_t length) {
    return RecordBuilder()
        .From("192.168.1.10", 50100)
        .To("93.184.216.34", 80)
        .Tcp()
        .Outgoing()
        .FrameLength(length)
        .Build();
  };
  const auto in = RecordBuilder()
                      .From("93.184.216.34", 80)
                      .To("192.168.1.10", 50100)
                      .Tcp()
                      .FrameLength(1514)
                      .Build();
  Deliver({out(74), in});
  ASSERT_EQ(list_.RowCount(), 1);
  // Addresses are shown with each part padded to three digits.
  EXPECT_EQ(list_.Text(0, 4), "192.168.001.010:50100");
  EXPECT_EQ(list_.Text(0, 5), "093.184.216.034:  80");
  EXPECT_EQ(list_.Text(0, 3), "0");  // the reply came after the line was made

  Deliver({out(100), in});
  EXPECT_EQ(list_.RowCount(), 1);
  EXPECT_TRUE(engine_->OnTimer(kRefreshTimerId));
  // After the tick, column 2 sums the outgoing frames (74 + 100 = 174) and column 3 counts both
  // replies: 2 × 1514 = 3028.
  EXPECT_EQ(list_.Text(0, 2), "174");
  EXPECT_EQ(list_.Text(0, 3), "3028");

  // A new conversation is a new line at the end.
  Deliver({RecordBuilder()
               .From("192.168.1.10", 50101)
               .To("93.184.216.34", 80)
               .Tcp()
               .Outgoing()
               .Build()});
  EXPECT_EQ(list_.RowCount(), 2);
  EXPECT_TRUE(notifier_->Messages().empty());
}

TEST_F(CaptureEngineTest, BlockAndUnblockNeedTheDevice) {
  struct Case {
    bool start, blockingFails;
    bool on;
    std::vector<std::string> texts;
  };
  // Blocking works only on a started device. A failure leaves it off with a message, and without a
  // start the message also says the source is not open.
  const Case cases[] = {
      {true, false, true, {}},
      {true, true, false, {"Can not set the rule of blocking!"}},
      {false, false, false, {"Can not set the rule of blocking!\nthe capture source is not open"}},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    notifier_ = std::make_shared<test::RecordingNotifier>();
    device_ = std::make_shared<SwitchedDevice>(fake_);
    device_->blockingFails = c.blockingFails;
    CaptureEngine& engine = MakeEngine();
    if (c.start) {
      ASSERT_TRUE(engine.Start());
    }
    // Block toggles blocking on and off.
    engine.Block();
    EXPECT_EQ(engine.BlockingOn(), c.on);
    EXPECT_EQ(Texts(), c.texts);
    if (c.on) {
      device_->blockingFails = true;
      // A failed unblock leaves blocking on and shows its own message; the next successful Block
      // turns it off.
      engine.Block();
      EXPECT_TRUE(engine.BlockingOn());
      EXPECT_EQ(Texts().back(), "Can not unlock blocking!");
      device_->blockingFails = false;
      engine.Block();
      EXPECT_FALSE(engine.BlockingOn());
    }
    engine.Shutdown();
  }
}

// Every failure the source can explain shows its cause under the message and logs it in
// Error.txt as an entry of its own, after the message's.
TEST_F(CaptureEngineTest, FailureCausesAreShownAndLogged) {
  const std::string noInterface = "no network interface named \"wlp0s20f3\"";
  const std::string noRights =
      "blocking needs the capabilities that `install a` grants (CAP_NET_RAW, CAP_NET_ADMIN), or "
      "root";
  struct Case {
    const char* text;
    std::string cause;
    std::function<void(CaptureEngineTest&)> act;
  };
  // Each failure shows its text and the cause on the next line, and logs both as separate entries.
  const Case cases[] = {
      {"Can't open the filter driver!", noInterface,
       [](CaptureEngineTest& t) {
         t.device_->openFails = true;
         EXPECT_FALSE(t.MakeEngine().Start());
       }},
      {"Can't open the filter driver!",
       "Can't read the capture file \"demo.pcap\": not a capture "
       "file (libpcap or pcapng)",
       [](CaptureEngineTest& t) {
         t.device_->openFails = true;
         EXPECT_FALSE(t.MakeEngine().Start());
       }},
      {"Can't set the network sniffer!", "binding the packet socket: No such device",
       [](CaptureEngineTest& t) {
         t.device_->startFails = true;
         EXPECT_FALSE(t.MakeEngine().Start());
       }},
      {"Can not set the rule of blocking!", noRights,
       [](CaptureEngineTest& t) {
         ASSERT_TRUE(t.MakeEngine().Start());
         t.device_->blockingFails = true;
         t.engine_->Block();
         EXPECT_FALSE(t.engine_->BlockingOn());
       }},
      {"Can not unlock blocking!", noRights,
       [](CaptureEngineTest& t) {
         ASSERT_TRUE(t.MakeEngine().Start());
         t.engine_->Block();
         t.device_->blockingFails = true;
         t.engine_->Block();
         EXPECT_TRUE(t.engine_->BlockingOn());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    TearDown();
    SetUp();
    notifier_ = std::make_shared<test::RecordingNotifier>();
    device_ = std::make_shared<SwitchedDevice>(fake_);
    device_->cause = c.cause;
    c.act(*this);
    ASSERT_FALSE(notifier_->Messages().empty());
    EXPECT_EQ(notifier_->Messages().back().text, std::string(c.text) + "\n" + c.cause);
    std::vector<std::string> logged;
    std::istringstream log(ReadAll(folder_ / kErrorLogName));
    for (std::string time, message; std::getline(log, time) && std::getline(log, message);)
      logged.push_back(message);
    EXPECT_EQ(logged, (std::vector<std::string>{std::string(c.text) + "\r", c.cause + "\r"}));
    engine_->Shutdown();
  }
}

// Blocking that is only partly in force is told and logged once, the first time it is set.
TEST_F(CaptureEngineTest, PartialBlockingIsToldOnce) {
  const std::string shortfall =
      "kernel has no netdev egress hook (5.16 or later): outgoing frames pass";
  device_->shortfall = shortfall;
  StartCapturing();
  // Blocking is turned on and off twice, but the partial-blocking warning comes only the first
  // time.
  for (int i = 0; i < 2; ++i) {
    engine_->Block();
    ASSERT_TRUE(engine_->BlockingOn());
    engine_->Block();
    ASSERT_FALSE(engine_->BlockingOn());
  }
  const std::string text = "Blocking is only partly in force: " + shortfall;
  ASSERT_EQ(Texts(), std::vector<std::string>{text});
  // Shown as a warning, not an error, and logged once.
  EXPECT_EQ(notifier_->Messages()[0].caption, "Warning");
  EXPECT_EQ(notifier_->Messages()[0].icon, MessageIcon::Warning);
  std::istringstream log(ReadAll(folder_ / kErrorLogName));
  std::vector<std::string> logged;
  for (std::string time, message; std::getline(log, time) && std::getline(log, message);)
    logged.push_back(message);
  EXPECT_EQ(logged, std::vector<std::string>{text + "\r"});
}

// The settings ask for blocking and recording at the first show.
TEST_F(CaptureEngineTest, FirstShowBlocksThenRecordsOnceAsTheSettingsSay) {
  (void)settings_->WriteProfileInt(kGeneralSection, "StartWithBlock", 1);
  (void)settings_->WriteProfileInt(kGeneralSection, "StartWithRecord", 1);
  StartCapturing();
  engine_->FirstShow();
  EXPECT_TRUE(engine_->BlockingOn());
  EXPECT_TRUE(engine_->RecordingOn());
  engine_->Block();
  // Block and Record toggle, so these turn both off. A later FirstShow must leave them off.
  engine_->Record();
  engine_->FirstShow();  // later shows change nothing
  EXPECT_FALSE(engine_->BlockingOn());
  EXPECT_FALSE(engine_->RecordingOn());
  EXPECT_TRUE(notifier_->Messages().empty());
}

TEST_F(CaptureEngineTest, ShutDownReleasesADisplayThreadBlockedInASend) {
  StartCapturing();
  engine_->SwitchMode(DisplayMode::Packet);
  // Nobody plays the frame: the display thread waits in its send of a packet line.
  ASSERT_TRUE(fake_.Complete(
      test::Pack({RecordBuilder().From("10.0.0.1", 1).To("10.0.0.2", 2).Tcp().Build()})));
  // One sender is waiting: the display thread, blocked in its send of the packet line.
  ASSERT_TRUE(Eventually([&] { return link_->WaitingSenders() == 1; }));
  engine_->Shutdown();
  // Shut-down releases the waiting sender, and every worker exits.
  EXPECT_EQ(link_->WaitingSenders(), 0);
  const CaptureChannels& c = EngineProbe::Channels(*engine_);
  EXPECT_TRUE(c.acquisitionExited.IsSet());
  EXPECT_TRUE(c.displayExited.IsSet());
  EXPECT_TRUE(c.helperExited.IsSet());
  EXPECT_EQ(c.displayRunning.load(), 0u);
  // The line never reached the list, because its send was released rather than run.
  EXPECT_EQ(list_.RowCount(), 0);
  engine_.reset();
}

// Reads a capture file back with libpcap: the length of every packet.
std::vector<std::uint32_t> PacketLengths(const fs::path& path, std::string* error) {
  // On failure the libpcap error text is passed back through `error` and the result is empty.
  char message[PCAP_ERRBUF_SIZE] = {};
  pcap_t* pcap = pcap_open_offline(path.c_str(), message);
  if (pcap == nullptr) {
    *error = message;
    return {};
  }
  std::vector<std::uint32_t> lengths;
  // Each packet must be Ethernet and stored whole: captured length equal to wire length.
  EXPECT_EQ(pcap_datalink(pcap), DLT_EN10MB);
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  // pcap_next_ex returns 1 for each packet read and another value at the end or on error.
  while (pcap_next_ex(pcap, &h, &data) == 1) {
    EXPECT_EQ(h->caplen, h->len);
    lengths.push_back(h->len);
  }
  pcap_close(pcap);
  return lengths;
}

class RecordingTest : public CaptureEngineTest {
 protected:
  void SetUp() override {
    CaptureEngineTest::SetUp();
    // The record rule selects TCP in both directions, so UDP records stay out of the file.
    std::ofstream(folder_ / "Record.rul", std::ios::binary)
        << "INCLUDED\r\nProtocol==TCP and Direction==Both\r\n";
  }
  // A recording starts at the producer index its thread finds: feed it only once it runs.
  void StartRecording() {
    engine_->Record();
    ASSERT_TRUE(engine_->RecordingOn());
    ASSERT_TRUE(Eventually([&] { return engine_->RecordingTakesRecords(); }));
  }
  static std::vector<std::byte> Tcp(std::size_t length, std::uint16_t port) {
    return RecordBuilder()
        .From("10.0.0.2", port)
        .To("10.0.0.1", 80)
        .Tcp()
        .FrameLength(length)
        .Build();
  }
  static std::vector<std::byte> Udp(std::size_t length) {
    return RecordBuilder()
        .From("10.0.0.2", 53)
        .To("10.0.0.1", 5353)
        .Udp()
        .FrameLength(length)
        .Build();
  }
  void CheckWithTshark(const fs::path& file, std::size_t packets) {
    // Without the command the test is marked skipped here; the libpcap check has already run.
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "tshark is not installed; the libpcap check above stands alone";
    }
    // One output line per packet, so the line count is the packet count.
    const std::string command = "tshark -r '" + file.string() + "' 2>/dev/null | wc -l";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(std::strtoul(line, nullptr, 10), packets);
  }
};

TEST_F(RecordingTest, StopRecordingHoldsExactlyTheSelectedRecords) {
  StartCapturing();
  // Sent before the recording starts.
  Deliver({Tcp(60, 1)});  // before the recording: not in the file
  StartRecording();
  const fs::path file = engine_->RecordingPath();
  // Only the two TCP records, 60 and 1514 bytes, are selected.
  Deliver({Tcp(60, 2), Udp(300), Tcp(1514, 3), Udp(60)});
  engine_->Record();
  EXPECT_FALSE(engine_->RecordingOn());
  EXPECT_EQ(fs::file_size(file), 1630u);  // 24 + (16 + 60) + (16 + 1514)
  std::string error;
  EXPECT_EQ(PacketLengths(file, &error), (std::vector<std::uint32_t>{60, 1514})) << error;
  EXPECT_TRUE(notifier_->Messages().empty());
  CheckWithTshark(file, 2);
}

TEST_F(RecordingTest, ShutDownWritesWhatTheArchiveThreadHeld) {
  StartCapturing();
  StartRecording();
  const fs::path file = engine_->RecordingPath();
  std::vector<std::vector<std::byte>> batch;
  // Indices 0, 3, ..., 27 are UDP, which is 10 records, leaving 20 TCP records of 200 bytes.
  for (std::uint16_t i = 0; i < 30; ++i) batch.push_back(i % 3 == 0 ? Udp(100) : Tcp(200, i));
  Deliver(batch);
  // 20 selected records of 216 bytes stay in the buffer until the acquisition thread stops
  // the archive thread at shut-down.
  EXPECT_EQ(fs::file_size(file), 24u);
  // Shut-down stops the archive thread, which writes what it held.
  engine_->Shutdown();
  engine_.reset();
  EXPECT_EQ(fs::file_size(file), 24u + 20u * 216u);
  std::string error;
  EXPECT_EQ(PacketLengths(file, &error), std::vector<std::uint32_t>(20, 200)) << error;
  CheckWithTshark(file, 20);
}

// A list held still while frames keep coming: live capture waits for it while the source can
// hold the traffic back, passes it over once the source is past its mark, and the recording
// keeps every frame throughout.
TEST_F(RecordingTest, AListHeldStillNeverCostsTheRecordingItsFrames) {
  fake_.headroom = true;
  StartCapturing();
  engine_->SwitchMode(DisplayMode::Packet);
  StartRecording();
  const fs::path file = engine_->RecordingPath();
  // Nobody plays the frame: the display thread waits in its send of the first packet line.
  ASSERT_TRUE(fake_.Complete(test::Pack({Tcp(60, 1)})));
  ASSERT_TRUE(Eventually([&] { return link_->WaitingSenders() == 1; }));
  // The first batch's read is reissued before the next batch arrives.
  ASSERT_TRUE(fake_.WaitForPending(6));
  // With the first still unread, one more than the list's ring holds.
  ASSERT_TRUE(
      fake_.Complete(test::Pack(std::vector<std::vector<std::byte>>(kRingSlots - 1, Tcp(60, 2)))));
  // 1 unread + 499 = 500 does not fit the display's ring, and the source has headroom, so the
  // batch waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong pass-over
  const CaptureChannels& c = EngineProbe::Channels(*engine_);
  // Five pending reads: the completed one is held back, not reissued.
  EXPECT_EQ(fake_.PendingReads(), 5u) << "the read is held back while the list is waited for";
  EXPECT_EQ(c.displayPassedOver.load(), 0u);

  // With headroom gone the wait ends: the read is reissued and the 499 records are passed over for
  // the display only.
  fake_.headroom = false;  // the source's buffer is past its mark
  ASSERT_TRUE(fake_.WaitForPending(6));
  EXPECT_EQ(c.displayPassedOver.load(), kRingSlots - 1);
  EXPECT_EQ(c.archivePassedOver.load(), 0u);
  engine_->Shutdown();
  engine_.reset();
  std::string error;
  // The recording holds all 500 frames: the first plus 499.
  EXPECT_EQ(PacketLengths(file, &error), std::vector<std::uint32_t>(kRingSlots, 60)) << error;
}

TEST_F(RecordingTest, RecordingEndsByItselfWhenTheFolderFillsUp) {
  // Every free-space query reports 1000 bytes.
  services_.freeSpace = [](const fs::path&) { return std::optional<std::uintmax_t>(1000); };
  StartCapturing();
  StartRecording();
  const fs::path file = engine_->RecordingPath();
  // Eleven records of 1514 bytes make one write; the 101st write finds no room.
  for (int read = 0; read < 6 && engine_->RecordingOn(); ++read) {
    Deliver(std::vector<std::vector<std::byte>>(200, Tcp(1514, 7)));
  }
  EXPECT_FALSE(engine_->RecordingOn());
  EXPECT_EQ(Texts(),
            std::vector<std::string>{"There is no available space in the recorded file folder!"});
  // The archive no longer takes records after the recording ends itself.
  EXPECT_FALSE(engine_->RecordingTakesRecords());
  // The first 100 writes of eleven records each are in the file; the rest was dropped.
  std::string error;
  EXPECT_EQ(PacketLengths(file, &error).size(), 1100u) << error;
}

TEST(DirectFrameLinkTest, AListSendRunsOnTheSenderOnlyWhenAskedAndNeverBesideTheUserInterface) {
  for (const bool onSender : {false, true}) {
    SCOPED_TRACE(onSender ? "list sends on the sender" : "every handler on the pumping thread");
    DirectFrameLink link;
    // Only when asked does the list send run on the sender's own thread.
    if (onSender) link.RunListSendsOnSender();
    std::atomic<int> inHandler{0};
    std::atomic<bool> overlapped{false};
    std::mutex order;
    std::vector<std::string> ran;
    std::thread::id packetThread;
    // Counts handlers in progress; a second one entering while another runs marks an overlap.
    const auto handler = [&](const std::string& what, std::chrono::milliseconds busy) {
      if (inHandler++ != 0) overlapped = true;
      std::this_thread::sleep_for(busy);
      {
        std::lock_guard lock(order);
        ran.push_back(what);
      }
      --inHandler;
    };
    link.Handlers().listPacket = [&] {
      packetThread = std::this_thread::get_id();
      handler("packet", std::chrono::milliseconds(100));
    };
    link.Handlers().skippedPackets = [&](std::uint32_t) { handler("skipped", {}); };
    link.Handlers().recordingEnded = [&] { handler("ended", {}); };

    std::atomic<bool> done{false};
    std::thread sender([&] {
      while (!link.PumpWaits()) std::this_thread::yield();
      // The sender starts only once the pump is waiting.
      link.SendListPacket();
      // Each send returns only after its handler has run.
      link.SendRecordingEnded();  // its handler may wait for the sender: never run there
      done = true;
    });
    // A post that comes while the packet's handler runs waits for it to return.
    std::thread poster([&] {
      (void)Eventually([&] { return inHandler.load() == 1; });
      // Posted while the 100 ms packet handler runs, it must wait and come after "packet".
      link.PostSkippedPackets(1);
    });
    const std::thread::id pumping = std::this_thread::get_id();
    while (!done) link.Pump(20);
    // After both threads finish, whatever is still queued is run.
    sender.join();
    poster.join();
    link.PumpAll();
    EXPECT_FALSE(overlapped.load());
    // The packet handler ran on the pumping thread unless list sends were moved to the sender.
    EXPECT_EQ(packetThread == pumping, !onSender);
    EXPECT_EQ(ran, (std::vector<std::string>{"packet", "skipped", "ended"}));
  }
}

// Headless waits in Pump for messages and also watches the replay's end: a wake from another
// thread ends the wait without a message, whether it comes during the wait or before it.
TEST(DirectFrameLinkTest, WakeEndsAPumpsWaitWithoutAMessage) {
  // Two minutes, so an early return can only come from a wake.
  constexpr std::uint32_t kLongWaitMs = 120000;
  const auto returnsEarly = [](DirectFrameLink& link) {
    const auto start = std::chrono::steady_clock::now();
    // A woken Pump returns having run no message, well under half the wait.
    const int ran = link.Pump(kLongWaitMs);
    return ran == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kLongWaitMs / 2);
  };
  DirectFrameLink link;
  // A wake given before Pump is kept and ends the next wait at once.
  link.Wake();
  EXPECT_TRUE(returnsEarly(link)) << "woken before the wait";
  std::thread waker([&] {
    while (!link.PumpWaits()) std::this_thread::yield();
    // Waking only once the pump waits tests the wake that comes during the wait.
    link.Wake();
  });
  EXPECT_TRUE(returnsEarly(link)) << "woken during the wait";
  waker.join();
}

}  // namespace
}  // namespace tw
