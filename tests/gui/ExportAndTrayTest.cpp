#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <cstdio>
#include <functional>

#include "core/SettingsStore.h"
#include "gui/CMainFrame.h"
#include "gui/CModeBar.h"
#include "gui/CTrayIcon2.h"
#include "gui/EngineCommands.h"
#include "gui/ListModel.h"
#include "gui/QtSettingsStore.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// The list as the export must write it: a heading, then row position and columns 1 to 7 of
// each line in the export's fixed-width fields, each line ended by CR LF.
QByteArray ExpectedExport(DisplayMode mode, const Rows& rows) {
  const bool session = mode == DisplayMode::Session;
  QByteArray text =
      session ? "No.  Occurrence time  Outgoing(bytes)  Incoming(bytes)  Local IP address       "
                "Remote IP address      Protocol  Information\r\n"
              : "No.  Time      Direction  Action taken  Source IP address      Destination IP "
                "address  Protocol  Length\r\n";
  const char* format = session ? "%-3d  %-15s  %-15s  %-15s  %-21s  %-21s  %-8s  %-s\r\n"
                               : "%-3d  %-8s  %-9s  %-12s  %-21s  %-22s  %-8s  %-s\r\n";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& c = rows[r];
    char line[512];
    std::snprintf(line, sizeof line, format, static_cast<int>(r + 1), c[1].c_str(), c[2].c_str(),
                  c[3].c_str(), c[4].c_str(), c[5].c_str(), c[6].c_str(), c[7].c_str());
    text += line;
  }
  return text;
}

}  // namespace

// Export and the notification-area icon on the real window over the real engine, fed by the
// demo capture.
class ExportAndTrayTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> folder_;
  QDir dir_;
  std::shared_ptr<test::RecordingNotifier> notifier_;
  std::unique_ptr<CMainFrame> frame_;
  std::unique_ptr<EngineCommands> commands_;

  void Open(bool loop, std::optional<bool> trayAvailable) {
    notifier_ = std::make_shared<test::RecordingNotifier>();
    frame_ = std::make_unique<CMainFrame>(ResourcePaths{});
    if (trayAvailable) frame_->SetTrayAvailable(*trayAvailable);
    auto settings = std::make_shared<QtSettingsStore>(dir_.filePath(QStringLiteral("t.conf")));
    // The start-up wizard would hold the test in its modal loop.
    settings->WriteProfileInt(kShowWizard.section, kShowWizard.name, 0);
    CaptureSource source;
    source.replay = qEnvironmentVariable("TW_SOURCE_DIR").toStdString() + "/assets/demo.pcap";
    source.speed = ReplaySpeed::Max;
    source.loop = loop;
    commands_ = std::make_unique<EngineCommands>(*frame_, notifier_, settings,
                                                 dir_.path().toStdString(), source);
    frame_->SetCommands(commands_.get());
    QVERIFY(commands_->Start());
    frame_->show();
  }

  Rows ListRows() {
    Rows rows;
    ListModel& list = frame_->List();
    for (int r = 0; r < list.RowCount(); ++r) {
      rows.emplace_back();
      for (int c = 0; c < 8; ++c) rows.back().push_back(list.Text(r, c));
    }
    return rows;
  }

  // Runs the Export command and answers its Save As dialog with `answer` once it is open.
  void Export(const std::function<void(QFileDialog&)>& answer) {
    bool answered = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog || !dialog->isVisible() || answered) return;
      answered = true;
      answer(*dialog);
    });
    poll.start(5);
    frame_->Action(CMainFrame::kExport)->trigger();  // returns once the dialog has closed
    QVERIFY(answered);
  }

 private slots:
  void initTestCase() {
    // The dialog this program draws itself, as on a desktop without a file dialog service.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
  }

  void init() {
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(folder_->isValid());
    dir_.setPath(folder_->path());
    qputenv("TARNWATCH_HOME", dir_.path().toUtf8());
  }

  void cleanup() {
    commands_.reset();
    frame_.reset();
  }

  // The file holds the list as it was while the dialog was open, with traffic still coming.
  void ExportWritesTheListShownInTheExportFormat() {
    const struct {
      DisplayMode mode;
      const char* typed;  // the name typed into the dialog
      const char* written;
    } cases[] = {
        {DisplayMode::Session, "sessions", "sessions.txt"},
        {DisplayMode::Packet, "packets.log", "packets.log"},
    };
    for (const auto& c : cases) {
      Open(/*loop=*/true, std::nullopt);
      if (c.mode != DisplayMode::Session) frame_->ModeBar()->Button(c.mode)->click();
      QTRY_VERIFY_WITH_TIMEOUT(frame_->List().RowCount() >= 3, 20000);

      Rows shown;
      bool pausedMeanwhile = false;
      bool saveDialog = false;
      bool listMoved = false;
      bool trafficCame = false;
      Export([&](QFileDialog& dialog) {
        saveDialog = dialog.acceptMode() == QFileDialog::AcceptSave &&
                     dialog.defaultSuffix() == "txt" &&
                     dialog.nameFilters().contains("Text Files (*.txt)") &&
                     !dialog.testOption(QFileDialog::DontConfirmOverwrite);
        pausedMeanwhile = commands_->Flags().listingStopped;
        // The replay goes on meanwhile; the list must not change under the export.
        const Rows before = ListRows();
        const std::uint64_t sent = commands_->Engine().Counts().displayHandedOver;
        trafficCame = QTest::qWaitFor(
            [&] { return commands_->Engine().Counts().displayHandedOver != sent; }, 20000);
        shown = ListRows();
        listMoved = shown != before;
        // The user goes to the folder, types a name and presses Enter.
        dialog.setDirectory(dir_.path());
        auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!name) {
          dialog.reject();
          return;
        }
        name->clear();
        QTest::keyClicks(name, QString::fromLatin1(c.typed));
        QTest::keyClick(name, Qt::Key_Return);
      });
      QVERIFY(saveDialog);
      QVERIFY(trafficCame);
      QVERIFY(!listMoved);
      QVERIFY(pausedMeanwhile);
      QVERIFY(!commands_->Flags().listingStopped);
      QVERIFY(!shown.empty());

      QFile file(dir_.filePath(QString::fromLatin1(c.written)));
      QVERIFY2(file.open(QIODevice::ReadOnly), c.written);
      QCOMPARE(file.readAll(), ExpectedExport(c.mode, shown));
      QVERIFY(notifier_->Messages().empty());
      cleanup();
    }
  }

  void ACancelledExportWritesNothingAndLeavesListingAsItWas() {
    Open(/*loop=*/false, std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(frame_->List().RowCount() > 0, 20000);
    for (const bool stoppedBefore : {false, true}) {
      if (commands_->Flags().listingStopped != stoppedBefore)
        frame_->Action(CMainFrame::kStopListing)->trigger();
      bool pausedMeanwhile = false;
      Export([&](QFileDialog& dialog) {
        pausedMeanwhile = commands_->Flags().listingStopped;
        // A name typed, then Cancel.
        dialog.setDirectory(dir_.path());
        if (auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
          QTest::keyClicks(name, QStringLiteral("cancelled"));
        dialog.reject();
      });
      QVERIFY(pausedMeanwhile);
      QCOMPARE(commands_->Flags().listingStopped, stoppedBefore);
    }
    QCOMPARE(dir_.entryList({"cancelled*"}, QDir::Files), QStringList{});
  }

  void TheTrayIconRestoresTheWindowAndItsShutdownEndsTheProgram() {
    Open(/*loop=*/true, /*trayAvailable=*/true);
    QTRY_VERIFY_WITH_TIMEOUT(frame_->List().RowCount() > 0, 20000);
    CTrayIcon2* tray = frame_->TrayIcon();
    const QList<QAction*> items = tray->Menu()->actions();
    QCOMPARE(items.size(), 5);
    const QStringList texts = {"&Block\tCtrl+B", "&Record\tCtrl+R", "",
                               "R&estore Tarnwatch Control Center\tCtrl+E",
                               "&Shutdown Tarnwatch\tCtrl+S"};
    for (int i = 0; i < 5; ++i) QCOMPARE(items[i]->text(), texts[i]);
    QVERIFY(items[2]->isSeparator());
    QCOMPARE(tray->Menu()->defaultAction(), items[3]);  // drawn bold
    QCOMPARE(tray->Icon()->contextMenu(), tray->Menu());

    // Closing hides the window; capture goes on. Left and double clicks on the icon restore
    // it; the right button (the menu's) and the middle button do not.
    const struct {
      QSystemTrayIcon::ActivationReason reason;
      bool restores;
    } clicks[] = {
        {QSystemTrayIcon::Context, false},
        {QSystemTrayIcon::MiddleClick, false},
        {QSystemTrayIcon::Trigger, true},
        {QSystemTrayIcon::DoubleClick, true},
    };
    for (const auto& click : clicks) {
      QVERIFY(!frame_->close());
      QVERIFY(frame_->isHidden());
      QVERIFY(commands_->Engine().CaptureRunning());
      emit tray->Icon()->activated(click.reason);
      QCOMPARE(frame_->isVisible(), click.restores);
    }
    frame_->hide();
    items[3]->trigger();  // the menu's Restore
    QVERIFY(frame_->isVisible());

    // The menu's Shutdown ends the program: the engine has stopped when the window says so.
    bool stoppedFirst = false;
    connect(frame_.get(), &CMainFrame::shutDown, this,
            [&] { stoppedFirst = !commands_->Engine().CaptureRunning(); });
    QSignalSpy ended(frame_.get(), &CMainFrame::shutDown);
    items[4]->trigger();
    QCOMPARE(ended.count(), 1);
    QVERIFY(stoppedFirst);
    QVERIFY(!frame_->isVisible());
    QVERIFY(!tray->Icon()->isVisible());
  }

  // The offscreen desktop has no notification area, as some desktops have none.
  void WithoutANotificationAreaClosingKeepsTheWindowOpenAndSaysSo() {
    Open(/*loop=*/true, std::nullopt);
    QVERIFY(!frame_->TrayAvailable());
    QTRY_VERIFY_WITH_TIMEOUT(frame_->List().RowCount() > 0, 20000);
    QVERIFY(!frame_->close());
    QVERIFY(frame_->isVisible());
    QCOMPARE(frame_->statusBar()->currentMessage(), QString(CMainFrame::kNoTrayText));
    QVERIFY(commands_->Engine().CaptureRunning());
    QSignalSpy ended(frame_.get(), &CMainFrame::shutDown);
    frame_->Action(CMainFrame::kShutdown)->trigger();
    QCOMPARE(ended.count(), 1);
    QVERIFY(!commands_->Engine().CaptureRunning());
  }

  // The desktop is asked at each close: a notification area that appears after the start is
  // used, and one that went away is not relied on (the window would be lost).
  void TheNotificationAreaIsAskedForAtEachClose() {
    const struct {
      bool first;
      bool later;
    } cases[] = {{false, true}, {true, false}, {false, false}, {true, true}};
    for (const auto& c : cases) {
      Open(/*loop=*/false, std::nullopt);
      bool present = c.first;
      frame_->SetTrayProbe([&present] { return present; });
      for (const bool now : {c.first, c.later}) {
        present = now;
        frame_->show();
        QVERIFY(!frame_->close());
        QCOMPARE(frame_->isVisible(), !now);
        QCOMPARE(frame_->statusBar()->currentMessage() == QString(CMainFrame::kNoTrayText), !now);
        frame_->statusBar()->clearMessage();
      }
      frame_->Action(CMainFrame::kShutdown)->trigger();
      frame_->SetTrayProbe({});
      cleanup();
    }
  }
};

}  // namespace tw

QTEST_MAIN(tw::ExportAndTrayTest)
#include "ExportAndTrayTest.moc"
