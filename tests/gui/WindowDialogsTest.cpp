#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QMenu>
#include <QRadioButton>
#include <QScreen>
#include <QSplitter>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QtTest>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/SettingsStore.h"
#include "display/SessionTable.h"
#include "gui/CDetailViewerDialog.h"
#include "gui/CHelpWindow.h"
#include "gui/CMainFrame.h"
#include "gui/CMainListView.h"
#include "gui/CModeBar.h"
#include "gui/CRulesDialog.h"
#include "gui/CSheetOpt.h"
#include "gui/CWizardDialog.h"
#include "gui/EngineCommands.h"
#include "gui/ListModel.h"
#include "gui/QtSettingsStore.h"
#include "platform/ReplayDevice.h"
#include "rules/RuleTableImage.h"
#include "support/EngineProbe.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

// A replayed capture whose blocking is accepted, as the kernel's would be: the tables it is
// given are kept for the test to read.
class BlockingReplay final : public CaptureDevice {
 public:
  explicit BlockingReplay(std::shared_ptr<ReplayDevice> replay) : replay_(std::move(replay)) {}

  bool Open() override { return replay_->Open(); }
  void Close() override { replay_->Close(); }
  bool SetBlockingTable(std::span<const std::byte> image) override {
    std::lock_guard lock(mutex_);
    if (image.size() != sizeof(RuleTableImage)) return false;
    RuleTableImage table;
    std::memcpy(&table, image.data(), sizeof table);
    tables_.push_back(table);
    return true;
  }
  bool StopBlocking() override {
    std::lock_guard lock(mutex_);
    ++stops_;
    return true;
  }
  // While held, the file starts only at Release(): a test can set the window up first.
  bool StartCapture() override { return held_ || replay_->StartCapture(); }
  void Hold() { held_ = true; }
  bool Release() {
    held_ = false;
    return replay_->StartCapture();
  }
  bool StopCapture() override { return replay_->StopCapture(); }
  QueueResult QueueRead(ReadRequest& request) override { return replay_->QueueRead(request); }
  bool GetReadResult(ReadRequest& request, std::uint32_t& bytes) override {
    return replay_->GetReadResult(request, bytes);
  }
  void CancelAll() override { replay_->CancelAll(); }
  bool PacedToRingRoom() const override { return replay_->PacedToRingRoom(); }
  bool HasHeadroom() override { return replay_->HasHeadroom(); }

  std::vector<RuleTableImage> Tables() {
    std::lock_guard lock(mutex_);
    return tables_;
  }
  int Stops() {
    std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  std::shared_ptr<ReplayDevice> replay_;
  std::mutex mutex_;
  std::vector<RuleTableImage> tables_;
  int stops_ = 0;
  std::atomic<bool> held_{false};
};

// Watches for a top-level widget of class T (a modal dialog or a popup menu, whose exec() holds
// the test meanwhile). Once `act` returns true for it, the widget is closed; after 20 s it is
// closed anyway and the watch counts as failed.
class WidgetWatch : public QObject {
 public:
  using Act = std::function<bool(QWidget*)>;
  WidgetWatch(const char* className, Act act) : className_(className), act_(std::move(act)) {
    deadline_ = QDeadlineTimer(20000);
    connect(&timer_, &QTimer::timeout, this, &WidgetWatch::Look);
    timer_.start(10);
  }
  [[nodiscard]] bool Done() const { return done_; }
  [[nodiscard]] bool Seen() const { return seen_; }

 private:
  void Look() {
    QWidget* found = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible() && w->inherits(className_)) found = w;
    }
    if (!found) return;
    seen_ = true;
    const bool finished = act_(found);
    if (!finished && !deadline_.hasExpired()) return;
    done_ = finished;
    timer_.stop();
    if (auto* dialog = qobject_cast<QDialog*>(found)) {
      dialog->reject();
    } else {
      found->close();
    }
  }

  const char* className_;
  Act act_;
  QTimer timer_;
  QDeadlineTimer deadline_;
  bool seen_ = false;
  bool done_ = false;
};

std::vector<std::string> FileLines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// "010.000.000.005:  80" as the list shows a remote end, to "10.0.0.5".
std::string DottedAddress(const std::string& listed) {
  int a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(listed.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return {};
  std::ostringstream out;
  out << a << '.' << b << '.' << c << '.' << d;
  return out.str();
}

constexpr int kProtocolColumn = 6;
constexpr int kRemoteColumn = 5;

}  // namespace

// The window's dialogs, the list's context menu and the quick rules over the real engine,
// fed by the demo capture.
class WindowDialogsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::shared_ptr<test::RecordingNotifier> notifier_;
  std::shared_ptr<QtSettingsStore> settings_;
  std::unique_ptr<CMainFrame> frame_;
  std::unique_ptr<EngineCommands> commands_;
  std::shared_ptr<ReplayDevice> replay_;
  std::shared_ptr<BlockingReplay> device_;

  [[nodiscard]] std::filesystem::path Data() const { return dir_.path().toStdString(); }

  void Open(bool loop, bool showWizard = false, bool held = false) {
    notifier_ = std::make_shared<test::RecordingNotifier>();
    frame_ = std::make_unique<CMainFrame>(ResourcePaths{});
    frame_->SetTrayAvailable(true);
    settings_ = std::make_shared<QtSettingsStore>(dir_.filePath(QStringLiteral("t.conf")));
    settings_->WriteProfileInt(kShowWizard.section, kShowWizard.name, showWizard ? 1 : 0);
    replay_ = std::make_shared<ReplayDevice>(
        ReplayOptions{qEnvironmentVariable("TW_SOURCE_DIR").toStdString() + "/assets/demo.pcap",
                      {},
                      ReplaySpeed::Max,
                      loop});
    device_ = std::make_shared<BlockingReplay>(replay_);
    if (held) device_->Hold();
    commands_ = std::make_unique<EngineCommands>(*frame_, notifier_, settings_, Data(), device_);
    replay_->SetConsumersIdle(commands_->Engine().ConsumersIdle());
    frame_->SetCommands(commands_.get());
    QVERIFY(commands_->Start());
    frame_->show();
  }

  // The whole demo listed, sessions no longer changing.
  void OpenListed() {
    Open(false);
    QTRY_VERIFY_WITH_TIMEOUT(replay_->Finished().IsSet(), 20000);
    const auto idle = commands_->Engine().ConsumersIdle();
    QTRY_VERIFY_WITH_TIMEOUT(idle(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(RowOfProtocol("TCP") >= 0 && RowOfProtocol("ARP") >= 0, 20000);
  }

  int RowOfProtocol(const char* protocol) {
    ListModel& list = frame_->List();
    for (int row = 0; row < list.RowCount(); ++row) {
      if (list.Text(row, kProtocolColumn) == protocol) return row;
    }
    return -1;
  }

  void Select(int row) {
    ListModel& list = frame_->List();
    list.SelectionModel()->select(list.index(row, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }

  // Right-clicks `row` (-1: the empty space below the lines) and gives the menu to `act`
  // while it is open. False when no menu opened.
  bool RightClick(int row, const std::function<void(QMenu*)>& act) {
    CMainListView* view = frame_->ListView();
    QPoint at;
    if (row >= 0) {
      at = view->visualRect(frame_->List().index(row, 1)).center();
    } else {
      const QRect last = view->visualRect(frame_->List().index(frame_->List().RowCount() - 1, 1));
      at = QPoint(last.center().x(), last.bottom() + 20);
      if (at.y() >= view->viewport()->height()) return false;
    }
    WidgetWatch watch("QMenu", [&](QWidget* w) {
      act(static_cast<QMenu*>(w));
      return true;
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &event);
    return watch.Done();
  }

  static QStringList Texts(QMenu* menu) {
    QStringList texts;
    for (QAction* a : menu->actions()) {
      if (!a->isSeparator()) texts << a->text();
    }
    return texts;
  }

  // Chooses the menu item of `command` as the keyboard would.
  static void Choose(QMenu* menu, int command) {
    for (QAction* a : menu->actions()) {
      if (a->data().toInt() == command) {
        menu->setActiveAction(a);
        QTest::keyClick(menu, Qt::Key_Return);
        return;
      }
    }
    QFAIL("no such item");
  }

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    qputenv("TARNWATCH_HOME", dir_.path().toUtf8());
    for (const char* name : {"Block.rul", "Record.rul", "Display.rul"})
      std::filesystem::remove(Data() / name);
  }

  void cleanup() {
    commands_.reset();
    frame_.reset();
    device_.reset();
    replay_.reset();
  }

  void ContextMenuTextsFollowTheRuleModes() {
    OpenListed();
    const int tcp = RowOfProtocol("TCP");
    const int arp = RowOfProtocol("ARP");
    QVERIFY(tcp >= 0);
    QVERIFY(arp >= 0);
    const struct {
      const char* block;   // nullptr: no file
      const char* record;  // nullptr: no file
      bool arpLine;
      const char* firewallText;
      const char* recordingText;
    } cases[] = {
        {nullptr, nullptr, false, "Add the remote IP address to the black list(&B)",
         "Add the remote IP address to the recording list(&R)"},
        {"EXCLUDED\r\nProtocol==ARP\r\n", "EXCLUDED\r\n", false,
         "Add the remote IP address to the white list(&B)",
         "Remove the remote IP address from the recording list(&R)"},
        {"INCLUDED\r\nProtocol==TCP\r\n", "EXCLUDED\r\nProtocol==UDP\r\n", true,
         "Add ARP protocol to the black list(&B)",
         "Remove ARP protocol from the recording list(&R)"},
        {"EXCLUDED\r\n", "INCLUDED\r\n", true, "Add ARP protocol to the white list(&B)",
         "Add ARP protocol to the recording list(&R)"},
    };
    for (const auto& c : cases) {
      for (const auto& [name, text] : {std::pair{"Block.rul", c.block}, {"Record.rul", c.record}}) {
        if (text) {
          WriteFile(Data() / name, text);
        } else {
          std::filesystem::remove(Data() / name);
        }
      }
      QStringList texts;
      bool enabled = false;
      QVERIFY(RightClick(c.arpLine ? arp : tcp, [&](QMenu* menu) {
        texts = Texts(menu);
        enabled = menu->actions().front()->isEnabled();
      }));
      QCOMPARE(texts, (QStringList{c.firewallText, c.recordingText, "Show details(&S)",
                                   "Look up the remote IP address(&L)"}));
      QVERIFY(enabled);
      QCOMPARE(frame_->List().SelectedRows(), std::vector<int>{c.arpLine ? arp : tcp});
    }
    QVERIFY(notifier_->Messages().empty());

    // Empty space below the lines: the menu opens with every item greyed, and the line text
    // of the last right click decides the wording.
    frame_->resize(1080, 2400);
    frame_->Splitter()->setSizes({2000, 100});
    QTRY_VERIFY(frame_->ListView()->viewport()->height() > 1500);
    bool anyEnabled = true;
    QStringList texts;
    QVERIFY(RightClick(-1, [&](QMenu* menu) {
      texts = Texts(menu);
      anyEnabled = false;
      for (QAction* a : menu->actions()) anyEnabled = anyEnabled || a->isEnabled();
    }));
    QVERIFY(!anyEnabled);
    QCOMPARE(texts.front(), QString("Add ARP protocol to the white list(&B)"));
    QVERIFY(frame_->List().SelectedRows().empty());

    // While blocking is on, the menu follows the set in use, not the file.
    WriteFile(Data() / "Block.rul", "INCLUDED\r\nProtocol==UDP\r\n");
    frame_->Action(CMainFrame::kBlock)->trigger();
    QVERIFY(commands_->Flags().blockingOn);
    WriteFile(Data() / "Block.rul", "EXCLUDED\r\n");
    QVERIFY(RightClick(tcp, [&](QMenu* menu) { texts = Texts(menu); }));
    QCOMPARE(texts.front(), QString("Add the remote IP address to the black list(&B)"));

    // A recording file that does not load: its error, then no menu.
    WriteFile(Data() / "Record.rul", "INCLUDED\r\nProtocol==NOTHING\r\n");
    QVERIFY(!RightClick(tcp, [](QMenu*) {}));
    const std::vector<std::string> said = notifier_->Texts();
    QVERIFY(!said.empty());
    QCOMPARE(said.back(), std::string("Can not get the recording rule!"));
  }

  void QuickRulesWriteTheRuleAndSwitchOn() {
    OpenListed();
    const int tcp = RowOfProtocol("TCP");
    const int arp = RowOfProtocol("ARP");
    QVERIFY(tcp >= 0 && arp >= 0);
    const std::string address = DottedAddress(frame_->List().Text(tcp, kRemoteColumn));
    QVERIFY(!address.empty());
    const std::string addressRule = "Protocol==IP and Address==" + address;

    // Firewall, no file: the file is started in INCLUDED mode and blocking goes on with it.
    QVERIFY(RightClick(tcp, [](QMenu* m) { Choose(m, CMainFrame::kQuickFirewall); }));
    QCOMPARE(FileLines(Data() / "Block.rul"), (std::vector<std::string>{"INCLUDED", addressRule}));
    QVERIFY(commands_->Flags().blockingOn);
    QCOMPARE(device_->Tables().size(), std::size_t{1});
    QCOMPARE(device_->Tables().back().count, 1u);
    QVERIFY(device_->Tables().back().mode != 0);
    QCOMPARE(frame_->ToolbarImageNumber(0), 1);

    // The same line again is covered: nothing written, blocking not switched off and on.
    QVERIFY(RightClick(tcp, [](QMenu* m) { Choose(m, CMainFrame::kQuickFirewall); }));
    QCOMPARE(FileLines(Data() / "Block.rul").size(), std::size_t{2});
    QCOMPARE(device_->Tables().size(), std::size_t{1});
    QCOMPARE(device_->Stops(), 0);

    // An ARP line while blocking is on: appended, and the table sent again after a stop.
    QVERIFY(RightClick(arp, [](QMenu* m) { Choose(m, CMainFrame::kQuickFirewall); }));
    QCOMPARE(FileLines(Data() / "Block.rul"),
             (std::vector<std::string>{"INCLUDED", addressRule, "Protocol==ARP"}));
    QCOMPARE(device_->Stops(), 1);
    QCOMPARE(device_->Tables().size(), std::size_t{2});
    QCOMPARE(device_->Tables().back().count, 2u);
    QVERIFY(commands_->Flags().blockingOn);

    // Recording: a list of "ANY" is replaced by its mode line and the rule; recording starts.
    WriteFile(Data() / "Record.rul", "EXCLUDED\r\nNONE");
    QVERIFY(RightClick(tcp, [](QMenu* m) { Choose(m, CMainFrame::kQuickRecording); }));
    QCOMPARE(FileLines(Data() / "Record.rul"), (std::vector<std::string>{"EXCLUDED", addressRule}));
    QVERIFY(commands_->Flags().recordingOn);
    QVERIFY(std::filesystem::exists(commands_->Engine().RecordingPath()));
    QCOMPARE(frame_->ToolbarImageNumber(1), 3);
    QVERIFY(notifier_->Messages().empty());
    QCOMPARE(EngineProbe::Busy(commands_->Engine()).load(), std::uint32_t{0});
  }

  void CommandsOpenTheirDialogs() {
    OpenListed();
    const struct {
      int command;
      const char* dialog;
      bool needsLine;
    } cases[] = {
        {CMainFrame::kRules, "tw::CRulesDialog", false},
        {CMainFrame::kOptions, "tw::CSheetOpt", false},
        {CMainFrame::kWizard, "tw::CWizardDialog", false},
        {CMainFrame::kShowDetails, "tw::CDetailViewerDialog", true},
    };
    for (const auto& c : cases) {
      Select(0);
      WidgetWatch watch(c.dialog, [](QWidget* w) { return w->isModal(); });
      frame_->Action(c.command)->trigger();
      QVERIFY2(watch.Done(), c.dialog);
    }
    for (const auto& m : notifier_->Messages()) {
      // The wizard's pictures are not part of a test build; nothing else may complain.
      QVERIFY2(m.text.find("wizard picture") != std::string::npos, m.text.c_str());
    }

    // Show details without a selection.
    frame_->List().SelectionModel()->clearSelection();
    const std::size_t before = notifier_->Messages().size();
    frame_->Action(CMainFrame::kShowDetails)->trigger();
    QCOMPARE(notifier_->Messages().size(), before + 1);
    const Message said = notifier_->Messages().back();
    QCOMPARE(said.text, std::string("You have to select one item first!"));
    QCOMPARE(said.caption, std::string("Information"));
    QCOMPARE(said.icon, MessageIcon::Information);
  }

  // Help asked for from a modal dialog can be used while the dialog stays open and modal, and
  // does not cover the dialog where the screen has room beside it.
  void HelpFromAModalDialogCanBeUsedWhileItIsOpen() {
    OpenListed();
    const struct {
      int command;
      const char* dialog;
      int help;
      const char* editorFrom;  // opens the rule editor from the dialog and asks help there
    } cases[] = {
        {CMainFrame::kRules, "tw::CRulesDialog", 1010, nullptr},
        {CMainFrame::kOptions, "tw::CSheetOpt", 9, nullptr},
        {CMainFrame::kShowDetails, "tw::CDetailViewerDialog", 1010, nullptr},
        {CMainFrame::kRules, "tw::CRulesDialog", 1010, "c1003"},
    };
    for (const auto& c : cases) {
      Select(0);
      QString failure = QStringLiteral("not seen");
      // Asks help from `dialog`, then uses the help window through the window system, which
      // drops input to a window a modal dialog blocks.
      auto useHelp = [&](QWidget* dialog) {
        failure.clear();
        if (!dialog->isModal() || QApplication::activeModalWidget() != dialog) {
          failure = QStringLiteral("not the modal dialog");
          return;
        }
        auto* button = dialog->findChild<QAbstractButton*>(QStringLiteral("c%1").arg(c.help));
        button->click();
        CHelpWindow* help = frame_->HelpWindow();
        if (help == nullptr || !help->isVisible()) {
          failure = QStringLiteral("no help window");
          return;
        }
        QToolBar* bar = help->findChild<QToolBar*>();
        QWidget* contents = nullptr;
        for (QAction* a : bar->actions())
          if (a->text() == QStringLiteral("Contents")) contents = bar->widgetForAction(a);
        const QPoint at = contents->mapTo(help, contents->rect().center());
        QTest::mouseClick(help->windowHandle(), Qt::LeftButton, {}, at);
        if (!help->Browser()->toPlainText().contains(QStringLiteral("Welcome.htm")))
          failure = QStringLiteral("the help window took no click");
        // Where a side of the screen has room for it, the help lies beside the dialog.
        const QRect room = dialog->screen()->availableGeometry();
        const QRect area = dialog->frameGeometry();
        if (std::max(room.right() - area.right(), area.left() - room.left()) >= 320 &&
            help->frameGeometry().intersects(area))
          failure = QStringLiteral("the help window covers the dialog");
        if (!dialog->isModal() || QApplication::activeModalWidget() != dialog)
          failure = QStringLiteral("the dialog stopped being modal");
      };
      WidgetWatch watch(c.dialog, [&](QWidget* w) {
        if (c.editorFrom == nullptr) {
          useHelp(w);
          return true;
        }
        static bool inside = false;  // the editor's event loop runs this watch too
        if (inside) return false;
        inside = true;
        WidgetWatch editor("tw::CRuleEditorDialog", [&](QWidget* e) {
          useHelp(e);
          return true;
        });
        w->findChild<QAbstractButton*>(QLatin1String(c.editorFrom))->click();
        inside = false;
        if (!editor.Done()) failure = QStringLiteral("no editor");
        return true;
      });
      frame_->Action(c.command)->trigger();
      QVERIFY2(watch.Done(), c.dialog);
      QVERIFY2(failure.isEmpty(), qPrintable(QLatin1String(c.dialog) + QLatin1Char(' ') + failure));
      // Once the dialogs have ended, the help stays open as a window of its own.
      QVERIFY(frame_->HelpWindow() != nullptr);
      QVERIFY(frame_->HelpWindow()->isVisible());
      frame_->HelpWindow()->close();
    }
  }

  void DoubleClickShowsThePacket() {
    Open(false, false, true);  // the file would be done before the switch
    frame_->ModeBar()->Button(DisplayMode::Packet)->click();
    QVERIFY(device_->Release());
    QTRY_VERIFY_WITH_TIMEOUT(replay_->Finished().IsSet(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(frame_->List().RowCount() > 0, 20000);
    QString shown;
    WidgetWatch viewer("tw::CDetailViewerDialog", [&](QWidget* w) {
      shown = static_cast<CDetailViewerDialog*>(w)->TextBox()->toPlainText();
      return true;
    });
    CMainListView* view = frame_->ListView();
    const QPoint at = view->visualRect(frame_->List().index(0, 1)).center();
    // As a mouse delivers it: a click, then the second press as a double click.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
    QVERIFY(viewer.Done());
    QVERIFY(shown.contains(QStringLiteral(" packet")));
  }

  void WizardOpensAtStartupWhenTheSettingSaysSo() {
    WidgetWatch watch("tw::CWizardDialog", [](QWidget* w) { return w->isModal(); });
    Open(false, true);
    QTRY_VERIFY_WITH_TIMEOUT(watch.Done(), 20000);
  }

  void RulesDialogApplySendsTheTableWhileBlocking() {
    OpenListed();
    WriteFile(Data() / "Block.rul", "INCLUDED\r\nProtocol==UDP\r\n");
    frame_->Action(CMainFrame::kBlock)->trigger();
    QVERIFY(commands_->Flags().blockingOn);
    QCOMPARE(device_->Tables().size(), std::size_t{1});
    WidgetWatch watch("tw::CRulesDialog", [](QWidget* w) {
      w->findChild<QRadioButton*>(QStringLiteral("c1001"))->click();
      w->findChild<QAbstractButton*>(QStringLiteral("c1008"))->click();
      return true;
    });
    frame_->Action(CMainFrame::kRules)->trigger();
    QVERIFY(watch.Done());
    QCOMPARE(FileLines(Data() / "Block.rul").front(), std::string("EXCLUDED"));
    QCOMPARE(device_->Tables().size(), std::size_t{2});
    QCOMPARE(device_->Tables().back().mode, std::uint8_t{0});
    QCOMPARE(device_->Tables().back().count, 1u);
  }

  void OptionsTakeEffect() {
    Open(true);
    frame_->ModeBar()->Button(DisplayMode::Packet)->click();
    QTRY_VERIFY_WITH_TIMEOUT(frame_->List().RowCount() > 5, 20000);
    WidgetWatch watch("tw::CSheetOpt", [](QWidget* w) {
      auto* sheet = static_cast<CSheetOpt*>(w);
      sheet->Tabs()->setCurrentIndex(2);
      sheet->findChild<QLineEdit*>(QStringLiteral("c1077"))->setText(QStringLiteral("3"));
      sheet->findChild<QAbstractButton*>(QStringLiteral("c1"))->click();
      return true;
    });
    frame_->Action(CMainFrame::kOptions)->trigger();
    QVERIFY(watch.Done());
    QCOMPARE(Read(*settings_, kMaxListedPackets), 3u);
    // The list, started again, grows to the new maximum and no further.
    frame_->Action(CMainFrame::kClearList)->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(frame_->List().RowCount(), 3, 20000);
    const std::uint64_t from = commands_->Engine().Counts().displayHandedOver;
    QTRY_VERIFY_WITH_TIMEOUT(commands_->Engine().Counts().displayHandedOver - from > 50, 20000);
    QCoreApplication::processEvents();
    QCOMPARE(frame_->List().RowCount(), 3);
  }

  void DetailViewerReceivesUpdatesWhileOpen() {
    Open(true);  // the same conversations again and again
    QTRY_VERIFY_WITH_TIMEOUT(frame_->List().RowCount() > 0, 20000);
    Select(0);
    int changes = 0;
    QString outgoing;
    QMetaObject::Connection counting;
    WidgetWatch watch("tw::CDetailViewerDialog", [&](QWidget* w) {
      auto* viewer = static_cast<CDetailViewerDialog*>(w);
      if (!counting) {
        counting = connect(viewer->TextBox()->document(), &QTextDocument::contentsChanged,
                           [&changes] { ++changes; });
      }
      outgoing = viewer->findChild<QLineEdit*>(QStringLiteral("c1071"))->text();
      return changes >= 3;
    });
    frame_->Action(CMainFrame::kShowDetails)->trigger();
    disconnect(counting);
    QVERIFY(watch.Done());
    QVERIFY(!outgoing.isEmpty());
    // Closed: nothing is watched any more and the updates stop.
    SessionTable& table = EngineProbe::Sessions(commands_->Engine());
    std::lock_guard lock(table.SessionLock());
    for (SessionRecord* s = table.Head(); s; s = s->next) QCOMPARE(s->watched, 0u);
  }
};

}  // namespace tw

QTEST_MAIN(tw::WindowDialogsTest)
#include "WindowDialogsTest.moc"
