#include "gui/EngineCommands.h"

#include "capture/Clock.h"
#include "display/Explanation.h"
#include "display/ListExport.h"
#include "gui/CMainFrame.h"
#include "gui/CMainListView.h"
#include "gui/ListModel.h"
#include "gui/QtFrameLink.h"
#include "gui/QtFrameTimers.h"
#include "platform/LinuxCaptureDevice.h"

namespace tw {

std::optional<CaptureSourceOptions> ParseCaptureSourceOptions(
    const std::vector<std::string>& arguments, std::string& error) {
  CaptureSourceOptions o;
  bool haveSpeed = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (arg == "--loop") {
      o.loop = true;
    } else if (arg == "--replay") {
      if (!hasValue || arguments[i + 1].empty()) {
        error = "--replay needs a file";
        return std::nullopt;
      }
      o.replay = arguments[++i];
    } else if (arg == "--local") {
      if (!hasValue || !ReplayDevice::ParseAddressList(arguments[i + 1], o.locals) ||
          o.locals.empty()) {
        error = "--local needs addresses such as 192.168.1.10,10.0.0.2";
        return std::nullopt;
      }
      ++i;
    } else if (arg == "--speed") {
      const std::string v = hasValue ? arguments[++i] : std::string();
      if (v == "recorded") {
        o.speed = ReplaySpeed::Recorded;
      } else if (v == "max") {
        o.speed = ReplaySpeed::Max;
      } else {
        error = "--speed takes recorded or max";
        return std::nullopt;
      }
      haveSpeed = true;
    }
  }
  if (o.replay.empty() && (o.loop || haveSpeed || !o.locals.empty())) {
    error = "--local, --speed and --loop go with --replay";
    return std::nullopt;
  }
  return o;
}

EngineCommands::EngineCommands(CMainFrame& frame, std::shared_ptr<Notifier> notifier,
                               std::shared_ptr<SettingsStore> settings,
                               std::filesystem::path dataFolder, const CaptureSourceOptions& source)
    : frame_(frame), notifier_(std::move(notifier)), link_(std::make_shared<QtFrameLink>()) {
  std::shared_ptr<CaptureDevice> device;
  if (!source.replay.empty()) {
    replay_ = std::make_shared<ReplayDevice>(
        ReplayOptions{source.replay, source.locals, source.speed, source.loop});
    device = replay_;
  } else {
    device = std::make_shared<LinuxCaptureDevice>();
  }
  timers_ = std::make_unique<QtFrameTimers>([this](int id) {
    if (engine_) (void)engine_->OnTimer(id);
  });

  EngineServices services;
  services.device = device;
  services.frame = link_;
  services.notifier = notifier_;
  services.settings = std::move(settings);
  services.clock = std::make_shared<SystemClock>();
  services.list = &frame_.List();
  services.dataFolder = std::move(dataFolder);
  services.timers = timers_.get();
  CMainListView* view = frame_.ListView();
  services.clientWidth = [view] { return view->viewport()->width(); };
  engine_ = std::make_unique<CaptureEngine>(std::move(services));
  view->SetScrollingFlag(&engine_->Scrolling());

  FrameMessageHandlers& h = link_->Handlers();
  CaptureEngine* engine = engine_.get();
  h.listPacket = [engine] { engine->OnListPacket(); };
  h.skippedPackets = [engine](std::uint32_t n) { engine->OnSkippedPackets(n); };
  h.newSession = [engine] { engine->OnNewSession(); };
  h.recordingEnded = [this, engine] {
    engine->OnRecordingEnded();
    frame_.RefreshToolbar();
  };
  // A file replay loses nothing to busy workers: it waits for them between batches.
  if (replay_) replay_->SetConsumersIdle(engine_->ConsumersIdle());
}

EngineCommands::~EngineCommands() {
  frame_.ListView()->SetScrollingFlag(nullptr);
  // Shuts the workers down (if Shutdown was not chosen) before the link and timers go.
  engine_.reset();
}

bool EngineCommands::Start() {
  return engine_->Start();
}

void EngineCommands::Block() {
  engine_->Block();
}
void EngineCommands::Record() {
  engine_->Record();
}
void EngineCommands::ClearList() {
  engine_->ClearList();
}
void EngineCommands::StopListing() {
  engine_->StopListing();
}

void EngineCommands::ExportList(const std::function<std::optional<std::string>()>& askFileName) {
  ExportCurrentList(
      engine_->ListingStoppedFlag(), frame_.List(), engine_->Mode(),
      [&askFileName]() -> std::optional<std::filesystem::path> {
        if (auto name = askFileName()) return std::filesystem::path(*name);
        return std::nullopt;
      },
      *notifier_);
}

void EngineCommands::NotYetAvailable(const char* what) {
  notifier_->Show({std::string(what) + " is not available in this build yet.", "Information",
                   MessageIcon::Information, MessageButtons::Ok, true});
}

void EngineCommands::Rules() {
  NotYetAvailable("The Rules dialog");
}
void EngineCommands::Options() {
  NotYetAvailable("The Options dialog");
}
void EngineCommands::ShowDetails() {
  NotYetAvailable("The detail viewer");
}
void EngineCommands::Whois() {
  NotYetAvailable("The whois lookup");
}
void EngineCommands::LookUpRemote() {
  NotYetAvailable("The whois lookup");
}
void EngineCommands::AddFirewallQuickRule() {
  NotYetAvailable("Quick rules");
}
void EngineCommands::AddRecordingQuickRule() {
  NotYetAvailable("Quick rules");
}
void EngineCommands::Wizard() {
  NotYetAvailable("The wizard");
}

void EngineCommands::SwitchMode(DisplayMode mode) {
  engine_->SwitchMode(mode);
}

std::optional<std::string> EngineCommands::ExplainSelectedLine() {
  const std::vector<int> selected = frame_.List().SelectedRows();
  if (selected.empty()) return std::nullopt;
  ColumnTexts columns;
  {
    // The display thread writes the lines under this lock.
    std::lock_guard lock(engine_->ListLock());
    const int row = selected.front();
    if (row >= frame_.List().RowCount()) return std::nullopt;
    for (std::size_t c = 0; c < columns.size(); ++c)
      columns[c] = frame_.List().Text(row, static_cast<int>(c) + 1);
  }
  return ExplainLine(engine_->Mode(), columns);
}

std::optional<QuickRuleMenuTexts> EngineCommands::ListMenuTexts(std::string_view /*protocol*/) {
  // The quick-rule menu is not wired to the rule sets yet: no menu rather than a wrong one.
  return std::nullopt;
}

void EngineCommands::FirstShow() {
  engine_->FirstShow();
}

void EngineCommands::Shutdown() {
  engine_->Shutdown();
}

FrameFlags EngineCommands::Flags() const {
  return {engine_->BlockingOn(), engine_->RecordingOn(), engine_->ListingStopped()};
}

DisplayMode EngineCommands::Mode() const {
  return engine_->Mode();
}

}  // namespace tw
