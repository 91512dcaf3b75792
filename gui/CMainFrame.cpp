/*
 * Builds the main window: menus whose actions are kept by command number, an icon toolbar that
 * mirrors some of those actions, a mode bar beside a splitter with the connection list above a
 * read-only detail pane, a status bar, and a tray icon. Commands go to a FrameCommands object
 * supplied later through SetCommands. Until it is set, Run, ExportList and the mode bar only show
 * a status message, and the flags read as their defaults. After a command runs, the toolbar
 * pictures, menu texts and mode bar are refreshed from that object's flags and mode. Closing the
 * window hides it to the tray, unless Shutdown asked for a real close.
 */
#include "gui/CMainFrame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QUrl>

#include "gui/CAboutDialog.h"
#include "gui/CHelpWindow.h"
#include "gui/CHoverBitmapButton.h"
#include "gui/CMainListView.h"
#include "gui/CModeBar.h"
#include "gui/CTrayIcon2.h"
#include "gui/ListModel.h"
#include "gui/Pictures.h"
#include "gui/WhoisLauncher.h"

namespace tw {
namespace {

// Both splitter panes start at this height. Only the detail pane stretches, so it takes any extra
// height.
constexpr int kInitialListHeight = 300;
// The text in this list column selects the wording the commands give for the context menu's
// quick-rule items.
constexpr int kProtocolColumn = 6;

// Which image each toolbar button shows, off and on.
struct ToolbarButton {
  int command;
  int image;
  int imageOn;  // -1: the button has one image
};
// The order here is the order on the toolbar, and each entry's index is also its index in
// toolbarActions_ and toolbarImages_, and the position that ToolbarImageNumber takes.
constexpr std::array<ToolbarButton, CMainFrame::kToolbarButtonCount> kToolbarButtons = {{
    {CMainFrame::kBlock, 0, 1},
    {CMainFrame::kRecord, 2, 3},
    {CMainFrame::kShowDetails, 10, -1},
    {CMainFrame::kRules, 4, -1},
    {CMainFrame::kClearList, 5, -1},
    {CMainFrame::kStopListing, 7, 6},
    {CMainFrame::kWizard, 9, -1},
    {CMainFrame::kHelpFile, 8, -1},
}};

// A drag counts if any one of its URLs is a local file ending in .cap, in any letter case, even
// when other files come with it.
bool HasCaptureFile(const QMimeData* data) {
  if (!data->hasUrls()) return false;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile() && url.toLocalFile().endsWith(".cap", Qt::CaseInsensitive)) return true;
  }
  return false;
}

}  // namespace

CMainFrame::CMainFrame(ResourcePaths paths, QWidget* parent)
    : QMainWindow(parent), paths_(std::move(paths)) {
  setWindowTitle(QString::fromLatin1(kTitle));
  setWindowIcon(Pictures::AppIcon());
  setAcceptDrops(true);
  // The order matters: the toolbar and the tray look up actions that BuildMenus creates, and the
  // refresh calls below need the mode bar that BuildClient creates.
  BuildMenus();
  BuildToolBar();
  BuildClient();
  BuildTray();

  idleLabel_ = new QLabel(QString::fromLatin1(kIdleText), this);
  idleLabel_->setObjectName("idleText");
  idleLabel_->setMinimumWidth(0);
  statusBar()->addWidget(idleLabel_, 1);

  // The connection is kept so the destructor can break it before the child widgets are deleted.
  focusWatch_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    // Menus and other windows do not change which pane of this window is active.
    if (now == detailPane_) {
      paneActive_ = true;
    } else if (now && now->window() == this) {
      paneActive_ = false;
    }
  });
  RefreshToolbar();
  RefreshModeBar();
  resize(1080, 700);
}

CMainFrame::~CMainFrame() {
  // Deleting the children moves the focus; this object is no CMainFrame by then.
  disconnect(focusWatch_);
  // The help window is created without a parent, so Qt would not delete it along with this frame;
  // it is deleted here.
  if (helpWindow_) delete helpWindow_.data();
}

void CMainFrame::SetCommands(FrameCommands* commands) {
  commands_ = commands;
  RefreshToolbar();
  RefreshModeBar();
}

QAction* CMainFrame::MakeAction(int command, const char* text, const char* prompt) {
  // The key names after the tab are shown as hints only; no shortcut is bound to them.
  auto* action = new QAction(QString::fromLatin1(text), this);
  action->setIconVisibleInMenu(false);
  const QString both = QString::fromLatin1(prompt);
  // The prompt holds the status-bar text and the tooltip, separated by a newline; without a
  // newline, both use the whole prompt. Example: "Select the entire text\nSelect All" gives the
  // status tip "Select the entire text" and the tooltip "Select All".
  const qsizetype split = both.indexOf('\n');
  action->setStatusTip(split < 0 ? both : both.left(split));
  action->setToolTip(split < 0 ? both : both.mid(split + 1));
  action->setData(command);
  action->setObjectName(QString::number(command));
  // A second action with the same command number replaces the first in the map.
  actions_[command] = action;
  return action;
}

QAction* CMainFrame::Action(int command) const {
  const auto found = actions_.find(command);
  return found == actions_.end() ? nullptr : found->second;
}

void CMainFrame::BuildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
  file->addAction(
      MakeAction(kShutdown, "&Shutdown Tarnwatch\tCtrl+S", "Quit this application\nExit"));

  QMenu* edit = menuBar()->addMenu(QStringLiteral("&Edit"));
  edit->addAction(
      MakeAction(kCopy, "&Copy\tCtrl+C", "Copy the selection and put it on the Clipboard\nCopy"));
  edit->addAction(
      MakeAction(kSelectAll, "Select &All\tCtrl+A", "Select the entire text\nSelect All"));
  connect(edit, &QMenu::aboutToShow, this, &CMainFrame::UpdateEditCommands);

  QMenu* tool = menuBar()->addMenu(QStringLiteral("&Tool"));
  tool->addAction(MakeAction(kBlock, "&Block\tCtrl+B",
                             "Block/Unblock sceptical packets\nBlock/Unblock Packets"));
  tool->addAction(
      MakeAction(kRecord, "&Record\tCtrl+R",
                 "Record/Stop recording concerned packets\nRecord/Stop recording Packets"));
  tool->addSeparator();
  tool->addAction(
      MakeAction(kClearList, "&Clear List\tCtrl+C", "Clear the current list\nClear List"));
  tool->addAction(
      MakeAction(kStopListing, "&Stop Listing\tCtrl+S", "List/Stop listing\nList/Stop Listing"));
  tool->addAction(MakeAction(kExport, "&Export the current list\tCtrl+E",
                             "Export the current list\nExport the current List"));
  tool->addSeparator();
  tool->addAction(MakeAction(kRules, "R&ules...\tCtrl+U", "Set rules\nSet Rules"));
  tool->addAction(MakeAction(kOptions, "O&ptions...\tCtrl+P", "Change options\nOptions"));
  tool->addSeparator();
  tool->addAction(MakeAction(kShowDetails, "Show &details\tCtrl+D", "Show details\nShow details"));
  tool->addAction(MakeAction(kWhois, "&Whois\tCtrl+W", "Whois\nWhois"));
  connect(tool, &QMenu::aboutToShow, this, &CMainFrame::RefreshToolbar);

  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  help->addAction(MakeAction(kWizard, "&Wizard\tCtrl+W", "Show wizard\nShow Wizard"));
  help->addAction(MakeAction(kHelpFile, "Help &File\tCtrl+F", "Show help file\nShow Help File"));
  help->addSeparator();
  help->addAction(MakeAction(kAbout, "&About Tarnwatch...\tCtrl+A", "Tarnwatch 1.0\nAbout"));

  // Only in the notification-area menu.
  MakeAction(kRestore, "R&estore Tarnwatch Control Center\tCtrl+E",
             "Restore Tarnwatch Control Center\nRestore");

  // Every action looked up here was made above, so Action does not return null in these
  // connections.
  connect(Action(kShutdown), &QAction::triggered, this, &CMainFrame::Shutdown);
  connect(Action(kCopy), &QAction::triggered, this, [this] { detailPane_->copy(); });
  connect(Action(kSelectAll), &QAction::triggered, this, [this] { detailPane_->selectAll(); });
  connect(Action(kBlock), &QAction::triggered, this, [this] { Run(&FrameCommands::Block); });
  connect(Action(kRecord), &QAction::triggered, this, [this] { Run(&FrameCommands::Record); });
  connect(Action(kClearList), &QAction::triggered, this,
          [this] { Run(&FrameCommands::ClearList); });
  connect(Action(kStopListing), &QAction::triggered, this,
          [this] { Run(&FrameCommands::StopListing); });
  connect(Action(kExport), &QAction::triggered, this, &CMainFrame::ExportList);
  connect(Action(kRules), &QAction::triggered, this, [this] { Run(&FrameCommands::Rules); });
  connect(Action(kOptions), &QAction::triggered, this, [this] { Run(&FrameCommands::Options); });
  connect(Action(kShowDetails), &QAction::triggered, this,
          [this] { Run(&FrameCommands::ShowDetails); });
  connect(Action(kWhois), &QAction::triggered, this, [this] { OnWhois(kWhois); });
  connect(Action(kWizard), &QAction::triggered, this, [this] { Run(&FrameCommands::Wizard); });
  connect(Action(kHelpFile), &QAction::triggered, this,
          [this] { ShowHelpTopic(QStringLiteral("Welcome.htm")); });
  connect(Action(kAbout), &QAction::triggered, this, [this] {
    // The about box is modal, lives on the stack, and is destroyed when exec returns.
    CAboutDialog about(this);
    about.exec();
  });
  connect(Action(kRestore), &QAction::triggered, this, &CMainFrame::Restore);
}

void CMainFrame::BuildToolBar() {
  toolBar_ = addToolBar(QStringLiteral("Toolbar"));
  toolBar_->setObjectName("toolBar");
  toolBar_->setMovable(false);
  toolBar_->setFloatable(false);
  toolBar_->setIconSize(QSize(48, 48));
  toolBar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  toolBar_->setContextMenuPolicy(Qt::PreventContextMenu);
  for (std::size_t i = 0; i < kToolbarButtons.size(); ++i) {
    // BuildMenus has made an action for every toolbar command, so command is never null here.
    QAction* command = Action(kToolbarButtons[i].command);
    // The toolbar's own action carries the picture, so the menus stay without pictures.
    auto* button = new QAction(command->toolTip(), this);
    button->setToolTip(command->toolTip());
    button->setStatusTip(command->statusTip());
    button->setObjectName(QStringLiteral("button%1").arg(i));
    // A toolbar button triggers the matching menu action, so both run the same handler.
    connect(button, &QAction::triggered, command, &QAction::trigger);
    toolBar_->addAction(button);
    toolbarActions_[i] = button;
    // -1 matches no image, so the first RefreshToolbar always sets an icon.
    toolbarImages_[i] = -1;
  }
  // The expanding spacer pushes the logo and the 8-pixel margin to the right end of the toolbar.
  auto* spacer = new QWidget(toolBar_);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolBar_->addWidget(spacer);
  // The logo is the same picture in all four states: it reacts to nothing but keeps the
  // mode bar's button look.
  auto* logo = new CHoverBitmapButton(toolBar_);
  logo->setObjectName("logo");
  const QPixmap face = Pictures::Render(":/logo.svg", 48, 48, devicePixelRatioF());
  logo->SetBitmaps(face, face, face, face);
  logo->setToolTip(QString::fromLatin1(kTitle));
  logo->setFocusPolicy(Qt::NoFocus);
  toolBar_->addWidget(logo);
  auto* margin = new QWidget(toolBar_);
  margin->setFixedWidth(8);
  toolBar_->addWidget(margin);
}

void CMainFrame::BuildClient() {
  auto* client = new QWidget(this);
  auto* layout = new QHBoxLayout(client);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  modeBar_ = new CModeBar(client);
  connect(modeBar_, &CModeBar::modeChosen, this, &CMainFrame::OnModeChosen);
  layout->addWidget(modeBar_);

  splitter_ = new QSplitter(Qt::Vertical, client);
  splitter_->setObjectName("splitter");
  // Dragging the splitter handle cannot collapse either pane to nothing.
  splitter_->setChildrenCollapsible(false);
  list_ = new ListModel(this);
  listView_ = new CMainListView(list_, splitter_);
  listView_->setObjectName("list");
  detailPane_ = new QPlainTextEdit(splitter_);
  detailPane_->setObjectName("detailPane");
  detailPane_->setReadOnly(true);
  detailPane_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  detailPane_->setUndoRedoEnabled(false);
  splitter_->addWidget(listView_);
  splitter_->addWidget(detailPane_);
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({kInitialListHeight, kInitialListHeight});
  layout->addWidget(splitter_, 1);
  setCentralWidget(client);

  connect(listView_, &CMainListView::lineClicked, this, &CMainFrame::OnLineClicked);
  connect(listView_, &CMainListView::lineDoubleClicked, this,
          [this] { Run(&FrameCommands::ShowDetails); });
  connect(listView_, &CMainListView::contextMenuWanted, this, &CMainFrame::OnContextMenu);
}

void CMainFrame::BuildTray() {
  tray_ = std::make_unique<CTrayIcon2>(Action(kBlock), Action(kRecord), Action(kRestore),
                                       Action(kShutdown));
  // The tray menu refreshes the toolbar before it opens, so the Block and Record texts it shares
  // with the menus are up to date.
  connect(tray_.get(), &CTrayIcon2::menuAboutToShow, this, &CMainFrame::RefreshToolbar);
  (void)tray_->Show(Pictures::AppIcon());
}

bool CMainFrame::TrayAvailable() {
  // When a probe has been set, it decides instead of the desktop.
  if (trayProbe_) return trayProbe_();
  // An icon shown earlier counts only while the desktop still has its notification area.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  // If the icon is hidden, showing it again is tried, and the result of that attempt decides.
  return tray_->Icon()->isVisible() || tray_->Show(Pictures::AppIcon());
}

FrameFlags CMainFrame::Flags() const {
  // With no commands object, every flag reads as its default.
  return commands_ ? commands_->Flags() : FrameFlags{};
}

void CMainFrame::RefreshToolbar() {
  const FrameFlags flags = Flags();
  for (std::size_t i = 0; i < kToolbarButtons.size(); ++i) {
    const ToolbarButton& button = kToolbarButtons[i];
    bool on = false;
    if (button.command == kBlock) on = flags.blockingOn;
    if (button.command == kRecord) on = flags.recordingOn;
    if (button.command == kStopListing) on = flags.listingStopped;
    // Example: Block shows image 1 while blocking is on and image 0 while it is off. Show details
    // has imageOn -1, so it always shows image 10.
    const int image = on && button.imageOn >= 0 ? button.imageOn : button.image;
    // An icon is replaced only when its number changes, so repeated refreshes do not reload
    // unchanged pictures.
    if (toolbarImages_[i] != image) {
      toolbarActions_[i]->setIcon(Pictures::ToolbarImage(image));
      toolbarImages_[i] = image;
    }
  }
  // The menu texts follow the same flags, so each item names what choosing it would do.
  Action(kBlock)->setText(flags.blockingOn ? QStringLiteral("Un&block\tCtrl+B")
                                           : QStringLiteral("&Block\tCtrl+B"));
  Action(kRecord)->setText(flags.recordingOn ? QStringLiteral("Stop &Recording\tCtrl+R")
                                             : QStringLiteral("&Record\tCtrl+R"));
  Action(kStopListing)
      ->setText(flags.listingStopped ? QStringLiteral("Li&st\tCtrl+S")
                                     : QStringLiteral("&Stop Listing\tCtrl+S"));
}

int CMainFrame::ToolbarImageNumber(int position) const {
  // Out-of-range positions give -1, the same value a button holds before its first refresh.
  if (position < 0 || position >= kToolbarButtonCount) return -1;
  return toolbarImages_[static_cast<std::size_t>(position)];
}

void CMainFrame::RefreshModeBar() {
  // Without commands, the mode bar shows Session mode.
  modeBar_->Refresh(commands_ ? commands_->Mode() : DisplayMode::Session);
}

void CMainFrame::UpdateEditCommands() {
  // Copy needs the detail pane to be active and to have a selection, while Select All only needs
  // the active pane. The stored flag is read, not the current focus, because focus changes to the
  // open menu are ignored.
  Action(kCopy)->setEnabled(paneActive_ && detailPane_->textCursor().hasSelection());
  Action(kSelectAll)->setEnabled(paneActive_);
}

void CMainFrame::SetDetailText(const std::string& text) {
  // Each byte becomes one Latin-1 character. The explicit length keeps any embedded null bytes.
  QString shown = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
  // CR LF pairs become single newlines before the text is shown.
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  detailPane_->setPlainText(shown);
}

// Commands are passed as member-function pointers, so one helper handles the no-engine message and
// the refresh after every command.
void CMainFrame::Run(void (FrameCommands::*command)()) {
  if (!commands_) {
    statusBar()->showMessage(QString::fromLatin1(kNoEngineText), 5000);
    return;
  }
  (commands_->*command)();
  RefreshToolbar();
  RefreshModeBar();
}

void CMainFrame::ExportList() {
  if (!commands_) {
    statusBar()->showMessage(QString::fromLatin1(kNoEngineText), 5000);
    return;
  }
  // The commands object calls this to get a path. A cancelled dialog, or one with no file
  // selected, returns nullopt.
  commands_->ExportList([this]() -> std::optional<std::string> {
    QFileDialog dialog(this, QStringLiteral("Save As"), QString(),
                       QStringLiteral("Text Files (*.txt);;All Files (*)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
      return std::nullopt;
    }
    return dialog.selectedFiles().front().toStdString();
  });
  RefreshToolbar();
}

void CMainFrame::OnLineClicked() {
  if (!commands_) return;
  // The first selected line, which need not be the clicked one after a Ctrl+click.
  const std::vector<int> selected = list_->SelectedRows();
  if (selected.empty()) return;
  // If the commands cannot explain the row, the pane keeps its earlier text.
  if (auto explanation = commands_->ExplainRow(selected.front())) SetDetailText(*explanation);
}

std::unique_ptr<QMenu> CMainFrame::BuildListMenu() {
  // No menu is built without commands or in the error-message mode.
  if (!commands_ || commands_->Mode() == DisplayMode::ErrorMessage) return nullptr;
  const std::vector<int> selected = list_->SelectedRows();
  // The protocol is remembered, so with nothing selected the menu still uses the last wording, and
  // its items are then disabled.
  if (!selected.empty()) lastMenuProtocol_ = list_->Text(selected.front(), kProtocolColumn);
  const auto texts = commands_->ListMenuTexts(lastMenuProtocol_);
  // The commands may give no texts for this protocol, in which case no menu is shown.
  if (!texts) return nullptr;

  auto menu = std::make_unique<QMenu>(QStringLiteral("List Popup Menu"));
  auto add = [&](int command, const QString& text) {
    QAction* item = menu->addAction(text);
    item->setData(command);
    // With no line selected, the items are still shown but disabled.
    item->setEnabled(!selected.empty());
  };
  add(kQuickFirewall, QString::fromLatin1(texts->firewall.c_str()));
  add(kQuickRecording, QString::fromLatin1(texts->recording.c_str()));
  menu->addSeparator()->setEnabled(!selected.empty());
  add(kListShowDetails, QStringLiteral("Show details(&S)"));
  add(kLookUpRemote, QStringLiteral("Look up the remote IP address(&L)"));
  return menu;
}

void CMainFrame::OnContextMenu(const QPoint& globalPos, int row) {
  // The right-clicked line is explained as a left click would explain it, before the menu
  // acts on it (and on the other selected lines, when it is one of them).
  if (row >= 0 && commands_) {
    if (auto explanation = commands_->ExplainRow(row)) SetDetailText(*explanation);
  }
  const std::unique_ptr<QMenu> menu = BuildListMenu();
  if (!menu) return;
  // exec blocks until the menu closes, and the selection or the commands may change meanwhile, so
  // both are checked again afterwards.
  QAction* chosen = menu->exec(globalPos);
  if (!chosen || list_->SelectedRows().empty() || !commands_) return;
  switch (chosen->data().toInt()) {
    case kQuickFirewall:
      Run(&FrameCommands::AddFirewallQuickRule);
      break;
    case kQuickRecording:
      Run(&FrameCommands::AddRecordingQuickRule);
      break;
    case kListShowDetails:
      Run(&FrameCommands::ShowDetails);
      break;
    case kLookUpRemote:
      OnWhois(kLookUpRemote);
      break;
    default:
      break;
  }
}

void CMainFrame::OnWhois(int command) {
  // A helper that cannot be started is not reported: nothing starts and the command ends.
  // The list is read and the helpers are started within this one call on the UI thread, so
  // no line changes meanwhile.
  const WhoisLauncher launcher(FindWhoisHelper(paths_.programFolder));
  // The Whois menu command starts the helper with no address. The list's look-up item passes the
  // remote addresses taken from the list for the current mode.
  if (command == kWhois) {
    (void)launcher.StartWithoutAddress();
  } else if (commands_) {
    (void)launcher.LookUp(RemoteAddressesToLookUp(*list_, commands_->Mode()));
  }
}

void CMainFrame::OnModeChosen(DisplayMode mode) {
  if (!commands_) {
    statusBar()->showMessage(QString::fromLatin1(kNoEngineText), 5000);
    return;
  }
  commands_->SwitchMode(mode);
  RefreshModeBar();
}

void CMainFrame::ShowHelpTopic(const QString& page) {
  // The window is made on first use, with no parent. SetOwner lends it to modal dialogs and takes
  // it back when they finish.
  if (!helpWindow_) helpWindow_ = new CHelpWindow(paths_.resourceFolder / "help");
  // Asked for from a modal dialog, the help is that dialog's window, or it could not be used.
  helpWindow_->SetOwner(QApplication::activeModalWidget());
  helpWindow_->ShowTopic(page);
}

void CMainFrame::Restore() {
  // showNormal restores a minimised window, and show also brings back a window that was hidden to
  // the tray.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void CMainFrame::Shutdown() {
  // The flag lets closeEvent tell this real quit apart from an ordinary close of the window.
  reallyClose_ = true;
  close();
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  // An ordinary close hides the window to the tray when a tray is available. Without one, the
  // window stays open, since hiding it would leave nothing to restore it from, and the status bar
  // shows why.
  if (!reallyClose_) {
    event->ignore();
    if (TrayAvailable()) {
      hide();
    } else {
      statusBar()->showMessage(QString::fromLatin1(kNoTrayText));
    }
    return;
  }
  // The commands are shut down first, then the tray icon and help window go, and shutDown is
  // emitted last, after the close has been accepted.
  if (commands_) commands_->Shutdown();
  tray_->Icon()->hide();
  if (helpWindow_) helpWindow_->close();
  event->accept();
  emit shutDown();
}

void CMainFrame::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // FirstShow runs only on the first show. If no commands are set by then, it is skipped for good.
  if (firstShow_) {
    firstShow_ = false;
    if (commands_) {
      commands_->FirstShow();
      RefreshToolbar();
    }
  }
}

void CMainFrame::dragEnterEvent(QDragEnterEvent* event) {
  // A drag without a capture file is not accepted, so it gets no drop cursor.
  if (HasCaptureFile(event->mimeData())) event->acceptProposedAction();
}

void CMainFrame::dropEvent(QDropEvent* event) {
  // A dropped capture file is taken like one named on the command line: nothing is loaded.
  if (HasCaptureFile(event->mimeData())) event->acceptProposedAction();
}

}  // namespace tw
