#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/CAquisitionThread.h"
#include "capture/CArchiveThread.h"
#include "capture/CDisplayThread.h"
#include "capture/CHelperThread.h"
#include "capture/CaptureFile.h"
#include "core/CaptureChannels.h"
#include "core/CaptureDevice.h"
#include "core/Clock.h"
#include "core/ConsumerPacing.h"
#include "core/FrameLink.h"
#include "core/Notifier.h"
#include "core/SettingsStore.h"
#include "display/DisplayMode.h"
#include "display/ListControl.h"
#include "display/MainList.h"
#include "rules/QuickRules.h"
#include "rules/RuleSet.h"
#include "rules/RulesDialogModel.h"
#include "shell/DetailViewerModel.h"

namespace tw {

class PacketList;
class SessionList;
class SessionTable;

// The frame's two session timers, kept by the user-interface side; each tick comes back as
// CaptureEngine::OnTimer.
class FrameTimers {
 public:
  virtual ~FrameTimers() = default;
  virtual void StartTimer(int id, int intervalMs) = 0;
  virtual void StopTimer(int id) = 0;
};

enum class EngineThread { Acquisition, Display, Helper, Archive };

struct EngineServices {
  // Null: there is no capture source ("Can't open the filter driver!").
  std::shared_ptr<CaptureDevice> device;
  std::shared_ptr<FrameLink> frame;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<Clock> clock;
  // A replay: the sessions age on the time of the records replayed, not on `clock`.
  std::shared_ptr<CaptureClock> captureClock;
  ListControl* list = nullptr;
  // Rule files, "Error.txt" and the default recording folder.
  std::filesystem::path dataFolder;
  FrameTimers* timers = nullptr;  // may be null: nothing ticks by itself
  // The list's client width, for the columns of a mode.
  std::function<int()> clientWidth;
  FreeSpaceProbe freeSpace;
  // Tests: refuse to build a thread object, as when its buffers cannot be had.
  std::function<bool(EngineThread)> refuseThread;
  CAquisitionThread::Resources acquisitionResources;
};

// What the engine has counted since it was made.
struct EngineCounts {
  // Records handed to the display thread, and those of live batches it was not given because
  // it was still busy with an earlier one.
  std::uint64_t displayHandedOver = 0;
  std::uint64_t displayPassedOver = 0;
  std::uint64_t helperPassedOver = 0;
  std::uint64_t archivePassedOver = 0;
  // Sessions the display thread made, those evicted since included.
  std::uint64_t sessionsMade = 0;
};

// What Show details opens: the viewer of a packet or of a session.
struct LineDetails {
  DisplayMode mode = DisplayMode::Session;
  std::vector<std::byte> packet;          // packet mode
  std::optional<WatchedSession> session;  // session mode; nothing: the line had no session
};

inline constexpr const char* kErrorLogName = "Error.txt";
inline constexpr int kErrorLogRowLimit = 501;

// The capture engine the main frame owns: the channels and rings, the scratch slots, the
// packet history (in the packet list), the three rule sets, the session table, the worker
// thread objects and the recording. Everything here runs on the user-interface thread except
// the worker threads it starts; the handlers of the workers' messages are the On... calls.
class CaptureEngine {
 public:
  // Allocates the rings; a ring that cannot be had ends the process, as nothing can run.
  explicit CaptureEngine(EngineServices services);
  // Shuts down if that was not done, then resets and closes the device.
  ~CaptureEngine();
  CaptureEngine(const CaptureEngine&) = delete;
  CaptureEngine& operator=(const CaptureEngine&) = delete;

  // From entering session mode to resuming the threads. False when the program runs without
  // capture; every failure has been shown and logged.
  bool Start();

  // The capture commands.
  void Block();
  void Record();  // Record, or Stop recording while a recording runs
  void StopListing();
  void ClearList();
  void SwitchMode(DisplayMode mode);
  // The window's first show: the start-with-blocking and start-with-recording settings.
  void FirstShow();
  // Stops the workers and deletes the sessions. Releases any worker blocked in a send first.
  void Shutdown();

  // Handlers of the workers' messages, on the user-interface thread.
  void OnListPacket();
  void OnSkippedPackets(std::uint32_t count);
  // Sessions made or gone wait for their lines: the list takes them as one batch.
  void OnSessionLines();
  void OnRecordingEnded();
  // The refresh and ageing timers; false for a timer that is not one of the two.
  bool OnTimer(int timerId);
  // At the end of a run: the list takes the lines that wait and shows the final counts and
  // texts; a replay's lines the state they had at its last record, whatever its speed.
  void SettleLines();

  // The list's commands and questions.
  // Writes the list to the file `chooseFile` names (nothing: cancelled); listing pauses
  // meanwhile. Failures are shown.
  void ExportList(const std::function<std::optional<std::filesystem::path>()>& chooseFile);
  // The list as the export writes it.
  [[nodiscard]] std::string ListText();
  // The explanation of line `row` for the detail pane; nothing when there is none to give.
  [[nodiscard]] std::optional<std::string> ExplainRow(int row);
  // The quick-rule items' texts for a line of `protocol`, from the rule sets' modes: a set
  // whose action is off is read from its file. Nothing when a mode cannot be read (said).
  [[nodiscard]] std::optional<QuickRuleMenuTexts> QuickRuleTexts(std::string_view protocol);
  // A rule of `kind` for each selected line, then the change made effective.
  void AddQuickRules(RuleKind kind);
  // What Show details opens for the first selected line; nothing when there is nothing to
  // open (no line selected, which is said; a skipped-packets line; a packet gone from the
  // history; the error log). A session shown is watched until EndSessionDetails.
  [[nodiscard]] std::optional<LineDetails> DetailsOfSelection();
  void EndSessionDetails();
  // The detail viewer opens (true) or closes (false): the watched session's updates flow.
  void SetDetailViewerOpen(bool open);
  // The user scrolls the list: the list takes no new line meanwhile.
  void SetScrolling(bool on);
  // What the Rules dialog works on: the three rule sets, and the blocking table sent on.
  [[nodiscard]] RulesDialogServices RulesDialog();

  // Appends an entry to the error log; false when the log cannot be opened.
  bool AppendErrorLog(const std::string& message);
  [[nodiscard]] std::filesystem::path ErrorLogPath() const;

  // Whether every worker that takes records has taken all it was given, for a capture source
  // that paces itself to its consumers, with the signal the workers ring when that may have
  // changed. Safe to use from any thread, also after the engine is gone (it then answers true).
  [[nodiscard]] ConsumerPacing ConsumersIdle() const;

  [[nodiscard]] bool CaptureRunning() const { return channels_->acquisitionRunning.load() != 0; }
  [[nodiscard]] bool BlockingOn() const { return blockingOn_.load() != 0; }
  [[nodiscard]] bool RecordingOn() const { return recordingOn_.load() != 0; }
  // The recording's writer takes records (it may start a moment after Record).
  [[nodiscard]] bool RecordingTakesRecords() const { return channels_->archiveRunning.load() != 0; }
  [[nodiscard]] bool ListingStopped() const { return shared_->listingStopped.load() != 0; }
  [[nodiscard]] DisplayMode Mode() const;
  [[nodiscard]] EngineCounts Counts() const;
  // The recording's file while one is open.
  [[nodiscard]] std::filesystem::path RecordingPath() const;

 private:
  // Tests look at the locks, lists and flags behind the interface.
  friend struct EngineProbe;

  struct RuleSets;
  struct SessionStore;
  struct IdleProbe;
  class HelperNames;

  void StartRecording();
  void StopRecording();
  void StartupFailed(const char* text, const std::string& cause = {});
  // A box with the text and, on a line of its own, the cause; Error.txt gets both as entries of
  // their own when there is a cause.
  void FailedWithCause(const char* text, const std::string& cause, const char* caption);
  // The device's reason for its last failure, or why there was no device to ask.
  [[nodiscard]] std::string DeviceCause() const;
  void TellBlockingShortfallOnce();
  // Lists the log under the list lock; false when it holds more entries than the list takes.
  [[nodiscard]] bool ListErrorLog();
  [[nodiscard]] RuleSet& Rules(RuleKind kind);
  [[nodiscard]] SessionTable& Sessions();
  void StartTimers();
  void StopTimers();
  void SetModeColumns(DisplayMode mode);
  [[nodiscard]] bool Refused(EngineThread which) const;
  void DiscardThreads();
  void CloseRecording();

  EngineServices s_;
  ListControl& list_;
  std::shared_ptr<CaptureChannels> channels_;
  std::shared_ptr<DisplayShared> shared_;
  std::shared_ptr<HelperNames> names_;
  std::shared_ptr<RuleSets> rules_;
  std::shared_ptr<SessionStore> sessions_;
  std::shared_ptr<IdleProbe> idle_;

  std::mutex listLock_;
  Flag scrolling_{0};
  Flag blockingOn_{0};
  bool shortfallTold_ = false;  // blocking that is only partly in force is told once
  Flag recordingOn_{0};
  bool firstShow_ = true;
  bool deviceOpen_ = false;
  bool shutDown_ = false;
  int refreshTimer_ = 0;
  int ageingTimer_ = 0;

  MainListContext context_;
  std::unique_ptr<PacketList> packets_;
  std::unique_ptr<SessionList> sessionList_;

  std::unique_ptr<CAquisitionThread> acquisition_;
  std::unique_ptr<CArchiveThread> archive_;
  std::unique_ptr<CDisplayThread> display_;
  std::unique_ptr<CHelperThread> helper_;
  std::shared_ptr<Recording> recording_;
};

struct FrameHandlers;
// Points the four messages that a program without a window of its own passes straight on
// (list packet, skipped packets, session lines, recording ended) at the engine's handlers.
void ForwardToEngine(FrameHandlers& handlers, CaptureEngine& engine);

}  // namespace tw
