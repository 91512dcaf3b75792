#pragma once

#include <functional>

#include <QMainWindow>
#include <QPointer>
#include <array>
#include <map>
#include <memory>
#include <string>

#include "gui/CHelpWindow.h"
#include "gui/FrameCommands.h"
#include "gui/ResourcePaths.h"

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QSplitter;
class QToolBar;

namespace tw {

class CMainListView;
class CModeBar;
class CTrayIcon2;
class ListModel;

// The main window: menu, toolbar, status bar, mode bar, the list above the detail pane, and the
// notification-area icon. It shows and asks; what the commands do is FrameCommands' business.
// Closing hides the window (or, where the desktop has no notification area, keeps it open and
// says so); only Shutdown ends the program.
class CMainFrame final : public QMainWindow {
  Q_OBJECT

 public:
  // Command numbers of the menus, toolbar and notification-area menu.
  enum Command : int {
    kShutdown = 32804,
    kCopy = 57634,
    kSelectAll = 57642,
    kBlock = 32778,
    kRecord = 32784,
    kClearList = 32787,
    kStopListing = 32788,
    kExport = 32806,
    kRules = 32794,
    kOptions = 32792,
    kShowDetails = 32807,
    kWhois = 32801,
    kWizard = 32805,
    kHelpFile = 32789,
    kAbout = 57664,
    kRestore = 32803,
    kQuickFirewall = 32796,
    kQuickRecording = 32798,
    kListShowDetails = 32808,
    kLookUpRemote = 32800,
  };
  static constexpr int kToolbarButtonCount = 8;
  static constexpr const char* kTitle = "Calderwick Tarnwatch 2.0";
  static constexpr const char* kIdleText =
      "Close any network communication programs such as MSN messenger, BitTorrent and ICQ "
      "before detecting";
  static constexpr const char* kNoTrayText =
      "This desktop has no notification area, so the window stays open: use File > Shutdown "
      "Tarnwatch to end the program.";
  static constexpr const char* kNoEngineText = "The capture engine is not running.";

  explicit CMainFrame(ResourcePaths paths, QWidget* parent = nullptr);
  ~CMainFrame() override;

  // The engine side; may be set once, before the window is first shown. Not owned.
  void SetCommands(FrameCommands* commands);
  // Whether closing may hide the window: asked of the desktop at each close, so a notification
  // area that appears after the start is used then (and one that went is not relied on). The
  // probe answers instead of the desktop (tests).
  void SetTrayProbe(std::function<bool()> probe) { trayProbe_ = std::move(probe); }
  void SetTrayAvailable(bool available) {
    SetTrayProbe([available] { return available; });
  }
  [[nodiscard]] bool TrayAvailable();

  [[nodiscard]] const ResourcePaths& Paths() const { return paths_; }
  [[nodiscard]] ListModel& List() { return *list_; }
  [[nodiscard]] CMainListView* ListView() const { return listView_; }
  [[nodiscard]] QPlainTextEdit* DetailPane() const { return detailPane_; }
  [[nodiscard]] CModeBar* ModeBar() const { return modeBar_; }
  [[nodiscard]] QToolBar* ToolBar() const { return toolBar_; }
  [[nodiscard]] QSplitter* Splitter() const { return splitter_; }
  [[nodiscard]] CTrayIcon2* TrayIcon() const { return tray_.get(); }
  [[nodiscard]] CHelpWindow* HelpWindow() const { return helpWindow_; }
  [[nodiscard]] QLabel* IdleLabel() const { return idleLabel_; }
  [[nodiscard]] QAction* Action(int command) const;
  // The image number (0 to 10) the toolbar button at `position` shows.
  [[nodiscard]] int ToolbarImageNumber(int position) const;

  // Toolbar images and menu texts from the current flags; the mode bar from the mode.
  void RefreshToolbar();
  void RefreshModeBar();
  // Enables Copy and Select All while the detail pane is the active pane.
  void UpdateEditCommands();
  // The detail pane's whole text; "\r\n" line ends are shown as line breaks.
  void SetDetailText(const std::string& text);
  // The list's context menu for the current selection; null when none is to be shown.
  [[nodiscard]] std::unique_ptr<QMenu> BuildListMenu();

 public slots:
  void Restore();
  void Shutdown();
  void ShowHelpTopic(const QString& page);

 signals:
  // Shutdown has stopped the engine and closed the window: the program may end.
  void shutDown();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QAction* MakeAction(int command, const char* text, const char* prompt);
  void BuildMenus();
  void BuildToolBar();
  void BuildClient();
  void BuildTray();
  // Runs a command of the engine side, then refreshes what its flags show.
  void Run(void (FrameCommands::*command)());
  void ExportList();
  void OnLineClicked();
  // `row`: the line right-clicked, -1 for none.
  void OnContextMenu(const QPoint& globalPos, int row);
  // The Tool menu's Whois (kWhois) and the list menu's look-up of the remote ends
  // (kLookUpRemote).
  void OnWhois(int command);
  void OnModeChosen(DisplayMode mode);
  [[nodiscard]] FrameFlags Flags() const;

  ResourcePaths paths_;
  FrameCommands* commands_ = nullptr;
  std::function<bool()> trayProbe_;
  bool reallyClose_ = false;
  bool firstShow_ = true;
  bool paneActive_ = false;
  std::string lastMenuProtocol_;

  QMetaObject::Connection focusWatch_;
  std::map<int, QAction*> actions_;
  std::array<QAction*, kToolbarButtonCount> toolbarActions_{};
  std::array<int, kToolbarButtonCount> toolbarImages_{};
  QToolBar* toolBar_ = nullptr;
  QLabel* idleLabel_ = nullptr;
  CModeBar* modeBar_ = nullptr;
  QSplitter* splitter_ = nullptr;
  ListModel* list_ = nullptr;
  CMainListView* listView_ = nullptr;
  QPlainTextEdit* detailPane_ = nullptr;
  std::unique_ptr<CTrayIcon2> tray_;
  QPointer<CHelpWindow> helpWindow_;
};

}  // namespace tw
