#include "gui/HeadlessMain.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/Clock.h"
#include "core/DirectFrameLink.h"
#include "display/ListExport.h"
#include "display/MemoryListControl.h"
#include "display/SessionList.h"
#include "display/SessionTable.h"
#include "engine/CaptureEngine.h"
#include "gui/CommandLine.h"
#include "gui/QtSettingsStore.h"
#include "gui/TerminationSignals.h"
#include "platform/HelperCaptureDevice.h"
#include "platform/ReplayDevice.h"
#include "rules/RuleSet.h"
#include "shell/DataFolder.h"

namespace tw {

namespace {

// Message boxes as lines on standard error. Questions are answered No: nobody is there to
// agree to an overwrite.
class StderrNotifier final : public Notifier {
 public:
  MessageAnswer Show(const Message& message) override {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%s: %s\n", message.caption.c_str(), message.text.c_str());
    if (message.icon == MessageIcon::Error) errors_.store(true);
    return message.buttons == MessageButtons::YesNo ? MessageAnswer::No : MessageAnswer::Ok;
  }
  // Whether an error was shown: something the run was to do failed.
  [[nodiscard]] bool ShowedError() const { return errors_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> errors_{false};
};

// Holds the start of the source back until the engine is ready for its first record (the
// mode chosen, the recording running), so that every record of the file reaches them.
class GatedDevice final : public CaptureDevice {
 public:
  explicit GatedDevice(CaptureDevice& inner) : inner_(inner) {}
  bool Open() override { return inner_.Open(); }
  void Close() override { inner_.Close(); }
  bool SetBlockingTable(std::span<const std::byte> image) override {
    return inner_.SetBlockingTable(image);
  }
  bool StopBlocking() override { return inner_.StopBlocking(); }
  bool StartCapture() override { return true; }
  bool StopCapture() override { return inner_.StopCapture(); }
  QueueResult QueueRead(ReadRequest& request) override { return inner_.QueueRead(request); }
  bool GetReadResult(ReadRequest& request, std::uint32_t& bytes) override {
    return inner_.GetReadResult(request, bytes);
  }
  void CancelAll() override { inner_.CancelAll(); }
  bool PacedToRingRoom() const override { return inner_.PacedToRingRoom(); }
  bool HasHeadroom() override { return inner_.HasHeadroom(); }
  std::vector<std::string> LossReport() override { return inner_.LossReport(); }
  std::string FailureCause() const override { return inner_.FailureCause(); }
  std::string BlockingShortfall() const override { return inner_.BlockingShortfall(); }
  [[nodiscard]] bool Release() { return inner_.StartCapture(); }

 private:
  CaptureDevice& inner_;
};

// What a session line's state image says; the export has no column for it.
const char* StateName(int image) {
  switch (static_cast<std::uint32_t>(image)) {
    case kIconOrdinary:
      return "ordinary";
    case kIconSuspect:
      return "suspect";
    case kIconArp:
      return "ARP";
    case kIconIdle:
      return "idle";
    default:
      return "unknown";
  }
}

bool WriteExport(const std::string& target, const std::string& text) {
  if (target == "-") {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
    return static_cast<bool>(std::cout);
  }
  return WriteListExport(target, text);
}

// Waits until the archive thread takes records, or it has ended.
bool WaitForArchive(const CaptureEngine& engine) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!engine.RecordingTakesRecords()) {
    if (!engine.RecordingOn() || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

bool WantsHeadless(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--headless") == 0) return true;
  return false;
}

int RunHeadless(int argc, char** argv) {
  std::string error;
  const std::optional<CommandLine> line =
      ParseCommandLine(std::vector<std::string>(argv, argv + argc), error);
  if (!line) {
    std::fprintf(stderr, "tarnwatch: %s\n%s", error.c_str(), CommandLineUsage().c_str());
    return 2;
  }
  if (line->help) {
    std::fputs(CommandLineUsage().c_str(), stdout);
    return 0;
  }
  const CommandLine& o = *line;
  const CaptureSource& source = o.source;
  // Before any thread or rule exists: from here on these signals end the run as its end does.
  if (!TerminationSignals::Install())
    std::fprintf(stderr, "tarnwatch: cannot catch SIGTERM, SIGHUP and SIGINT\n");

  std::string folderError;
  const std::filesystem::path dataFolder = EnsureDataFolder(ProcessEnvironment(), &folderError);
  if (dataFolder.empty()) {
    std::fprintf(stderr, "tarnwatch: no data folder: %s\n", folderError.c_str());
    return 2;
  }

  // The engine opens the source, so that a source that cannot be opened is told and logged in
  // Error.txt as in the window; the plain line after it says it once more for scripts.
  const std::shared_ptr<CaptureDevice> made = MakeCaptureDevice(source);
  const std::shared_ptr<ReplayDevice> replay = std::dynamic_pointer_cast<ReplayDevice>(made);
  const std::shared_ptr<HelperCaptureDevice> live =
      std::dynamic_pointer_cast<HelperCaptureDevice>(made);
  if (!replay && !live) return 2;
  auto device = std::make_shared<GatedDevice>(*made);

  auto link = std::make_shared<DirectFrameLink>();
  auto notifier = std::make_shared<StderrNotifier>();
  MemoryListControl list;
  EngineServices services;
  services.device = device;
  services.frame = link;
  services.notifier = notifier;
  services.settings = std::make_shared<QtSettingsStore>();
  services.clock = std::make_shared<SystemClock>();
  if (replay) services.captureClock = std::make_shared<CaptureClock>(services.clock);
  services.list = &list;
  services.dataFolder = dataFolder;

  int exitCode = 0;
  {
    CaptureEngine engine(services);
    ForwardToEngine(link->Handlers(), engine);
    // The archive thread ends a recording by itself only when its file failed (a full disk, a
    // refused write): the run has then failed too, whatever else went well.
    std::atomic<bool> recordingFailed{false};
    link->Handlers().recordingEnded = [&engine, &recordingFailed] {
      recordingFailed.store(true);
      engine.OnRecordingEnded();
    };
    // New lines are taken a moment late, in batches, as the window takes them: a session made
    // and evicted meanwhile never costs a line, and the display thread is not woken for each.
    std::optional<std::chrono::steady_clock::time_point> linesDue;
    link->Handlers().sessionLines = [&linesDue] {
      if (!linesDue)
        linesDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLinesDelayMs);
    };
    // This thread does nothing but pump while the capture runs: the display thread may as
    // well run its list updates itself then.
    link->RunListSendsOnSender();
    // A file replay must lose nothing to busy workers: it waits for them between batches.
    // Live capture keeps dropping what comes while they are busy.
    if (replay) replay->SetConsumersIdle(engine.ConsumersIdle());
    // The end of the file is seen at once, not at the pump's next time-out.
    if (replay) replay->SetFinishedReport([link] { link->Wake(); });

    if (!engine.Start()) {
      if (replay && !replay->Error().empty()) {
        // The device's reason already names the file; the plain line says it once.
        std::string why = replay->Error();
        const std::string named = "Can't read the capture file \"" + source.replay + "\": ";
        if (why.starts_with(named)) why.erase(0, named.size());
        std::fprintf(stderr, "tarnwatch: cannot read the capture file \"%s\": %s\n",
                     source.replay.c_str(), why.c_str());
      } else if (live && !live->Error().empty())
        std::fprintf(
            stderr, "tarnwatch: cannot capture on %s: %s\n",
            source.interfaces.empty() ? "the interfaces" : source.interfaces.front().c_str(),
            live->Error().c_str());
      engine.Shutdown();
      return 2;
    }
    if (o.mode != DisplayMode::Session) engine.SwitchMode(o.mode);
    // Before the first frame, so that every frame the rules select is dropped.
    if (o.block) {
      engine.Block();
      if (!engine.BlockingOn()) {
        // The device says why it refused; when it has nothing to say, the rules did not load
        // (their message came first).
        std::string why = live ? live->Error() : replay->Error();
        if (why.empty())
          why = "the rules in \"" + (dataFolder / RuleFileName(RuleKind::Firewall)).string() +
                "\" cannot be used";
        std::fprintf(stderr, "tarnwatch: cannot block: %s\n", why.c_str());
        engine.Shutdown();
        return 2;
      }
    }
    if (o.record) {
      engine.Record();
      if (!engine.RecordingOn()) exitCode = 1;
      // Records reach the archive ring only once its thread runs: the file starts after that.
      if (!WaitForArchive(engine)) exitCode = 1;
    }
    if (!device->Release()) {
      std::fprintf(stderr, "tarnwatch: the capture did not start\n");
      engine.Shutdown();
      return 2;
    }

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds.value_or(0));
    bool sawRunning = false;
    int ending = 0;  // the signal that ended the run
    for (;;) {
      std::uint32_t wait = 20;
      if (linesDue) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *linesDue - std::chrono::steady_clock::now());
        wait = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left.count(), 0, wait));
      }
      if (wait > 0) link->Pump(wait);
      if (linesDue && std::chrono::steady_clock::now() >= *linesDue) {
        linesDue.reset();
        engine.OnSessionLines();
      }
      ending = TerminationSignals::Take();
      if (ending != 0) break;
      if (replay && replay->Finished().IsSet()) break;
      if (live && std::chrono::steady_clock::now() >= deadline) break;
      const bool running = engine.CaptureRunning();
      sawRunning = sawRunning || running;
      if (sawRunning && !running && !(replay && replay->Finished().IsSet())) {
        // The acquisition thread ended on a read error; it has said why.
        exitCode = 1;
        break;
      }
    }
    if (replay && !replay->Error().empty()) {
      std::fprintf(stderr, "tarnwatch: %s\n", replay->Error().c_str());
      exitCode = 1;
    }
    link->PumpAll();
    engine.SettleLines();
    if (!WriteExport(o.exportTo, engine.ListText())) {
      std::fprintf(stderr, "tarnwatch: cannot write the list to \"%s\"\n", o.exportTo.c_str());
      exitCode = 1;
    }
    if (engine.Mode() == DisplayMode::Session) {
      for (int row = 0; row < list.RowCount(); ++row)
        std::fprintf(stderr, "tarnwatch: line %d is %s\n", row + 1,
                     StateName(list.StateImage(row)));
    }
    if (engine.RecordingOn()) {
      const std::filesystem::path recorded = engine.RecordingPath();
      engine.Record();
      std::fprintf(stderr, "tarnwatch: recorded to %s\n", recorded.c_str());
    }
    engine.Shutdown();
    if (live) {
      // Whether the list kept up with the traffic: records it was not given because it was busy
      // with earlier ones are lost to the lines (the device's own losses go to Error.txt).
      const EngineCounts counts = engine.Counts();
      std::fprintf(stderr,
                   "tarnwatch: the list took %llu records and passed over %llu while busy; "
                   "%llu sessions were made\n",
                   static_cast<unsigned long long>(counts.displayHandedOver),
                   static_cast<unsigned long long>(counts.displayPassedOver),
                   static_cast<unsigned long long>(counts.sessionsMade));
    }
    if (recordingFailed.load() || notifier->ShowedError()) exitCode = std::max(exitCode, 1);
    // As a shell reports a program that a signal ended, once everything is cleaned up.
    if (ending != 0) {
      std::fprintf(stderr, "tarnwatch: ended by signal %d (%s)\n", ending, strsignal(ending));
      exitCode = 128 + ending;
    }
  }
  return exitCode;
}

}  // namespace tw
