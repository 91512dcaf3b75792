#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QtTest>

#include "core/SettingsStore.h"
#include "display/Explanation.h"
#include "display/ListExport.h"
#include "display/SessionList.h"
#include "gui/CMainFrame.h"
#include "gui/CMainListView.h"
#include "gui/CModeBar.h"
#include "gui/EngineCommands.h"
#include "gui/ListModel.h"
#include "gui/QtSettingsStore.h"
#include "support/RecordingNotifier.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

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

  // `beforeStart` runs once the window is made, just before it starts the capture.
  void Open(const CaptureSource& source, const std::function<void()>& beforeStart = {}) {
    notifier_ = std::make_shared<test::RecordingNotifier>();
    frame_ = std::make_unique<CMainFrame>(ResourcePaths{});
    frame_->SetTrayAvailable(true);
    auto settings = std::make_shared<QtSettingsStore>(dir_.filePath(QStringLiteral("t.conf")));
    // The start-up wizard would hold every test in its modal loop.
    settings->WriteProfileInt(kShowWizard.section, kShowWizard.name, 0);
    commands_ = std::make_unique<EngineCommands>(*frame_, notifier_, settings,
                                                 dir_.path().toStdString(), source);
    frame_->SetCommands(commands_.get());
    if (beforeStart) beforeStart();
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

  // A desktop's mix of mostly new conversations at full speed: the window keeps up, and once
  // its lines have their final counts they are the lines the headless program writes out for
  // the same file. With TW_WINDOW_BENCH_CAPTURE set, replays that file instead and prints the
  // time it took and the event loop's longest stall.
  void ReplayOfADesktopMixEndsWithTheHeadlessLines() {
    const QString benchFile = qEnvironmentVariable("TW_WINDOW_BENCH_CAPTURE");
    const std::string mix = dir_.filePath(QStringLiteral("desktop.pcap")).toStdString();
    if (benchFile.isEmpty()) {
      const std::string make =
          std::string("'") + TW_MAKE_BENCH_CAPTURE + "' '" + mix + "' --desktop 3000 >/dev/null";
      QCOMPARE(std::system(make.c_str()), 0);
    }
    qputenv("TZ", "UTC");
    tzset();
    CaptureSource source;
    source.replay = benchFile.isEmpty() ? mix : benchFile.toStdString();
    source.speed = ReplaySpeed::Max;

    // A tick every 5 ms measures how long the event loop was away.
    QElapsedTimer sinceTick;
    QElapsedTimer run;
    qint64 longestStall = 0;
    QTimer ticker;
    ticker.setInterval(5);
    struct Stall {
      // ms; of it, the window's thread's own processor time, and its time waiting for one
      qint64 when, length, busy, queued;
    };
    std::vector<Stall> stalls;
    // What the window's thread did in a stall: worked, waited for a processor, or neither
    // (blocked, on a lock say). The kernel's per-thread scheduler counts, in ns.
    struct Times {
      qint64 busy = 0, queued = 0;
    };
    auto threadTimes = [] {
      Times t;
      long long ran = 0, waited = 0;
      std::ifstream in("/proc/thread-self/schedstat");
      if (in >> ran >> waited) t = {ran / 1'000'000, waited / 1'000'000};
      return t;
    };
    Times atTick;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      const qint64 gap = sinceTick.restart();
      const Times now = threadTimes();
      if (gap > 50)
        stalls.push_back({run.elapsed(), gap, now.busy - atTick.busy, now.queued - atTick.queued});
      atTick = now;
      longestStall = std::max(longestStall, gap);
    });
    // Started as the window starts the replay (not while it is made, before its event loop
    // would run): a start that holds the window up is a stall.
    Open(source, [&] {
      atTick = threadTimes();
      run.start();
      sinceTick.start();
      ticker.start();
    });
    const qint64 started = run.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(commands_->Replay()->Finished().IsSet(), 600000);
    const qint64 finished = run.elapsed();
    ticker.stop();
    if (!benchFile.isEmpty()) {
      std::printf("@window|%.2f|%lld\n", static_cast<double>(finished) / 1000.0,
                  static_cast<long long>(longestStall));
      std::printf("start took %lld ms\n", static_cast<long long>(started));
      for (const Stall& stall : stalls)
        std::printf(
            "stall of %lld ms at %lld ms, the window's thread busy %lld ms of it, waiting for a "
            "processor %lld ms\n",
            static_cast<long long>(stall.length), static_cast<long long>(stall.when),
            static_cast<long long>(stall.busy), static_cast<long long>(stall.queued));
      return;
    }
    std::ifstream in(qEnvironmentVariable("TW_SOURCE_DIR").toStdString() +
                         "/tests/capture/exports/desktop-mix-3000.txt",
                     std::ios::binary);
    const std::string expected(std::istreambuf_iterator<char>(in), {});
    QVERIFY(!expected.empty());
    // The display thread can still be on the last records when the file is read out, and their
    // lines come within the batch delay after it (later on a loaded machine); each refresh gives
    // the counts so far, as the headless program's last refresh does.
    const auto lines = [&] {
      (void)commands_->Engine().OnTimer(kRefreshTimerId);
      return FormatListExport(frame_->List(), DisplayMode::Session);
    };
    QTRY_VERIFY_WITH_TIMEOUT(lines() == expected, 30000);
    QCOMPARE(lines(), expected);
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
    const std::uint64_t before = commands_->Engine().Counts().displayHandedOver;
    QTRY_VERIFY_WITH_TIMEOUT(commands_->Engine().Counts().displayHandedOver != before, 20000);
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
