#include "gui/EngineCommands.h"

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <cctype>

#include "core/Clock.h"
#include "display/Explanation.h"
#include "display/ListExport.h"
#include "display/PacketList.h"
#include "display/SessionList.h"
#include "display/SessionTable.h"
#include "gui/CDetailViewerDialog.h"
#include "gui/CMainFrame.h"
#include "gui/CMainListView.h"
#include "gui/CRulesDialog.h"
#include "gui/CSheetOpt.h"
#include "gui/CWizardDialog.h"
#include "gui/ListModel.h"
#include "gui/QtFrameLink.h"
#include "gui/QtFrameTimers.h"
#include "rules/QuickRules.h"
#include "shell/AutoStart.h"

namespace tw {

namespace {

bool NamesProtocol(std::string_view protocol) {
  // Frames without IP addresses are named by their protocol.
  for (std::string_view name : {"OTHER", "RARP", "ARP"}) {
    if (protocol.size() == name.size() &&
        std::equal(protocol.begin(), protocol.end(), name.begin(),
                   [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; }))
      return true;
  }
  return false;
}

}  // namespace

QuickRuleMenuTexts QuickRuleMenuTextsFor(std::string_view protocol, bool firewallIncluded,
                                         bool recordingIncluded) {
  const std::string p(protocol);
  QuickRuleMenuTexts texts;
  if (NamesProtocol(protocol)) {
    texts.firewall =
        "Add " + p +
        (firewallIncluded ? " protocol to the black list(&B)" : " protocol to the white list(&B)");
    texts.recording = recordingIncluded ? "Add " + p + " protocol to the recording list(&R)"
                                        : "Remove " + p + " protocol from the recording list(&R)";
  } else {
    texts.firewall = firewallIncluded ? "Add the remote IP address to the black list(&B)"
                                      : "Add the remote IP address to the white list(&B)";
    texts.recording = recordingIncluded
                          ? "Add the remote IP address to the recording list(&R)"
                          : "Remove the remote IP address from the recording list(&R)";
  }
  return texts;
}

EngineCommands::EngineCommands(CMainFrame& frame, std::shared_ptr<Notifier> notifier,
                               std::shared_ptr<SettingsStore> settings,
                               std::filesystem::path dataFolder, const CaptureSource& source)
    : EngineCommands(frame, std::move(notifier), std::move(settings), std::move(dataFolder),
                     MakeCaptureDevice(source)) {}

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
  timers_ = std::make_unique<QtFrameTimers>([this](int id) {
    if (engine_) (void)engine_->OnTimer(id);
  });

  EngineServices services;
  services.device = device_;
  services.frame = link_;
  services.notifier = notifier_;
  services.settings = settings_;
  services.clock = std::make_shared<SystemClock>();
  if (replay_) services.captureClock = std::make_shared<CaptureClock>(services.clock);
  services.list = &frame_.List();
  services.dataFolder = dataFolder_;
  services.timers = timers_.get();
  CMainListView* view = frame_.ListView();
  services.clientWidth = [view] { return view->viewport()->width(); };
  engine_ = std::make_unique<CaptureEngine>(std::move(services));
  view->SetScrollingFlag(&engine_->Scrolling());

  FrameHandlers& h = link_->Handlers();
  CaptureEngine* engine = engine_.get();
  h.listPacket = [engine] { engine->OnListPacket(); };
  h.skippedPackets = [engine](std::uint32_t n) { engine->OnSkippedPackets(n); };
  linesTimer_.setSingleShot(true);
  linesTimer_.setInterval(kLinesDelayMs);
  QObject::connect(&linesTimer_, &QTimer::timeout, [engine] { engine->OnSessionLines(); });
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
  frame_.ListView()->SetScrollingFlag(nullptr);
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
  ExportCurrentList(
      engine_->ListingStoppedFlag(), frame_.List(), engine_->Mode(),
      [&askFileName]() -> std::optional<std::filesystem::path> {
        if (auto name = askFileName()) return std::filesystem::path(*name);
        return std::nullopt;
      },
      *notifier_);
}

std::function<void(const QString&)> EngineCommands::HelpOpener() {
  return [frame = &frame_](const QString& page) { frame->ShowHelpTopic(page); };
}

void EngineCommands::Rules() {
  RulesDialogServices services;
  services.folder = dataFolder_;
  services.recording = &engine_->Rules(RuleKind::Recording);
  services.firewall = &engine_->Rules(RuleKind::Firewall);
  services.displaying = &engine_->Rules(RuleKind::Displaying);
  services.blockingOn = engine_->BlockingOn();
  services.sendFirewallTable = [device = device_](const RuleImageRef& image) {
    return device->SetBlockingTable(image.Bytes());
  };
  CRulesDialog dialog(std::move(services), *notifier_, HelpOpener(), &frame_);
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
  const DisplayMode mode = engine_->Mode();
  if (mode != DisplayMode::Packet && mode != DisplayMode::Session) return;
  // Row i is session i once the list has every line and none of a session that went.
  engine_->OnSessionLines();
  const std::vector<int> selected = frame_.List().SelectedRows();
  if (selected.empty()) {
    notifier_->Show({"You have to select one item first!", "Information", MessageIcon::Information,
                     MessageButtons::Ok, true});
    return;
  }
  if (mode == DisplayMode::Session) {
    ShowSessionDetails(selected.front());
  } else {
    ShowPacketDetails(selected.front());
  }
}

void EngineCommands::ShowSessionDetails(int row) {
  SessionTable& table = engine_->Sessions();
  {
    std::lock_guard lock(table.SessionLock());
    if (SessionRecord* session = table.SessionAt(row)) session->watched = 1;
  }
  {
    // The viewer registers itself once it has shown the session; until then, and after it
    // has gone, updates find nobody and are dropped.
    auto target = std::make_shared<QPointer<CDetailViewerDialog>>();
    CDetailViewerDialog viewer(
        table,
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
    RouteDetailUpdates(nullptr);
  }
  std::lock_guard lock(table.SessionLock());
  for (SessionRecord* s = table.Head(); s != nullptr; s = s->next) {
    if (s->watched != 0) {
      s->watched = 0;
      break;
    }
  }
}

void EngineCommands::RouteDetailUpdates(std::shared_ptr<QPointer<CDetailViewerDialog>> target) {
  FrameHandlers& h = link_->Handlers();
  if (!target) {
    engine_->SetDetailViewerOpen(false);
    h.detailUpdate = nullptr;
    h.detailSkipped = nullptr;
    return;
  }
  // Each posted update is one copy, released here once the viewer has shown it.
  h.detailUpdate = [target](std::unique_ptr<DetailUpdate> update) {
    if (*target) (*target)->OnUpdate(std::shared_ptr<const DetailUpdate>(std::move(update)));
  };
  h.detailSkipped = [target](std::uint32_t count) {
    if (*target) (*target)->OnSkipped(count);
  };
  engine_->SetDetailViewerOpen(true);
}

void EngineCommands::ShowPacketDetails(int row) {
  std::vector<std::byte> record;
  {
    std::lock_guard lock(engine_->ListLock());
    // A skipped-packets line has no packet to show.
    if (frame_.List().Text(row, 1) == "...") return;
    const std::span<const std::byte> slot = engine_->Packets().HistoryRecord(row);
    record.assign(slot.begin(), slot.end());
  }
  // Older lines than the history holds have no record left.
  if (record.empty()) return;
  CDetailViewerDialog viewer(std::move(record), *notifier_, HelpOpener(), &frame_);
  viewer.exec();
}

void EngineCommands::ApplyQuickRulesOf(RuleKind kind) {
  CaptureEngine* engine = engine_.get();
  QuickRuleFrame f;
  f.folder = dataFolder_;
  f.list = &frame_.List();
  f.mode = engine->Mode();
  f.busy = &engine->Busy();
  f.blockingOn = [engine] { return engine->BlockingOn(); };
  f.recordingOn = [engine] { return engine->RecordingOn(); };
  f.block = [engine] { engine->Block(); };
  f.record = [engine] { engine->Record(); };
  f.reloadRecording = [engine] { return engine->Rules(RuleKind::Recording).LoadRuleFile(); };
  ApplyQuickRules(kind, f, *notifier_);
}

void EngineCommands::AddFirewallQuickRule() {
  ApplyQuickRulesOf(RuleKind::Firewall);
}
void EngineCommands::AddRecordingQuickRule() {
  ApplyQuickRulesOf(RuleKind::Recording);
}

void EngineCommands::SwitchMode(DisplayMode mode) {
  engine_->SwitchMode(mode);
}

std::optional<std::string> EngineCommands::ExplainRow(int row) {
  ColumnTexts columns;
  {
    // The display thread writes the lines under this lock.
    std::lock_guard lock(engine_->ListLock());
    if (row < 0 || row >= frame_.List().RowCount()) return std::nullopt;
    for (std::size_t c = 0; c < columns.size(); ++c)
      columns[c] = frame_.List().Text(row, static_cast<int>(c) + 1);
  }
  return ExplainLine(engine_->Mode(), columns);
}

std::optional<QuickRuleMenuTexts> EngineCommands::ListMenuTexts(std::string_view protocol) {
  // A set whose action is off is read from its file, so the words follow the file; while
  // blocking or recording runs they follow the set in use.
  RuleSet& firewall = engine_->Rules(RuleKind::Firewall);
  if ((!engine_->BlockingOn() && !firewall.LoadRuleFile()) || !firewall.GetImage().image) {
    notifier_->Error("Can not get the firewall rule!");
    return std::nullopt;
  }
  RuleSet& recording = engine_->Rules(RuleKind::Recording);
  if ((!engine_->RecordingOn() && !recording.LoadRuleFile()) || !recording.GetImage().image) {
    notifier_->Error("Can not get the recording rule!");
    return std::nullopt;
  }
  return QuickRuleMenuTextsFor(protocol, firewall.GetImage().image->mode != 0,
                               recording.GetImage().image->mode != 0);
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
