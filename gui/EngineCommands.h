#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/CaptureEngine.h"
#include "gui/CommandLine.h"
#include "gui/FrameCommands.h"
#include "platform/ReplayDevice.h"

namespace tw {

class CDetailViewerDialog;
class CMainFrame;
class QtFrameLink;
class QtFrameTimers;

// The engine side of the main window: owns the capture engine and the Qt adapters it talks
// through, and carries out the window's commands on it through the engine's interface (the
// one the headless mode uses); what is left here is showing the dialogs.
class EngineCommands final : public FrameCommands {
 public:
  EngineCommands(CMainFrame& frame, std::shared_ptr<Notifier> notifier,
                 std::shared_ptr<SettingsStore> settings, std::filesystem::path dataFolder,
                 const CaptureSource& source);
  // With a capture device of the caller's making (a live device with its blocking backend, a
  // test's device). A replay device among them is paced to the consumers.
  EngineCommands(CMainFrame& frame, std::shared_ptr<Notifier> notifier,
                 std::shared_ptr<SettingsStore> settings, std::filesystem::path dataFolder,
                 std::shared_ptr<CaptureDevice> device);
  ~EngineCommands() override;
  EngineCommands(const EngineCommands&) = delete;
  EngineCommands& operator=(const EngineCommands&) = delete;

  // Opens the source and starts the workers; false when the program runs without capture
  // (the engine has said why).
  bool Start();

  void Block() override;
  void Record() override;
  void ClearList() override;
  void StopListing() override;
  void ExportList(const std::function<std::optional<std::string>()>& askFileName) override;
  void Rules() override;
  void Options() override;
  void ShowDetails() override;
  void AddFirewallQuickRule() override;
  void AddRecordingQuickRule() override;
  void Wizard() override;
  void SwitchMode(DisplayMode mode) override;
  [[nodiscard]] std::optional<std::string> ExplainRow(int row) override;
  [[nodiscard]] std::optional<QuickRuleMenuTexts> ListMenuTexts(std::string_view protocol) override;
  void FirstShow() override;
  void Shutdown() override;
  [[nodiscard]] FrameFlags Flags() const override;
  [[nodiscard]] DisplayMode Mode() const override;

  [[nodiscard]] CaptureEngine& Engine() { return *engine_; }
  // The replay device, when the capture comes from a file.
  [[nodiscard]] ReplayDevice* Replay() const { return replay_.get(); }

 private:
  void ShowSessionDetails(const std::optional<WatchedSession>& session);
  // The viewer open in session mode receives the display thread's updates (null: none).
  void RouteDetailUpdates(std::shared_ptr<QPointer<CDetailViewerDialog>> viewer);
  [[nodiscard]] std::function<void(const QString&)> HelpOpener();

  CMainFrame& frame_;
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<SettingsStore> settings_;
  std::filesystem::path dataFolder_;
  std::shared_ptr<CaptureDevice> device_;
  std::shared_ptr<ReplayDevice> replay_;
  std::shared_ptr<QtFrameLink> link_;
  std::unique_ptr<QtFrameTimers> timers_;
  // New lines wait this long, so the view takes them in batches rather than line by line.
  QTimer linesTimer_;
  std::unique_ptr<CaptureEngine> engine_;
};

}  // namespace tw
