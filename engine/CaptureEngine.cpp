#include "engine/CaptureEngine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "core/DirectFrameLink.h"
#include "display/Explanation.h"
#include "display/ListExport.h"
#include "display/PacketList.h"
#include "display/SessionList.h"
#include "display/SessionTable.h"
#include "rules/RuleSet.h"

namespace tw {

namespace {

constexpr std::uint32_t kAcquisitionStopWaitMs = 5000;
constexpr std::uint32_t kFlushWaitMs = 3000;
constexpr std::uint32_t kArchiveStopWaitMs = 5000;
// A thread that has said it stopped has only its return left to do.
constexpr std::uint32_t kReturnWaitMs = 1000;
constexpr int kDefaultClientWidth = 800;

// Held only while one entry is appended.
std::mutex errorLogLock;

std::string LocalTimeStamp(std::uint64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d-%H-%M-%S", &local) == 0) return {};
  return text;
}

}  // namespace

// The information texts look names up in the helper thread's cache, which goes with the
// helper thread object; afterwards no name is known.
class CaptureEngine::HelperNames final : public NameLookup {
 public:
  void Attach(std::weak_ptr<const NameCache> cache) {
    std::lock_guard lock(mutex_);
    cache_ = std::move(cache);
  }
  bool LookUpName(std::uint32_t address, char* buffer, std::size_t size) const override {
    std::lock_guard lock(mutex_);
    const std::shared_ptr<const NameCache> cache = cache_.lock();
    return cache && cache->LookUpName(address, buffer, size);
  }
  bool LookUpName6(const Ipv6Address& address, char* buffer, std::size_t size) const override {
    std::lock_guard lock(mutex_);
    const std::shared_ptr<const NameCache> cache = cache_.lock();
    return cache && cache->LookUpName6(address, buffer, size);
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<const NameCache> cache_;
};

struct CaptureEngine::RuleSets {
  RuleSets(const std::filesystem::path& folder, std::shared_ptr<Notifier> n)
      : notifier(std::move(n)),
        recording(RuleKind::Recording, folder, *notifier),
        firewall(RuleKind::Firewall, folder, *notifier),
        displaying(RuleKind::Displaying, folder, *notifier) {}
  std::shared_ptr<Notifier> notifier;  // the rule sets report through it
  RuleSet recording;
  RuleSet firewall;
  RuleSet displaying;
};

struct CaptureEngine::SessionStore {
  SessionStore(std::shared_ptr<SettingsStore> s, std::shared_ptr<HelperNames> n)
      : settings(std::move(s)), names(std::move(n)), table(*settings, names.get()) {}
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<HelperNames> names;
  SessionTable table;
};

// The consumers a paced capture source waits for. Shared with the source, which may ask after
// the engine has gone.
struct CaptureEngine::IdleProbe {
  std::mutex mutex;
  std::shared_ptr<CaptureChannels> channels;
  std::shared_ptr<const RingConsumer> display;
  std::shared_ptr<const RingConsumer> helper;
  std::shared_ptr<const RingConsumer> archive;

  bool Idle() {
    std::lock_guard lock(mutex);
    if (!channels) return true;
    const CaptureChannels& c = *channels;
    // A consumer that is not running takes nothing and so holds nothing up. One that runs is
    // idle once it has read up to the producer and accepts data again.
    auto idle = [](const std::shared_ptr<const RingConsumer>& consumer, const Flag& running,
                   const Flag& feed) {
      return !consumer || running.load() == 0 || (consumer->CaughtUp() && feed.load() != 0);
    };
    return idle(display, c.displayRunning, c.displayFeed) &&
           idle(helper, c.helperRunning, c.helperFeed) &&
           idle(archive, c.archiveRunning, c.archiveFeed);
  }

  // Whether every running consumer's ring can take `records` more without overwriting one it
  // has not read (one slot stays free: a full ring would read as an empty one).
  bool Room(std::uint32_t records) {
    std::lock_guard lock(mutex);
    if (!channels) return true;
    const CaptureChannels& c = *channels;
    auto room = [records](const std::shared_ptr<const RingConsumer>& consumer,
                          const Flag& running) {
      return !consumer || running.load() == 0 || consumer->Backlog() + records < kRingSlots;
    };
    return room(display, c.displayRunning) && room(helper, c.helperRunning) &&
           room(archive, c.archiveRunning);
  }

  // The same for one consumer, for the acquisition thread's live hand-over. A consumer not
  // wired yet takes what its feed flag says.
  bool RoomIn(Consumer which, std::uint32_t records) {
    std::lock_guard lock(mutex);
    if (!channels) return false;
    const std::shared_ptr<const RingConsumer>& consumer = ConsumerOf(which);
    if (!consumer) return ChannelOf(channels, which).feed->load() != 0;
    return consumer->Backlog() + records < kRingSlots;
  }

  // Whether a live batch may wait for the consumer's room: it runs and reads its ring. The
  // display parked in the error-message mode reads nothing, and waiting for it would stop
  // capture.
  bool Reading(Consumer which) {
    std::lock_guard lock(mutex);
    if (!channels) return false;
    const std::shared_ptr<const RingConsumer>& consumer = ConsumerOf(which);
    return consumer && ChannelOf(channels, which).running->load() != 0 && !consumer->Parked();
  }

  // Under the mutex.
  const std::shared_ptr<const RingConsumer>& ConsumerOf(Consumer which) const {
    return which == Consumer::Display ? display : which == Consumer::Helper ? helper : archive;
  }
};

CaptureEngine::CaptureEngine(EngineServices services)
    : s_(std::move(services)),
      list_(*s_.list),
      channels_(std::make_shared<CaptureChannels>()),
      shared_(std::make_shared<DisplayShared>()),
      names_(std::make_shared<HelperNames>()),
      rules_(std::make_shared<RuleSets>(s_.dataFolder, s_.notifier)),
      sessions_(std::make_shared<SessionStore>(s_.settings, names_)),
      idle_(std::make_shared<IdleProbe>()),
      context_{list_,         listLock_,  shared_->displayMode, shared_->listingStopped,
               shared_->busy, scrolling_, *s_.settings} {
  const std::pair<const CaptureRing*, const char*> rings[] = {
      {&channels_->displayRing, "Unable to allocate displaying cached buffer!"},
      {&channels_->archiveRing, "Unable to allocate archiving cached buffer!"},
      {&channels_->helperRing, "Unable to allocate helper cached buffer!"},
  };
  for (const auto& [ring, text] : rings) {
    if (!ring->Allocated()) {
      s_.notifier->Error(text);
      std::exit(0);
    }
  }
  packets_ = std::make_unique<PacketList>(context_);
  Clock& ageing = s_.captureClock ? static_cast<Clock&>(*s_.captureClock) : *s_.clock;
  sessionList_ = std::make_unique<SessionList>(context_, sessions_->table, ageing, *s_.notifier);
  // A rule file that is there but cannot be read loads as the default, quietly in the window's
  // eyes: it is said once on standard error and in Error.txt.
  for (RuleSet* set : {&rules_->recording, &rules_->firewall, &rules_->displaying}) {
    set->SetUnreadableReport([this](const std::string& message) {
      std::fprintf(stderr, "tarnwatch: %s\n", message.c_str());
      (void)AppendErrorLog(message);
    });
  }
  std::lock_guard lock(idle_->mutex);
  idle_->channels = channels_;
}

CaptureEngine::~CaptureEngine() {
  Shutdown();
  {
    std::lock_guard lock(idle_->mutex);
    idle_->channels.reset();
    idle_->display.reset();
    idle_->helper.reset();
    idle_->archive.reset();
  }
  if (deviceOpen_) {
    if (blockingOn_.load() != 0) (void)s_.device->StopBlocking();
    (void)s_.device->StopCapture();
    for (const std::string& line : s_.device->LossReport()) (void)AppendErrorLog(line);
    // What a worker's full ring could not take; a paced source never loses any.
    const EngineCounts counts = Counts();
    const std::pair<std::uint64_t, const char*> passedOver[] = {
        {counts.displayPassedOver, " packets found the list busy and were not listed"},
        {counts.archivePassedOver, " packets found the recording busy and were not recorded"},
        {counts.helperPassedOver, " packets found the name helper busy and were not read"},
    };
    for (const auto& [count, text] : passedOver)
      if (count != 0) (void)AppendErrorLog("Live capture: " + std::to_string(count) + text);
    s_.device->Close();
  }
}

DisplayMode CaptureEngine::Mode() const {
  return static_cast<DisplayMode>(shared_->displayMode.load());
}

SessionTable& CaptureEngine::Sessions() {
  return sessions_->table;
}

RuleSet& CaptureEngine::Rules(RuleKind kind) {
  switch (kind) {
    case RuleKind::Recording:
      return rules_->recording;
    case RuleKind::Firewall:
      return rules_->firewall;
    case RuleKind::Displaying:
      break;
  }
  return rules_->displaying;
}

std::filesystem::path CaptureEngine::RecordingPath() const {
  return recording_ ? recording_->path : std::filesystem::path();
}

void CaptureEngine::SetDetailViewerOpen(bool open) {
  shared_->detailViewerOpen.exchange(open ? 1 : 0);
}

void CaptureEngine::SetScrolling(bool on) {
  scrolling_.store(on ? 1 : 0, std::memory_order_relaxed);
}

EngineCounts CaptureEngine::Counts() const {
  const CaptureChannels& c = *channels_;
  EngineCounts counts;
  counts.displayHandedOver = c.displayHandedOver.load(std::memory_order_relaxed);
  counts.displayPassedOver = c.displayPassedOver.load(std::memory_order_relaxed);
  counts.helperPassedOver = c.helperPassedOver.load(std::memory_order_relaxed);
  counts.archivePassedOver = c.archivePassedOver.load(std::memory_order_relaxed);
  counts.sessionsMade = shared_->sessionsMade.load(std::memory_order_relaxed);
  return counts;
}

void CaptureEngine::ExportList(
    const std::function<std::optional<std::filesystem::path>()>& chooseFile) {
  ExportCurrentList(shared_->listingStopped, list_, Mode(), chooseFile, *s_.notifier);
}

std::string CaptureEngine::ListText() {
  std::lock_guard lock(listLock_);
  return FormatListExport(list_, Mode());
}

std::optional<std::string> CaptureEngine::ExplainRow(int row) {
  ColumnTexts columns;
  {
    // The display thread writes the lines under this lock.
    std::lock_guard lock(listLock_);
    if (row < 0 || row >= list_.RowCount()) return std::nullopt;
    for (std::size_t c = 0; c < columns.size(); ++c)
      columns[c] = list_.Text(row, static_cast<int>(c) + 1);
  }
  return ExplainLine(Mode(), columns);
}

std::optional<QuickRuleMenuTexts> CaptureEngine::QuickRuleTexts(std::string_view protocol) {
  // A set whose action is off is read from its file, so the words follow the file; while
  // blocking or recording runs they follow the set in use.
  RuleSet& firewall = rules_->firewall;
  if ((!BlockingOn() && !firewall.LoadRuleFile()) || !firewall.GetImage().image) {
    s_.notifier->Error("Can not get the firewall rule!");
    return std::nullopt;
  }
  RuleSet& recording = rules_->recording;
  if ((!RecordingOn() && !recording.LoadRuleFile()) || !recording.GetImage().image) {
    s_.notifier->Error("Can not get the recording rule!");
    return std::nullopt;
  }
  return QuickRuleMenuTextsFor(protocol, firewall.GetImage().image->mode != 0,
                               recording.GetImage().image->mode != 0);
}

void CaptureEngine::AddQuickRules(RuleKind kind) {
  QuickRuleFrame f;
  f.folder = s_.dataFolder;
  f.list = &list_;
  f.mode = Mode();
  f.busy = &shared_->busy;
  f.blockingOn = [this] { return BlockingOn(); };
  f.recordingOn = [this] { return RecordingOn(); };
  f.block = [this] { Block(); };
  f.record = [this] { Record(); };
  f.reloadRecording = [this] { return rules_->recording.LoadRuleFile(); };
  ApplyQuickRules(kind, f, *s_.notifier);
}

std::optional<LineDetails> CaptureEngine::DetailsOfSelection() {
  const DisplayMode mode = Mode();
  if (mode != DisplayMode::Packet && mode != DisplayMode::Session) return std::nullopt;
  // Row i is session i once the list has every line and none of a session that went.
  OnSessionLines();
  const std::vector<int> selected = list_.SelectedRows();
  if (selected.empty()) {
    s_.notifier->Show({"You have to select one item first!", "Information",
                       MessageIcon::Information, MessageButtons::Ok, true});
    return std::nullopt;
  }
  LineDetails details;
  details.mode = mode;
  if (mode == DisplayMode::Session) {
    SessionTable& table = sessions_->table;
    {
      std::lock_guard lock(table.SessionLock());
      if (SessionRecord* session = table.SessionAt(selected.front())) session->watched = 1;
    }
    details.session = CopyWatchedSession(table);
    return details;
  }
  {
    std::lock_guard lock(listLock_);
    details.packet = packets_->PacketOfRow(selected.front());
  }
  if (details.packet.empty()) return std::nullopt;
  return details;
}

void CaptureEngine::EndSessionDetails() {
  SessionTable& table = sessions_->table;
  std::lock_guard lock(table.SessionLock());
  for (SessionRecord* s = table.Head(); s != nullptr; s = s->next) {
    if (s->watched != 0) {
      s->watched = 0;
      break;
    }
  }
}

RulesDialogServices CaptureEngine::RulesDialog() {
  RulesDialogServices services;
  services.folder = s_.dataFolder;
  services.recording = &rules_->recording;
  services.firewall = &rules_->firewall;
  services.displaying = &rules_->displaying;
  services.blockingOn = BlockingOn();
  services.sendFirewallTable = [device = s_.device](const RuleImageRef& image) {
    return device && device->SetBlockingTable(image.Bytes());
  };
  return services;
}

ConsumerPacing CaptureEngine::ConsumersIdle() const {
  ConsumerPacing pacing{[probe = idle_] { return probe->Idle(); }, channels_->consumersChanged};
  pacing.room = [probe = idle_](std::uint32_t records) { return probe->Room(records); };
  // No names test: the display's look-ups wait for the helper (CHelperThread), so a read need
  // not end at each DNS answer, and one replay read runs past many.
  return pacing;
}

bool CaptureEngine::Refused(EngineThread which) const {
  return s_.refuseThread && s_.refuseThread(which);
}

void CaptureEngine::StartupFailed(const char* text, const std::string& cause) {
  FailedWithCause(text, cause, "error");
  if (cause.empty()) (void)AppendErrorLog(text);
}

void CaptureEngine::FailedWithCause(const char* text, const std::string& cause,
                                    const char* caption) {
  s_.notifier->Error(cause.empty() ? std::string(text) : std::string(text) + "\n" + cause, caption);
  if (cause.empty()) return;
  // The error view reads the log in pairs of lines: the cause is an entry of its own.
  (void)AppendErrorLog(text);
  (void)AppendErrorLog(cause);
}

std::string CaptureEngine::DeviceCause() const {
  if (!s_.device) return "no capture source was chosen";
  return s_.device->FailureCause();
}

void CaptureEngine::TellBlockingShortfallOnce() {
  if (shortfallTold_) return;
  const std::string shortfall = s_.device->BlockingShortfall();
  if (shortfall.empty()) return;
  shortfallTold_ = true;
  const std::string text = "Blocking is only partly in force: " + shortfall;
  s_.notifier->Show({text, "Warning", MessageIcon::Warning, MessageButtons::Ok, true});
  (void)AppendErrorLog(text);
}

void CaptureEngine::SetModeColumns(DisplayMode mode) {
  list_.SetColumns(ModeColumns(mode, s_.clientWidth ? s_.clientWidth() : kDefaultClientWidth));
  list_.SetStateImagesShown(mode == DisplayMode::Session);
}

void CaptureEngine::StartTimers() {
  refreshTimer_ = kRefreshTimerId;
  ageingTimer_ = kAgeingTimerId;
  if (s_.timers == nullptr) return;
  s_.timers->StartTimer(kRefreshTimerId, kRefreshTimerMs);
  s_.timers->StartTimer(kAgeingTimerId, kAgeingTimerMs);
}

void CaptureEngine::StopTimers() {
  for (int* timer : {&refreshTimer_, &ageingTimer_}) {
    if (*timer == 0) continue;
    if (s_.timers != nullptr) s_.timers->StopTimer(*timer);
    *timer = 0;
  }
}

bool CaptureEngine::Start() {
  // Session mode, as the mode switch enters it; no worker runs yet.
  shared_->displayMode.exchange(static_cast<std::uint32_t>(DisplayMode::Session));
  SetModeColumns(DisplayMode::Session);
  ClearListLocked(context_, *packets_, sessions_->table);
  StartTimers();

  if (!s_.device || !s_.device->Open()) {
    StartupFailed("Can't open the filter driver!", DeviceCause());
    return false;
  }
  deviceOpen_ = true;
  if (!s_.device->StartCapture()) {
    StartupFailed("Can't set the network sniffer!", DeviceCause());
    return false;
  }
  if (!rules_->displaying.LoadRuleFile()) {
    StartupFailed("Can't set the displaying rule!");
    return false;
  }

  DiscardThreads();
  channels_->ResetForStart();

  auto failed = [this](const char* text) {
    if (text != nullptr) {
      s_.notifier->Error(text);
      (void)AppendErrorLog(text);
    }
    DiscardThreads();
    return false;
  };
  acquisition_ = Refused(EngineThread::Acquisition)
                     ? nullptr
                     : CAquisitionThread::Create(*s_.notifier, s_.acquisitionResources);
  if (!acquisition_) return failed("Can't create the Aquisition Thread!");
  if (!acquisition_->CreateThread()) return failed(nullptr);
  if (!Refused(EngineThread::Display)) display_ = std::make_unique<CDisplayThread>();
  if (!display_) return failed("Can't create the display thread!");
  if (!display_->CreateThread()) return failed(nullptr);
  if (!Refused(EngineThread::Helper)) helper_ = std::make_unique<CHelperThread>();
  if (!helper_) return failed("Can't create the helper thread!");
  if (!helper_->CreateThread()) return failed(nullptr);

  // Live batches go to a busy worker too while its ring has room: a worker that is woken late
  // would otherwise lose every batch that comes meanwhile, however idle it is on the whole.
  // One whose ring is full is waited for while it reads and the source holds the traffic.
  acquisition_->Wire({s_.device, channels_, s_.frame, s_.notifier, s_.settings,
                      [probe = idle_](Consumer which, std::uint32_t records) {
                        return probe->RoomIn(which, records);
                      },
                      [probe = idle_](Consumer which) { return probe->Reading(which); }});
  display_->Wire({channels_, s_.frame, s_.notifier, s_.clock, s_.settings, shared_,
                  std::shared_ptr<SessionTable>(sessions_, &sessions_->table),
                  std::shared_ptr<const RuleSet>(rules_, &rules_->displaying), s_.captureClock});
  helper_->Wire({channels_, s_.frame, s_.notifier});
  names_->Attach(helper_->Names());
  {
    std::lock_guard lock(idle_->mutex);
    idle_->display = display_->Consumer();
    idle_->helper = helper_->Consumer();
  }

  acquisition_->Resume();
  display_->Resume();
  helper_->Resume();
  return true;
}

// None of them has run: each is let go without running its body.
void CaptureEngine::DiscardThreads() {
  acquisition_.reset();
  archive_.reset();
  display_.reset();
  helper_.reset();
}

void CaptureEngine::Block() {
  if (blockingOn_.load() != 0) {
    if (!deviceOpen_ || !s_.device->StopBlocking()) {
      FailedWithCause("Can not unlock blocking!",
                      deviceOpen_ ? DeviceCause() : "the capture source is not open", "Error");
      return;
    }
  } else {
    // A rule file that does not load has shown its own message, which is the cause.
    const bool loaded = rules_->firewall.LoadRuleFile();
    if (!loaded) {
      s_.notifier->Error("Can not set the rule of blocking!");
      return;
    }
    if (!deviceOpen_ || !s_.device->SetBlockingTable(rules_->firewall.GetImage().Bytes())) {
      FailedWithCause("Can not set the rule of blocking!",
                      deviceOpen_ ? DeviceCause() : "the capture source is not open", "Error");
      return;
    }
    TellBlockingShortfallOnce();
  }
  blockingOn_.exchange(blockingOn_.load() != 0 ? 0 : 1);
}

void CaptureEngine::Record() {
  if (recordingOn_.load() == 0)
    StartRecording();
  else
    StopRecording();
}

void CaptureEngine::StartRecording() {
  std::optional<Recording> opened =
      OpenRecording(*s_.settings, *s_.notifier, *s_.clock, s_.dataFolder);
  if (!opened) return;
  auto recording = std::make_shared<Recording>(std::move(*opened));
  // A recording that never started leaves no empty file behind: this run made it.
  const auto discard = [&recording] {
    recording->file.Close();
    std::error_code ec;
    std::filesystem::remove(recording->path, ec);
  };
  if (!rules_->recording.LoadRuleFile()) {
    s_.notifier->Error("Can not set the recording rule!");
    discard();
    return;
  }
  if (archive_) {
    (void)archive_->Join(kArchiveStopWaitMs);
    archive_.reset();
  }
  CaptureChannels& c = *channels_;
  for (Event* e :
       {&c.archiveExited, &c.archiveStop, &c.archiveData, &c.archiveFlush, &c.archiveFlushed})
    e->Reset();

  std::unique_ptr<CArchiveThread> archive =
      Refused(EngineThread::Archive)
          ? nullptr
          : CArchiveThread::Create(recording, *s_.notifier,
                                   s_.freeSpace ? s_.freeSpace : SystemFreeSpace());
  if (!archive) {
    s_.notifier->Error("Can't create the achive thread!");
    (void)AppendErrorLog("Can't create the achive thread!");
    discard();
    return;
  }
  if (!archive->CreateThread()) {
    discard();
    return;
  }
  archive->Wire({channels_, s_.frame, s_.notifier,
                 std::shared_ptr<const RuleSet>(rules_, &rules_->recording)});
  {
    std::lock_guard lock(idle_->mutex);
    idle_->archive = archive->Consumer();
  }
  archive_ = std::move(archive);
  recording_ = std::move(recording);
  archive_->Resume();
  c.archiveFeed.exchange(1);
  recordingOn_.exchange(1);
}

void CaptureEngine::StopRecording() {
  CaptureChannels& c = *channels_;
  c.archiveFlush.Set();
  YieldOnce();
  (void)c.archiveFlushed.Wait(kFlushWaitMs);
  c.archiveStop.Set();
  YieldOnce();
  (void)c.archiveExited.Wait(kArchiveStopWaitMs);
  // No grace period before the close: CloseRecording waits for the thread itself to return.
  CloseRecording();
  recordingOn_.exchange(0);
}

// Closes the file once its writer has returned. A writer that did not answer keeps the file
// and closes it when it returns at last: closing under a running writer would race its writes.
void CaptureEngine::CloseRecording() {
  const bool ended = !archive_ || archive_->Join(kReturnWaitMs);
  if (ended && recording_) recording_->file.Close();
  recording_.reset();
  archive_.reset();
}

void CaptureEngine::OnRecordingEnded() {
  // The archive thread waits in its send meanwhile and writes nothing more afterwards.
  if (recording_) recording_->file.Close();
  recording_.reset();
  recordingOn_.exchange(0);
}

void CaptureEngine::StopListing() {
  Flag& stopped = shared_->listingStopped;
  stopped.exchange(stopped.load() != 0 ? 0 : 1);
}

void CaptureEngine::ClearList() {
  tw::ClearList(context_, *packets_, sessions_->table);
}

void CaptureEngine::SwitchMode(DisplayMode mode) {
  if (Mode() == mode) return;
  bool tooManyErrors = false;
  {
    std::lock_guard listLock(listLock_);
    shared_->displayMode.exchange(static_cast<std::uint32_t>(mode));
    SetModeColumns(mode);
    ClearListLocked(context_, *packets_, sessions_->table);
    switch (mode) {
      case DisplayMode::Packet:
        StopTimers();
        break;
      case DisplayMode::Session:
        StartTimers();
        break;
      case DisplayMode::ErrorMessage:
        StopTimers();
        tooManyErrors = !ListErrorLog();
        break;
    }
  }
  // A message box runs the window's events, a queued list line among them, which takes the
  // list lock: shown under it, the box would wait on its own thread for ever.
  if (tooManyErrors) s_.notifier->Error("Too many error messages to open!");
}

void CaptureEngine::FirstShow() {
  if (!firstShow_) return;
  if (Read(*s_.settings, kStartWithBlock) != 0) Block();
  if (Read(*s_.settings, kStartWithRecord) != 0) Record();
  firstShow_ = false;
}

void CaptureEngine::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  // A display thread blocked in a send to this (user-interface) thread would otherwise wait
  // for us while we wait for it: closing the link makes every send return unhandled, now and
  // later, so the stop hand-shakes below run to their end. The workers hold the link, the
  // channels, the rings and the slots by shared pointer, so one that is still returning when
  // its object is deleted touches nothing freed.
  if (s_.frame) s_.frame->Close();
  if (deviceOpen_) {
    CaptureChannels& c = *channels_;
    if (c.acquisitionRunning.load() != 0) {
      c.acquisitionStop.Set();
      if (!c.acquisitionExited.Wait(kAcquisitionStopWaitMs)) {
        c.acquisitionStop.Set();
        (void)c.acquisitionExited.Wait(kAcquisitionStopWaitMs);
      }
    }
    // No grace period for the threads to return: each is joined below.
    if (acquisition_) (void)acquisition_->Join(kReturnWaitMs);
    acquisition_.reset();
    if (archive_) (void)archive_->Join(kReturnWaitMs);
    archive_.reset();
    if (display_) (void)display_->Join(kReturnWaitMs);
    display_.reset();
    if (helper_) (void)helper_->Join(kReturnWaitMs);
    helper_.reset();
    {
      std::lock_guard listLock(listLock_);
      std::lock_guard sessionLock(sessions_->table.SessionLock());
      sessions_->table.DeleteAll();
    }
    StopTimers();
  }
}

void CaptureEngine::OnListPacket() {
  packets_->AddPacketLine(shared_->packetScratch);
}

void CaptureEngine::OnSkippedPackets(std::uint32_t count) {
  packets_->AddSkippedLine(count);
}

void CaptureEngine::OnSessionLines() {
  sessionList_->SyncLines();
}

bool CaptureEngine::OnTimer(int timerId) {
  return sessionList_->OnTimer(timerId);
}

void CaptureEngine::SettleLines() {
  if (s_.captureClock) (void)OnTimer(kAgeingTimerId);
  (void)OnTimer(kRefreshTimerId);
}

std::filesystem::path CaptureEngine::ErrorLogPath() const {
  return s_.dataFolder / kErrorLogName;
}

bool CaptureEngine::AppendErrorLog(const std::string& message) {
  std::lock_guard lock(errorLogLock);
  std::FILE* file = std::fopen(ErrorLogPath().c_str(), "ab");
  if (file == nullptr) return false;
  const std::string entry = LocalTimeStamp(s_.clock->NowSeconds()) + "\r\n" + message + "\r\n";
  const bool written = std::fwrite(entry.data(), 1, entry.size(), file) == entry.size();
  return std::fclose(file) == 0 && written;
}

// Two lines to a row; a last line without its partner is not listed.
bool CaptureEngine::ListErrorLog() {
  std::ifstream in(ErrorLogPath(), std::ios::binary);
  if (!in) return true;
  auto next = [&in](std::string& line) {
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  };
  std::string time;
  std::string message;
  while (next(time) && next(message)) {
    list_.InsertRow(list_.RowCount(), {time, message}, 0);
    if (list_.RowCount() >= kErrorLogRowLimit) return false;
  }
  return true;
}

void ForwardToEngine(FrameHandlers& handlers, CaptureEngine& engine) {
  handlers.listPacket = [&engine] { engine.OnListPacket(); };
  handlers.skippedPackets = [&engine](std::uint32_t n) { engine.OnSkippedPackets(n); };
  handlers.sessionLines = [&engine] { engine.OnSessionLines(); };
  handlers.recordingEnded = [&engine] { engine.OnRecordingEnded(); };
}

}  // namespace tw
