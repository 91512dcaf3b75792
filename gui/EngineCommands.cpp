/*
 * Carries out the main window's commands on a capture engine that it builds and owns. The engine's
 * services are the window's list, a Qt frame link and Qt timers. The constructor wires the link's
 * handlers to the engine, then adds the window's own: new lines are gathered through a single-shot
 * timer, a recording's end refreshes the toolbar, and a start-up request opens the wizard. Most
 * commands go straight to the engine; the dialog commands build a modal dialog and run it with
 * exec. Session details reach the open viewer through a shared guarded pointer, and the routing is
 * removed once the viewer is done.
 */
#include "gui/EngineCommands.h"

#include <QCoreApplication>
#include <QPointer>

#include "core/Clock.h"
#include "display/SessionList.h"
#include "gui/CDetailViewerDialog.h"
#include "gui/CMainFrame.h"
#include "gui/CMainListView.h"
#include "gui/CRulesDialog.h"
#include "gui/CSheetOpt.h"
#include "gui/CWizardDialog.h"
#include "gui/QtFrameLink.h"
#include "gui/QtFrameTimers.h"
#include "shell/AutoStart.h"

namespace tw {

EngineCommands::EngineCommands(CMainFrame& frame, std::shared_ptr<Notifier> notifier,
                               std::shared_ptr<SettingsStore> settings,
                               std::filesystem::path dataFolder, const CaptureSource& source)
    : EngineCommands(frame, std::move(notifier), std::move(settings), std::move(dataFolder),
                     MakeCaptureDevice(source)) {}

// replay_ is null unless the device is a ReplayDevice, and every replay-only step below tests it.
EngineCommands::EngineCommands(CMainFrame& frame, std::shared_ptr<Notifier> notifier,
                               std::shared_ptr<SettingsStore> settings,
                               std::filesystem::path dataFolder,
                               std::shared_ptr<CaptureDevice> device)
    : frame_(frame),
      notifier_(std::move(notifier)),
      settings_(std::move(settings)),
      dataFolder_(std::move(dataFolder)),
      device_(std::move(device)),
      replay_(std::dynamic_pointer_cast<ReplayDevice>(device_)),
      link_(std::make_shared<QtFrameLink>()) {
  // timers_ exists before engine_ is set, so the callback checks engine_ and drops a timer that
  // arrives without one.
  timers_ = std::make_unique<QtFrameTimers>([this](int id) {
    if (engine_) (void)engine_->OnTimer(id);
  });

  EngineServices services;
  services.device = device_;
  services.frame = link_;
  services.notifier = notifier_;
  services.settings = settings_;
  services.clock = std::make_shared<SystemClock>();
  // Only a file replay gets a capture clock, built on the system clock.
  if (replay_) services.captureClock = std::make_shared<CaptureClock>(services.clock);
  services.list = &frame_.List();
  services.dataFolder = dataFolder_;
  services.timers = timers_.get();
  CMainListView* view = frame_.ListView();
  // The width is read from the viewport at each call, not fixed here.
  services.clientWidth = [view] { return view->viewport()->width(); };
  engine_ = std::make_unique<CaptureEngine>(std::move(services));
  CaptureEngine* engine = engine_.get();
  // Undone first thing in the destructor, so the view never calls into an engine that has gone.
  view->SetScrollingReport([engine](bool on) { engine->SetScrolling(on); });

  FrameHandlers& h = link_->Handlers();
  // Any handler ForwardToEngine set for session lines, recording end or the wizard is replaced by
  // the assignments below.
  ForwardToEngine(h, *engine);
  // The window takes new lines a moment late, in batches, and shows a recording's end.
  linesTimer_.setSingleShot(true);
  linesTimer_.setInterval(kLinesDelayMs);
  QObject::connect(&linesTimer_, &QTimer::timeout, [engine] { engine->OnSessionLines(); });
  // A burst of posts starts the timer only once: 50 posts within kLinesDelayMs lead to a single
  // OnSessionLines call.
  h.sessionLines = [this] {
    if (!linesTimer_.isActive()) linesTimer_.start();
  };
  h.recordingEnded = [this, engine] {
    engine->OnRecordingEnded();
    frame_.RefreshToolbar();
  };
  // Posted once by the acquisition thread when the wizard is to open at start-up.
  h.showWizard = [this] { Wizard(); };
  // A file replay loses nothing to busy workers: it waits for them between batches.
  if (replay_) replay_->SetConsumersIdle(engine_->ConsumersIdle());
  // The window's thread must get its turn while a replay runs at full speed.
  if (replay_) replay_->SetRealTime(false);
}

EngineCommands::~EngineCommands() {
  frame_.ListView()->SetScrollingReport(nullptr);
  // A pending batch is dropped rather than delivered to an engine being torn down.
  linesTimer_.stop();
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
  // Turns the chosen name into a path; a cancel stays nothing.
  engine_->ExportList([&askFileName]() -> std::optional<std::filesystem::path> {
    if (auto name = askFileName()) return std::filesystem::path(*name);
    return std::nullopt;
  });
}

std::function<void(const QString&)> EngineCommands::HelpOpener() {
  // Captures the frame's address, not this, so the opener depends only on the frame.
  return [frame = &frame_](const QString& page) { frame->ShowHelpTopic(page); };
}

void EngineCommands::Rules() {
  CRulesDialog dialog(engine_->RulesDialog(), *notifier_, HelpOpener(), &frame_);
  dialog.exec();
}

void EngineCommands::Options() {
  // The sheet has no owner window.
  CSheetOpt sheet(*settings_, AutoStart(), QCoreApplication::applicationFilePath().toStdString(),
                  *notifier_, HelpOpener());
  sheet.exec();
}

void EngineCommands::Wizard() {
  CWizardDialog wizard(frame_.Paths().resourceFolder / "images", *settings_, *notifier_, &frame_);
  wizard.exec();
}

void EngineCommands::ShowDetails() {
  std::optional<LineDetails> details = engine_->DetailsOfSelection();
  // No selection or nothing to show: no dialog opens.
  if (!details) return;
  if (details->mode == DisplayMode::Session) {
    ShowSessionDetails(details->session);
  } else {
    CDetailViewerDialog viewer(std::move(details->packet), *notifier_, HelpOpener(), &frame_);
    viewer.exec();
  }
}

void EngineCommands::ShowSessionDetails(const std::optional<WatchedSession>& session) {
  {
    // The viewer registers itself once it has shown the session; until then, and after it
    // has gone, updates find nobody and are dropped.
    auto target = std::make_shared<QPointer<CDetailViewerDialog>>();
    // The viewer calls back with true once it shows the session and with false when it stops.
    // QPointer turns null when the dialog is destroyed, so updates posted later are ignored.
    CDetailViewerDialog viewer(
        session,
        [this, target](bool open) {
          if (open) {
            RouteDetailUpdates(target);
          } else {
            RouteDetailUpdates(nullptr);
          }
        },
        *notifier_, HelpOpener(), &frame_);
    *target = &viewer;
    viewer.exec();
    // After exec returns, the routing is cleared even if the viewer never reported closing.
    RouteDetailUpdates(nullptr);
  }
  // Runs only after the inner scope has ended, so the dialog is destroyed before the engine is
  // told.
  engine_->EndSessionDetails();
}

void EngineCommands::RouteDetailUpdates(std::shared_ptr<QPointer<CDetailViewerDialog>> target) {
  FrameHandlers& h = link_->Handlers();
  if (!target) {
    // Closing: the engine stops sending, then both handlers are removed.
    engine_->SetDetailViewerOpen(false);
    h.detailUpdate = nullptr;
    h.detailSkipped = nullptr;
    return;
  }
  // Each posted update is one copy, released here once the viewer has shown it.
  h.detailUpdate = [target](std::unique_ptr<DetailUpdate> update) {
    // The update becomes shared so the viewer may keep it; when the viewer has gone, it is freed
    // here.
    if (*target) (*target)->OnUpdate(std::shared_ptr<const DetailUpdate>(std::move(update)));
  };
  h.detailSkipped = [target](std::uint32_t count) {
    if (*target) (*target)->OnSkipped(count);
  };
  // The engine is told only after both handlers are in place.
  engine_->SetDetailViewerOpen(true);
}

void EngineCommands::AddFirewallQuickRule() {
  engine_->AddQuickRules(RuleKind::Firewall);
}
void EngineCommands::AddRecordingQuickRule() {
  engine_->AddQuickRules(RuleKind::Recording);
}

void EngineCommands::SwitchMode(DisplayMode mode) {
  engine_->SwitchMode(mode);
}

std::optional<std::string> EngineCommands::ExplainRow(int row) {
  return engine_->ExplainRow(row);
}

std::optional<QuickRuleMenuTexts> EngineCommands::ListMenuTexts(std::string_view protocol) {
  return engine_->QuickRuleTexts(protocol);
}

void EngineCommands::FirstShow() {
  engine_->FirstShow();
}

void EngineCommands::Shutdown() {
  engine_->Shutdown();
}

FrameFlags EngineCommands::Flags() const {
  // Order follows FrameFlags: blockingOn, recordingOn, listingStopped.
  return {engine_->BlockingOn(), engine_->RecordingOn(), engine_->ListingStopped()};
}

DisplayMode EngineCommands::Mode() const {
  return engine_->Mode();
}

}  // namespace tw
