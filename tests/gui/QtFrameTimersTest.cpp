/*
 * Checks that QtFrameTimers calls its single callback with the id of each running timer, that
 * stopping one id silences only that id, that stopping an id never started does nothing, and that
 * starting a running id again takes the new period. Ticks arrive through the Qt event loop, so
 * each check waits with QTRY_VERIFY, which processes events until the condition holds or times
 * out.
 */
#include <QtTest>
#include <vector>

#include "gui/QtFrameTimers.h"

namespace tw {

class QtFrameTimersTest : public QObject {
  Q_OBJECT

 private slots:
  void EachTimerTicksWithItsIdUntilStopped() {
    std::vector<int> ticks;
    QtFrameTimers timers([&](int id) { ticks.push_back(id); });
    timers.StartTimer(1001, 1);
    timers.StartTimer(1002, 1);
    QTRY_VERIFY(std::count(ticks.begin(), ticks.end(), 1001) >= 2 &&
                std::count(ticks.begin(), ticks.end(), 1002) >= 2);
    for (int id : ticks) QVERIFY(id == 1001 || id == 1002);

    timers.StopTimer(1002);
    QVERIFY(!timers.Running(1002));
    QVERIFY(timers.Running(1001));
    ticks.clear();
    QTRY_VERIFY(std::count(ticks.begin(), ticks.end(), 1001) >= 3);
    QCOMPARE(std::count(ticks.begin(), ticks.end(), 1002), 0);

    timers.StopTimer(1001);
    timers.StopTimer(7);  // never started: nothing happens
    QVERIFY(!timers.Running(1001));
  }

  void StartingARunningTimerTakesTheNewPeriod() {
    int ticks = 0;
    QtFrameTimers timers([&](int) { ++ticks; });
    // An hour-long period would give no tick within the wait; ticks can only reach 2 if the
    // restart at 1 ms replaces it.
    timers.StartTimer(1001, 3600 * 1000);
    timers.StartTimer(1001, 1);
    QTRY_VERIFY(ticks >= 2);
  }
};

}  // namespace tw

QTEST_GUILESS_MAIN(tw::QtFrameTimersTest)
#include "QtFrameTimersTest.moc"
