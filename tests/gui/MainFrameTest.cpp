/*
 * Tests the main window against FakeCommands, which records each command the window sends instead
 * of touching a capture engine. Each slot gets a fresh frame from init, wired to a freshly reset
 * FakeCommands, and cleanup destroys the frame again, so no window state carries from one slot to
 * the next. The slots drive the window as a user would: menus, toolbar buttons, the tray menu, the
 * mode bar, clicks in the list, dialogs and drops. They then read back the recorded calls, the
 * flags the fake toggles, and what the window shows. Flags, mode, explanation and menu texts can
 * be set directly on commands_ to act out what the engine would report.
 */
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QSplitter>
#include <QStatusBar>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

#include "gui/CAboutDialog.h"
#include "gui/CHelpWindow.h"
#include "gui/CMainFrame.h"
#include "gui/CMainListView.h"
#include "gui/CModeBar.h"
#include "gui/CTrayIcon2.h"
#include "gui/ListModel.h"
#include "gui/Pictures.h"
#include "gui/ShutDownOnQuit.h"

namespace tw {

// Stands in for the engine side: records each command and toggles the flags as the capture
// commands do.
class FakeCommands final : public FrameCommands {
 public:
  // Toggles blockingOn so that the window, which reads Flags() afterwards, shows the on picture
  // after one click and the off picture after the next, as the toolbar test expects.
  void Block() override {
    Note("Block");
    flags.blockingOn = !flags.blockingOn;
  }
  // Toggles recordingOn; toolbar button 1 shows image 3 while it is true.
  void Record() override {
    Note("Record");
    flags.recordingOn = !flags.recordingOn;
  }
  void ClearList() override { Note("ClearList"); }
  // Toggles listingStopped; toolbar button 5 shows image 6 and the menu reads "Li&st" while it is
  // true.
  void StopListing() override {
    Note("StopListing");
    flags.listingStopped = !flags.listingStopped;
  }
  // The file-name callback is never invoked, so no dialog opens and no file is written; only the
  // call is noted.
  void ExportList(const std::function<std::optional<std::string>()>&) override {
    Note("ExportList");
  }
  void Rules() override { Note("Rules"); }
  void Options() override { Note("Options"); }
  void ShowDetails() override { Note("ShowDetails"); }
  void AddFirewallQuickRule() override { Note("AddFirewallQuickRule"); }
  void AddRecordingQuickRule() override { Note("AddRecordingQuickRule"); }
  void Wizard() override { Note("Wizard"); }
  void SwitchMode(DisplayMode m) override {
    Note("SwitchMode " + std::to_string(int(m)));
    mode = m;
  }
  // Answers with whatever a test put in explanation; while it is unset the answer is nullopt.
  std::optional<std::string> ExplainRow(int row) override {
    Note("Explain " + std::to_string(row));
    return explanation;
  }
  // Returning nullopt here (menuTexts reset) makes BuildListMenu return no menu at all.
  std::optional<QuickRuleMenuTexts> ListMenuTexts(std::string_view protocol) override {
    Note("ListMenuTexts " + std::string(protocol));
    return menuTexts;
  }
  void FirstShow() override { Note("FirstShow"); }
  void Shutdown() override { Note("Shutdown"); }
  // Returns a copy, so a test can change flags directly to act out a change made by the engine
  // itself and then ask the window to refresh.
  FrameFlags Flags() const override { return flags; }
  DisplayMode Mode() const override { return mode; }

  // Appends in call order; tests compare either the whole vector or only its last entry.
  void Note(std::string call) { calls.push_back(std::move(call)); }

  std::vector<std::string> calls;
  FrameFlags flags;
  // Starts at Session to match the mode bar's initial button; setting ErrorMessage makes
  // BuildListMenu refuse to build a menu.
  DisplayMode mode = DisplayMode::Session;
  std::optional<std::string> explanation;
  std::optional<QuickRuleMenuTexts> menuTexts;
};

namespace {

// Both resource paths come from TW_SOURCE_DIR; the help test needs them to find its page. An unset
// variable yields two empty paths.
ResourcePaths SourcePaths() {
  const QByteArray source = qgetenv("TW_SOURCE_DIR");
  return ResourcePaths{std::filesystem::path(source.toStdString()),
                       std::filesystem::path(source.toStdString())};
}

// One expected menu entry; a command of 0 marks a separator, for which only isSeparator is
// checked.
struct MenuRow {
  const char* text;  // empty: a separator
  int command;
  const char* statusTip;
  const char* toolTip;
};

}  // namespace

class MainFrameTest : public QObject {
  Q_OBJECT

 private:
  // Rebuilt by init and reset by cleanup, so the frame, which holds a pointer to commands_, never
  // outlives the slot that made it.
  std::unique_ptr<CMainFrame> frame_;
  FakeCommands commands_;

 private slots:
  // commands_ is reset before the frame is built, so the new frame is wired to an empty call list
  // and default flags.
  void init() {
    commands_ = FakeCommands{};
    frame_ = std::make_unique<CMainFrame>(SourcePaths());
    frame_->SetCommands(&commands_);
    frame_->SetTrayAvailable(true);
  }
  void cleanup() { frame_.reset(); }

  // Checks the title, the order of the popups and, for each item, its text, command id, prompts
  // and shortcut.
  void TheMenusHoldEveryItemWithItsTextAndPrompts() {
    QCOMPARE(frame_->windowTitle(), QString("Calderwick Tarnwatch 2.0"));
    const std::vector<std::pair<const char*, std::vector<MenuRow>>> expected = {
        {"File", {{"&Shutdown Tarnwatch\tCtrl+S", 32804, "Quit this application", "Exit"}}},
        {"&Edit",
         {{"&Copy\tCtrl+C", 57634, "Copy the selection and put it on the Clipboard", "Copy"},
          {"Select &All\tCtrl+A", 57642, "Select the entire text", "Select All"}}},
        {"&Tool",
         {{"&Block\tCtrl+B", 32778, "Block/Unblock sceptical packets", "Block/Unblock Packets"},
          {"&Record\tCtrl+R", 32784, "Record/Stop recording concerned packets",
           "Record/Stop recording Packets"},
          {"", 0, "", ""},
          {"&Clear List\tCtrl+C", 32787, "Clear the current list", "Clear List"},
          {"&Stop Listing\tCtrl+S", 32788, "List/Stop listing", "List/Stop Listing"},
          {"&Export the current list\tCtrl+E", 32806, "Export the current list",
           "Export the current List"},
          {"", 0, "", ""},
          {"R&ules...\tCtrl+U", 32794, "Set rules", "Set Rules"},
          {"O&ptions...\tCtrl+P", 32792, "Change options", "Options"},
          {"", 0, "", ""},
          {"Show &details\tCtrl+D", 32807, "Show details", "Show details"},
          {"&Whois\tCtrl+W", 32801, "Whois", "Whois"}}},
        {"&Help",
         {{"&Wizard\tCtrl+W", 32805, "Show wizard", "Show Wizard"},
          {"Help &File\tCtrl+F", 32789, "Show help file", "Show Help File"},
          {"", 0, "", ""},
          {"&About Tarnwatch...\tCtrl+A", 57664, "Tarnwatch 1.0", "About"}}},
    };
    // The menu bar's actions are the popups themselves; each popup's items come from its menu().
    const QList<QAction*> popups = frame_->menuBar()->actions();
    QCOMPARE(popups.size(), qsizetype(expected.size()));
    for (std::size_t p = 0; p < expected.size(); ++p) {
      QAction* popup = popups[qsizetype(p)];
      QCOMPARE(popup->text(), QString(expected[p].first));
      const QList<QAction*> items = popup->menu()->actions();
      const auto& rows = expected[p].second;
      QCOMPARE(items.size(), qsizetype(rows.size()));
      for (std::size_t i = 0; i < rows.size(); ++i) {
        QAction* item = items[qsizetype(i)];
        const MenuRow& row = rows[i];
        // Separator rows carry no text or id, so only their kind is compared.
        if (row.command == 0) {
          QVERIFY2(item->isSeparator(), row.text);
          continue;
        }
        QCOMPARE(item->text(), QString(row.text));
        // The item's data carries the command id; the check at the end of this loop confirms that
        // Action() looks items up by that same id.
        QCOMPARE(item->data().toInt(), row.command);
        QCOMPARE(item->statusTip(), QString(row.statusTip));
        QCOMPARE(item->toolTip(), QString(row.toolTip));
        // The key names after the tab are text only; no shortcut is bound, and the next slot
        // relies on that.
        QVERIFY2(item->shortcut().isEmpty(), row.text);
        QCOMPARE(frame_->Action(row.command), item);
      }
    }
  }

  // The key names in the menu texts are hints only: pressing them runs nothing.
  void TheKeyNamesInTheMenuTextsAreNotBound() {
    frame_->show();
    QVERIFY(QTest::qWaitForWindowActive(frame_.get()));
    // Showing the window calls FirstShow, so the list is emptied before the keys are pressed.
    commands_.calls.clear();
    for (auto key : {Qt::Key_B, Qt::Key_R, Qt::Key_S, Qt::Key_U, Qt::Key_P, Qt::Key_W, Qt::Key_E,
                     Qt::Key_D, Qt::Key_F}) {
      QTest::keyClick(frame_->ListView(), key, Qt::ControlModifier);
    }
    // If any key were bound, Ctrl+B would record Block, and Ctrl+S could shut down and hide the
    // window; an empty list and a visible window show that none ran.
    QCOMPARE(commands_.calls, std::vector<std::string>{});
    QVERIFY(frame_->isVisible());
  }

  void TheStatusBarShowsTheIdleTextAndAnItemsPrompt() {
    frame_->show();
    QVERIFY(QTest::qWaitForWindowExposed(frame_.get()));
    QCOMPARE(frame_->IdleLabel()->text(),
             QString("Close any network communication programs such as MSN messenger, "
                     "BitTorrent and ICQ before detecting"));
    QVERIFY(frame_->IdleLabel()->isVisible());
    // Pointing at a menu item shows its prompt.
    QMenu* tool = frame_->menuBar()->actions()[2]->menu();
    // The third popup is the Tool menu in the expected layout above; it is opened at a fixed point
    // inside the window.
    tool->popup(frame_->mapToGlobal(QPoint(60, 40)));
    QVERIFY(QTest::qWaitForWindowExposed(tool));
    // Hovering over the Rules item puts its status tip in the status bar; QTRY_COMPARE waits
    // because hover events arrive later.
    QTest::mouseMove(tool, tool->actionGeometry(frame_->Action(CMainFrame::kRules)).center());
    QTRY_COMPARE(frame_->statusBar()->currentMessage(), QString("Set rules"));
    tool->close();
  }

  void ToolbarImagesAndMenuTextsFollowTheFlags() {
    // Image numbers of the eight toolbar buttons while every flag is off, indexed by button. For
    // example, button 2 should show image 10.
    const std::vector<int> off = {0, 2, 10, 4, 5, 7, 9, 8};
    for (int i = 0; i < CMainFrame::kToolbarButtonCount; ++i) {
      QCOMPARE(frame_->ToolbarImageNumber(i), off[std::size_t(i)]);
    }
    struct Case {
      int command;
      int button;
      int imageOn;
      const char* textOn;
      const char* textOff;
    };
    // Each case gives the command, its toolbar index, the image number when on, and the menu text
    // in each state.
    const Case cases[] = {
        {CMainFrame::kBlock, 0, 1, "Un&block\tCtrl+B", "&Block\tCtrl+B"},
        {CMainFrame::kRecord, 1, 3, "Stop &Recording\tCtrl+R", "&Record\tCtrl+R"},
        {CMainFrame::kStopListing, 5, 6, "Li&st\tCtrl+S", "&Stop Listing\tCtrl+S"},
    };
    for (const Case& c : cases) {
      // Through the toolbar button, as a user would.
      QToolButton* button = qobject_cast<QToolButton*>(
          frame_->ToolBar()->widgetForAction(frame_->ToolBar()->actions()[c.button]));
      QVERIFY(button);
      // Turns the flag on through the toolbar; the menu trigger below turns it off again, so every
      // case ends with all flags off and the next case starts from the off table.
      QTest::mouseClick(button, Qt::LeftButton);
      QCOMPARE(frame_->ToolbarImageNumber(c.button), c.imageOn);
      QCOMPARE(frame_->Action(c.command)->text(), QString(c.textOn));
      frame_->Action(c.command)->trigger();  // and through the menu
      QCOMPARE(frame_->ToolbarImageNumber(c.button), off[std::size_t(c.button)]);
      QCOMPARE(frame_->Action(c.command)->text(), QString(c.textOff));
    }
    // The engine changes a flag by itself (a recording that ended): a refresh shows it.
    commands_.flags.recordingOn = true;
    // The flag was set without any command, so only the explicit refresh makes the window read it
    // again; the image of button 1 should then be 3.
    frame_->RefreshToolbar();
    QCOMPARE(frame_->ToolbarImageNumber(1), 3);
    // The images differ: the "on" picture is not the "off" picture.
    QVERIFY(Pictures::ToolbarImage(0).pixmap(48).toImage() !=
            Pictures::ToolbarImage(1).pixmap(48).toImage());
  }

  // The first seven toolbar actions map onto these commands in this order; the eighth opens help
  // and sends no command.
  void EachToolbarButtonRunsItsCommand() {
    const std::vector<std::string> expected = {"Block",     "Record",      "ShowDetails", "Rules",
                                               "ClearList", "StopListing", "Wizard"};
    const QList<QAction*> buttons = frame_->ToolBar()->actions();
    // The frame is not shown in this slot, so no FirstShow is recorded and the exact comparison
    // holds.
    for (int i = 0; i < 7; ++i) buttons[i]->trigger();
    QCOMPARE(commands_.calls, expected);
    buttons[7]->trigger();  // Help file
    QVERIFY(frame_->HelpWindow());
    // Waits for the help page to load, which proves the help file was found under SourcePaths.
    QTRY_COMPARE(frame_->HelpWindow()->Browser()->documentTitle(), QString("Welcome to Tarnwatch"));
    QVERIFY(frame_->HelpWindow()->isVisible());
  }

  // Closing only hides the window; shutDown is emitted solely by the Shutdown action.
  void ClosingHidesAndOnlyShutdownEnds() {
    QSignalSpy ended(frame_.get(), &CMainFrame::shutDown);
    frame_->show();
    QVERIFY(QTest::qWaitForWindowExposed(frame_.get()));
    QVERIFY(!frame_->close());
    QVERIFY(frame_->isHidden());
    QCOMPARE(ended.count(), 0);

    frame_->Action(CMainFrame::kRestore)->trigger();
    QVERIFY(frame_->isVisible());
    frame_->showMinimized();
    // A left click on the tray icon restores a minimised window; QTRY_VERIFY waits for the window
    // state to change.
    frame_->TrayIcon()->OnTrayNotification(QSystemTrayIcon::Trigger);  // a left click
    QTRY_VERIFY(!frame_->isMinimized());

    // The Shutdown action emits shutDown once, hides the window and forwards Shutdown to the
    // commands.
    frame_->Action(CMainFrame::kShutdown)->trigger();
    QCOMPARE(ended.count(), 1);
    QVERIFY(!frame_->isVisible());
    QCOMPARE(commands_.calls.back(), std::string("Shutdown"));
  }

  // The session manager ends a log-out with the application's quit, which the window (it hides
  // instead of closing) would refuse: the quit runs Shutdown first, shown or hidden, once.
  void TheApplicationsQuitShutsDownFirst_data() {
    // Each row runs the quit test with the window either visible or hidden in the tray.
    QTest::addColumn<bool>("shown");
    QTest::newRow("shown") << true;
    QTest::newRow("hidden in the tray") << false;
  }
  void TheApplicationsQuitShutsDownFirst() {
    QFETCH(bool, shown);
    // Installed before the quit is queued. The frame's shutDown is also tied to quit, so the loop
    // can end with code 0 once Shutdown has run.
    ShutDownOnQuit(*QCoreApplication::instance(), *frame_);
    QObject::connect(frame_.get(), &CMainFrame::shutDown, qApp, &QCoreApplication::quit);
    QSignalSpy ended(frame_.get(), &CMainFrame::shutDown);
    if (shown) {
      frame_->show();
      QVERIFY(QTest::qWaitForWindowExposed(frame_.get()));
    }
    // Queued with a zero delay, so the quit is handled only after exec below has started the loop.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    // Should the quit be refused, the loop still ends, later and with another code.
    QTimer fallback;
    fallback.setSingleShot(true);
    QObject::connect(&fallback, &QTimer::timeout, qApp, [] { QCoreApplication::exit(7); });
    fallback.start(3000);
    // A 0 shows the loop ended through quit; the fallback timer would end it with 7 after three
    // seconds.
    QCOMPARE(QCoreApplication::exec(), 0);
    // Exactly one shutDown, whether the window started shown or hidden.
    QCOMPARE(ended.count(), 1);
    QCOMPARE(commands_.calls.back(), std::string("Shutdown"));
    QVERIFY(!frame_->isVisible());
  }

  void WithoutANotificationAreaClosingKeepsTheWindowAndSaysSo() {
    // With no tray to hide into, closing is refused outright and the status bar gives kNoTrayText.
    frame_->SetTrayAvailable(false);
    frame_->show();
    QVERIFY(QTest::qWaitForWindowExposed(frame_.get()));
    QVERIFY(!frame_->close());
    QVERIFY(frame_->isVisible());
    QCOMPARE(frame_->statusBar()->currentMessage(), QString(CMainFrame::kNoTrayText));
  }

  void TheTrayMenuHasItsItemsAndRestoreAsBoldDefault() {
    // Five entries, with Restore as the default action, which the tray menu shows in bold.
    QMenu* menu = frame_->TrayIcon()->Menu();
    const QList<QAction*> items = menu->actions();
    QCOMPARE(items.size(), 5);
    QCOMPARE(items[0]->text(), QString("&Block\tCtrl+B"));
    QCOMPARE(items[1]->text(), QString("&Record\tCtrl+R"));
    QVERIFY(items[2]->isSeparator());
    QCOMPARE(items[3]->text(), QString("R&estore Tarnwatch Control Center\tCtrl+E"));
    QCOMPARE(items[4]->text(), QString("&Shutdown Tarnwatch\tCtrl+S"));
    QCOMPARE(menu->defaultAction(), items[3]);

    // The tray texts are reread from Flags() on aboutToShow; emitting the signal directly avoids
    // opening a real popup.
    commands_.flags.blockingOn = true;  // the texts are set as the menu opens
    emit menu->aboutToShow();
    QCOMPARE(items[0]->text(), QString("Un&block\tCtrl+B"));

    // Only left and double clicks restore; the right button is the menu's.
    frame_->hide();
    // The context click belongs to the menu: it returns false and leaves the window hidden, while
    // a double click returns true and shows the window.
    QVERIFY(!frame_->TrayIcon()->OnTrayNotification(QSystemTrayIcon::Context));
    QVERIFY(frame_->isHidden());
    QVERIFY(frame_->TrayIcon()->OnTrayNotification(QSystemTrayIcon::DoubleClick));
    QVERIFY(frame_->isVisible());
  }

  // A second show after a hide must not apply the start settings again, so FirstShow is counted
  // only once.
  void TheFirstShowAppliesTheStartSettingsOnce() {
    frame_->show();
    QVERIFY(QTest::qWaitForWindowExposed(frame_.get()));
    frame_->hide();
    frame_->show();
    QCOMPARE(std::count(commands_.calls.begin(), commands_.calls.end(), "FirstShow"), 1);
  }

  void TheModeButtonsSwitchModes() {
    frame_->show();
    QVERIFY(QTest::qWaitForWindowExposed(frame_.get()));
    CModeBar* bar = frame_->ModeBar();
    QCOMPARE(bar->Current(), DisplayMode::Session);
    // Kept to show that the Session face changes once Session is no longer the current mode.
    const QImage sessionBefore = bar->Button(DisplayMode::Session)->Normal().toImage();
    QTest::mouseClick(bar->Button(DisplayMode::Packet), Qt::LeftButton);
    // SwitchMode notes the mode as an int: Packet is 1 here and ErrorMessage is 3.
    QCOMPARE(commands_.calls.back(), std::string("SwitchMode 1"));
    QCOMPARE(bar->Current(), DisplayMode::Packet);
    // The current mode's face differs from the face it has when not current.
    QVERIFY(bar->Button(DisplayMode::Session)->Normal().toImage() != sessionBefore);
    QTest::mouseClick(bar->Button(DisplayMode::ErrorMessage), Qt::LeftButton);
    QCOMPARE(commands_.calls.back(), std::string("SwitchMode 3"));
    for (DisplayMode mode :
         {DisplayMode::Session, DisplayMode::Packet, DisplayMode::ErrorMessage}) {
      QVERIFY(bar->Button(mode)->isVisible());
      // Each mode button's tooltip repeats its own text.
      QCOMPARE(bar->Button(mode)->toolTip(), bar->Button(mode)->text());
    }
  }

  void TheListIsAboveTheReadOnlyDetailPane() {
    frame_->show();
    QVERIFY(QTest::qWaitForWindowExposed(frame_.get()));
    QSplitter* splitter = frame_->Splitter();
    QCOMPARE(splitter->widget(0), frame_->ListView());
    QCOMPARE(splitter->widget(1), frame_->DetailPane());
    // The list's pane in the splitter starts 300 pixels tall.
    QCOMPARE(splitter->sizes().front(), 300);

    ListModel& list = frame_->List();
    list.SetColumns({{"Warning", 40}, {"Occurrence time", 60}, {"Information", 100}});
    list.InsertRow(0, {"", "14:03:22", "DNS query"}, 3);
    list.InsertRow(1, {"", "14:03:23", "DNS query"}, 3);
    // The explanation uses CRLF breaks but the pane is expected to hold only \n, so the \r must
    // not reach the pane.
    commands_.explanation = "Occurrence time: 14:03:22\r\nLocal: 192.168.001.002:1025";
    // A plain click on column 1 of row 0 selects that row and asks the engine to explain it.
    QTest::mouseClick(frame_->ListView()->viewport(), Qt::LeftButton, {},
                      frame_->ListView()->visualRect(list.index(0, 1)).center());
    QCOMPARE(frame_->DetailPane()->toPlainText(),
             QString("Occurrence time: 14:03:22\nLocal: 192.168.001.002:1025"));
    QCOMPARE(commands_.calls.back(), std::string("Explain 0"));
    // Ctrl+click adds a line; the first selected line is the one explained.
    QTest::mouseClick(frame_->ListView()->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      frame_->ListView()->visualRect(list.index(1, 1)).center());
    // Ctrl+click adds row 1 to the selection; the explanation still comes from row 0, the first
    // selected row.
    QCOMPARE(list.SelectedRows(), (std::vector<int>{0, 1}));
    QCOMPARE(commands_.calls.back(), std::string("Explain 0"));

    // Typing changes nothing; selecting and copying works through the Edit menu.
    QPlainTextEdit* pane = frame_->DetailPane();
    pane->setFocus();
    QTRY_VERIFY(pane->hasFocus());
    QTest::keyClicks(pane, "typed");
    QTest::keyClick(pane, Qt::Key_Backspace);
    // The pane is read-only, so neither the typed letters nor the backspace changed its text.
    QCOMPARE(pane->toPlainText(),
             QString("Occurrence time: 14:03:22\nLocal: 192.168.001.002:1025"));
    // Copy and Select All are enabled only by this explicit update, which reads the focus and the
    // pane's selection.
    frame_->UpdateEditCommands();
    QVERIFY(frame_->Action(CMainFrame::kSelectAll)->isEnabled());
    QVERIFY(!frame_->Action(CMainFrame::kCopy)->isEnabled());  // nothing selected yet
    frame_->Action(CMainFrame::kSelectAll)->trigger();
    frame_->UpdateEditCommands();
    QVERIFY(frame_->Action(CMainFrame::kCopy)->isEnabled());
    frame_->Action(CMainFrame::kCopy)->trigger();
    QCOMPARE(QApplication::clipboard()->text(),
             QString("Occurrence time: 14:03:22\nLocal: 192.168.001.002:1025"));

    // With the list active the Edit commands are unavailable.
    frame_->ListView()->setFocus();
    // Focus moves to the list; after the update both Edit commands must be disabled.
    QTRY_VERIFY(frame_->ListView()->hasFocus());
    frame_->UpdateEditCommands();
    QVERIFY(!frame_->Action(CMainFrame::kCopy)->isEnabled());
    QVERIFY(!frame_->Action(CMainFrame::kSelectAll)->isEnabled());
  }

  // A real right press on the window: the view's own press handling, then the context menu.
  void ARightClickSelectsAndExplainsTheLineBeforeTheMenuOpens() {
    frame_->show();
    QVERIFY(QTest::qWaitForWindowExposed(frame_.get()));
    ListModel& list = frame_->List();
    // Seven columns, though each row fills only the first two.
    list.SetColumns({{"0", 30}, {"1", 60}, {"2", 30}, {"3", 30}, {"4", 60}, {"5", 60}, {"6", 40}});
    for (int row = 0; row < 3; ++row) list.InsertRow(row, {"", "14:03:2" + std::to_string(row)}, 3);
    commands_.menuTexts = QuickRuleMenuTexts{"firewall", "recording"};
    CMainListView* view = frame_->ListView();

    const struct {
      std::vector<int> selectedBefore;
      // A row of -1 means a click in the empty space below the last line.
      int row;  // -1: the empty space below the lines
      std::vector<int> selectedAfter;
    } cases[] = {
        {{}, 1, {1}},
        {{2}, 0, {0}},
        {{0, 2}, 2, {0, 2}},  // one of the selected lines: the menu acts on them all
        {{1}, -1, {}},
    };
    for (const auto& c : cases) {
      // Each case starts again from its own selection, the text "before" in the pane, a fresh
      // explanation and an empty call list.
      list.SelectionModel()->clearSelection();
      for (int row : c.selectedBefore)
        list.SelectionModel()->select(list.index(row, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
      frame_->SetDetailText("before");
      commands_.explanation = "line " + std::to_string(c.row);
      commands_.calls.clear();
      QPoint at = view->visualRect(list.index(c.row < 0 ? 2 : c.row, 1)).center();
      // For the empty-space case the point moves three row heights below row 2; the check below
      // keeps it inside the viewport, so the press still lands on the view.
      if (c.row < 0) at.ry() += 3 * view->visualRect(list.index(2, 1)).height();
      QVERIFY(at.y() < view->viewport()->height());

      // What the user sees while the menu is open.
      bool seen = false;
      std::vector<int> selected;
      QString pane;
      bool enabled = false;
      QTimer poll;
      // Fires while the menu is open, captures what the user would see once (seen guards against a
      // second capture), then closes the menu so the press can finish.
      connect(&poll, &QTimer::timeout, this, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || seen) return;
        seen = true;
        selected = list.SelectedRows();
        pane = frame_->DetailPane()->toPlainText();
        // The first menu item is enabled only when the press leaves at least one line selected.
        enabled = menu->actions().front()->isEnabled();
        menu->close();
      });
      poll.start(5);
      const QPoint inWindow = view->viewport()->mapTo(frame_.get(), at);
      // The press goes through the window handle, so it passes through the view's own press
      // handling before the context menu opens.
      QTest::mousePress(frame_->windowHandle(), Qt::RightButton, {}, inWindow);
      QTRY_VERIFY(seen);
      QTest::mouseRelease(frame_->windowHandle(), Qt::RightButton, {}, inWindow);

      QCOMPARE(selected, c.selectedAfter);
      QCOMPARE(list.SelectedRows(), c.selectedAfter);  // the release changes nothing
      QCOMPARE(enabled, !c.selectedAfter.empty());
      // The line under the pointer is explained, even where another selected line comes
      // first; empty space explains nothing.
      std::vector<std::string> explained;
      // Keeps only the Explain calls, since other calls such as ListMenuTexts are also recorded.
      std::copy_if(commands_.calls.begin(), commands_.calls.end(), std::back_inserter(explained),
                   [](const std::string& call) { return call.starts_with("Explain"); });
      QCOMPARE(explained, c.row >= 0 ? std::vector<std::string>{"Explain " + std::to_string(c.row)}
                                     : std::vector<std::string>{});
      QCOMPARE(pane, c.row >= 0 ? QString::fromStdString(*commands_.explanation) : "before");
    }
  }

  // BuildListMenu is called directly; the protocol passed to the engine comes from column 6 of the
  // selected row, here "ARP".
  void TheListMenuIsWordedByTheEngineAndGreyWithoutASelection() {
    ListModel& list = frame_->List();
    list.SetColumns({{"0", 10}, {"1", 10}, {"2", 10}, {"3", 10}, {"4", 10}, {"5", 10}, {"6", 10}});
    list.InsertRow(0, {"", "", "", "", "", "", "ARP"}, 3);
    commands_.menuTexts = QuickRuleMenuTexts{"Add ARP protocol to the black list(&B)",
                                             "Add ARP protocol to the recording list(&R)"};
    list.SelectionModel()->select(list.index(0, 0),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
    auto menu = frame_->BuildListMenu();
    QVERIFY(menu);
    QCOMPARE(commands_.calls.back(), std::string("ListMenuTexts ARP"));
    const QList<QAction*> items = menu->actions();
    // Two engine-worded entries, a separator, then two fixed entries.
    QCOMPARE(items.size(), 5);
    QCOMPARE(items[0]->text(), QString("Add ARP protocol to the black list(&B)"));
    QCOMPARE(items[1]->text(), QString("Add ARP protocol to the recording list(&R)"));
    QVERIFY(items[2]->isSeparator());
    QCOMPARE(items[3]->text(), QString("Show details(&S)"));
    QCOMPARE(items[4]->text(), QString("Look up the remote IP address(&L)"));
    for (QAction* item : items) QVERIFY(item->isEnabled());

    // Without a selection: the protocol of the previous right click, every item grey.
    list.SelectionModel()->clearSelection();
    // With nothing selected the protocol of the last right click is reused and every item is
    // disabled.
    menu = frame_->BuildListMenu();
    QCOMPARE(commands_.calls.back(), std::string("ListMenuTexts ARP"));
    for (QAction* item : menu->actions()) QVERIFY(!item->isEnabled());

    // Either missing texts or the error-log mode makes BuildListMenu return null.
    commands_.menuTexts.reset();  // a rule set whose mode cannot be read: no menu
    QVERIFY(!frame_->BuildListMenu());
    commands_.menuTexts = QuickRuleMenuTexts{"a", "b"};
    commands_.mode = DisplayMode::ErrorMessage;  // no menu in the error log
    QVERIFY(!frame_->BuildListMenu());
  }

  void TheAboutBoxNamesTheProgramAndItsHomePage() {
    QString title;
    QStringList texts;
    // The About box is modal and trigger() blocks until it closes, so a timer must find the
    // dialog, read it and accept it.
    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, [&, poll] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!dialog || !dialog->isVisible()) return;
      poll->stop();
      title = dialog->windowTitle();
      for (QLabel* label : dialog->findChildren<QLabel*>()) texts << label->text();
      dialog->accept();
    });
    poll->start(5);
    // Returns only after the poll has accepted the dialog; then the timer is deleted.
    frame_->Action(CMainFrame::kAbout)->trigger();  // returns once the box is closed
    delete poll;
    QCOMPARE(title, QString("About Tarnwatch"));
    QVERIFY2(texts.contains("Calderwick home page:"), qPrintable(texts.join('|')));
    QVERIFY2(texts.join('|').contains(CAboutDialog::kHomePage), qPrintable(texts.join('|')));
  }

  // A capture file dropped on the window is taken (and, as on the command line, not loaded);
  // other files are refused.
  void ACaptureFileMayBeDroppedOnTheWindow() {
    // Only the .cap file is accepted. The event is set to ignored first, so any acceptance comes
    // from the frame.
    for (const char* file : {"/tmp/Monday.cap", "/tmp/notes.txt"}) {
      QMimeData data;
      data.setUrls({QUrl::fromLocalFile(file)});
      QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
      enter.ignore();
      QApplication::sendEvent(frame_.get(), &enter);
      QCOMPARE(enter.isAccepted(), QString(file).endsWith(".cap"));
    }
    // Accepting a dropped file sends no command.
    QVERIFY(commands_.calls.empty());
  }

  void WithoutAnEngineTheCommandsSaySoAndChangeNothing() {
    // A frame given no commands shows kNoEngineText when Block is triggered and keeps the off
    // image and the Session mode.
    CMainFrame bare(SourcePaths());
    bare.Action(CMainFrame::kBlock)->trigger();
    QCOMPARE(bare.statusBar()->currentMessage(), QString(CMainFrame::kNoEngineText));
    QCOMPARE(bare.ToolbarImageNumber(0), 0);
    QCOMPARE(bare.ModeBar()->Current(), DisplayMode::Session);
  }
};

}  // namespace tw

// QTEST_MAIN creates the QApplication that the widget slots need and that the quit test runs.
QTEST_MAIN(tw::MainFrameTest)
#include "MainFrameTest.moc"
