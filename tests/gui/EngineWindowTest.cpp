#include <QApplication>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QtTest>

#include "core/SettingsStore.h"
#include "display/Explanation.h"
#include "gui/CMainFrame.h"
#include "gui/CMainListView.h"
#include "gui/CModeBar.h"
#include "gui/EngineCommands.h"
#include "gui/ListModel.h"
#include "gui/QtSettingsStore.h"
#include "support/RecordingNotifier.h"

namespace tw {

// The real window over the real engine, fed by the demo capture at full speed.
class EngineWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::shared_ptr<test::RecordingNotifier> notifier_;
  std::unique_ptr<CMainFrame> frame_;
  std::unique_ptr<EngineCommands> commands_;

  static std::string Demo() {
    return qEnvironmentVariable("TW_SOURCE_DIR").toStdString() + "/assets/demo.pcap";
  }

  void Open(const CaptureSource& source) {
    notifier_ = std::make_shared<test::RecordingNotifier>();
    frame_ = std::make_unique<CMainFrame>(ResourcePaths{});
    frame_->SetTrayAvailable(true);
    auto settings = std::make_shared<QtSettingsStore>(dir_.filePath(QStringLiteral("t.conf")));
    // The start-up wizard would hold every test in its modal loop.
    settings->WriteProfileInt(kShowWizard.section, kShowWizard.name, 0);
    commands_ = std::make_unique<EngineCommands>(*frame_, notifier_, settings,
                                                 dir_.path().toStdString(), source);
    frame_->SetCommands(commands_.get());
    QVERIFY(commands_->Start());
    frame_->show();
  }

  static CaptureSource DemoAtMax() {
    CaptureSource o;
    o.replay = Demo();
    o.speed = ReplaySpeed::Max;
    return o;
  }

  void ClickRow(int row) {
    CMainListView* view = frame_->ListView();
    const QRect rect = view->visualRect(frame_->List().index(row, 1));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
  }

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    qputenv("TARNWATCH_HOME", dir_.path().toUtf8());
  }

  void cleanup() {
    commands_.reset();
    frame_.reset();
  }

  void ReplayFillsSessionsAndClickExplains() {
    Open(DemoAtMax());
    ListModel& list = frame_->List();
    QTRY_VERIFY_WITH_TIMEOUT(list.RowCount() > 0, 20000);
    QCOMPARE(commands_->Mode(), DisplayMode::Session);
    QTRY_VERIFY_WITH_TIMEOUT(commands_->Replay()->Finished().IsSet(), 20000);

    ClickRow(0);
    ColumnTexts columns;
    for (std::size_t c = 0; c < columns.size(); ++c)
      columns[c] = list.Text(0, static_cast<int>(c) + 1);
    const std::optional<std::string> expected = ExplainLine(DisplayMode::Session, columns);
    QVERIFY(expected.has_value());
    QVERIFY(!expected->empty());
    QString shown = QString::fromLatin1(expected->c_str());
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QCOMPARE(frame_->DetailPane()->toPlainText(), shown);
    QVERIFY(notifier_->Messages().empty());
  }

  void ModeButtonsSwitchModesAndColumns() {
    Open(DemoAtMax());
    ListModel& list = frame_->List();
    QTRY_VERIFY_WITH_TIMEOUT(list.RowCount() > 0, 20000);
    const auto sessionColumns = list.Columns();
    const struct {
      DisplayMode mode;
    } cases[] = {{DisplayMode::Packet}, {DisplayMode::ErrorMessage}, {DisplayMode::Session}};
    for (const auto& c : cases) {
      frame_->ModeBar()->Button(c.mode)->click();
      QCOMPARE(commands_->Mode(), c.mode);
      const auto columns = list.Columns();
      if (c.mode == DisplayMode::Session) {
        QCOMPARE(columns.size(), sessionColumns.size());
        for (std::size_t i = 0; i < columns.size(); ++i)
          QCOMPARE(columns[i].title, sessionColumns[i].title);
      } else {
        bool differs = columns.size() != sessionColumns.size();
        for (std::size_t i = 0; !differs && i < columns.size(); ++i)
          differs = columns[i].title != sessionColumns[i].title;
        QVERIFY(differs);
      }
    }
  }

  void StopListingFreezesAndClearEmpties() {
    CaptureSource o = DemoAtMax();
    o.loop = true;  // traffic keeps coming while the list is stopped
    Open(o);
    ListModel& list = frame_->List();
    frame_->ModeBar()->Button(DisplayMode::Packet)->click();
    QTRY_VERIFY_WITH_TIMEOUT(list.RowCount() > 0, 20000);
    frame_->Action(CMainFrame::kStopListing)->trigger();
    QVERIFY(commands_->Flags().listingStopped);
    const int frozen = list.RowCount();
    const std::string firstLine = list.Text(0, 1);
    // The replay goes on: packets pass by the stopped list.
    const std::uint32_t before = commands_->Engine().Channels().displayRing.ProducerIndex();
    QTRY_VERIFY_WITH_TIMEOUT(commands_->Engine().Channels().displayRing.ProducerIndex() != before,
                             20000);
    QCoreApplication::processEvents();
    QCOMPARE(list.RowCount(), frozen);
    QCOMPARE(list.Text(0, 1), firstLine);

    frame_->Action(CMainFrame::kClearList)->trigger();
    QCOMPARE(list.RowCount(), 0);
  }

  void CloseHidesAndShutdownEnds() {
    Open(DemoAtMax());
    QTRY_VERIFY_WITH_TIMEOUT(frame_->List().RowCount() > 0, 20000);
    frame_->close();
    QVERIFY(!frame_->isVisible());
    QVERIFY(commands_->Engine().CaptureRunning() || commands_->Replay()->Finished().IsSet());
    QSignalSpy ended(frame_.get(), &CMainFrame::shutDown);
    frame_->Shutdown();
    QCOMPARE(ended.count(), 1);
    QVERIFY(!commands_->Engine().CaptureRunning());
  }
};

}  // namespace tw

QTEST_MAIN(tw::EngineWindowTest)
#include "EngineWindowTest.moc"
