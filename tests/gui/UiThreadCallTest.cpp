#include <QCoreApplication>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "gui/QtFrameLink.h"
#include "gui/UiThreadCall.h"

namespace tw {
namespace {

constexpr auto kPatience = std::chrono::seconds(20);

// Waits, processing no events, until `condition` holds or the patience runs out.
template <typename Condition>
bool WaitWithoutEvents(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

class UiThreadCallTest : public QObject {
  Q_OBJECT

 private slots:
  void ASendRunsOnTheUiThreadAndReturnsAfterTheCallRan() {
    UiThreadCall calls;
    QThread* const ui = QThread::currentThread();
    QThread* ranOn = nullptr;
    int value = 0;
    auto worker = std::async(std::launch::async, [&] {
      const bool sent = calls.Send([&] {
        ranOn = QThread::currentThread();
        value = 7;
      });
      // Read on the worker after the send: the UI thread's writes must be visible.
      return sent && value == 7;
    });
    QTRY_VERIFY_WITH_TIMEOUT(worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                             20000);
    QVERIFY(worker.get());
    QCOMPARE(ranOn, ui);
  }

  void ASendFromTheUiThreadRunsAtOnce() {
    UiThreadCall calls;
    bool ran = false;
    QVERIFY(calls.Send([&] { ran = true; }));
    QVERIFY(ran);
  }

  void PostsArriveInOrder() {
    UiThreadCall calls;
    std::vector<int> seen;
    std::thread worker([&] {
      for (int i = 0; i < 50; ++i) calls.Post([&seen, i] { seen.push_back(i); });
    });
    worker.join();
    QTRY_COMPARE(seen.size(), std::size_t{50});
    for (int i = 0; i < 50; ++i) QCOMPARE(seen[static_cast<std::size_t>(i)], i);
  }

  // The shut-down stand-off: the UI thread waits for a worker that is blocked in a send and
  // processes no events meanwhile. Close() must release the worker, and the queued call must
  // never run afterwards, not even once the UI thread processes events again.
  void CloseReleasesAWorkerBlockedInASend() {
    auto calls = std::make_unique<UiThreadCall>();
    std::atomic<int> ran{0};
    auto worker = std::async(std::launch::async, [&, link = calls.get()] {
      return link->Send([&] { ran.fetch_add(1); });
    });
    QVERIFY(WaitWithoutEvents([&] { return calls->WaitingSenders() == 1; }));
    calls->Close();
    QCOMPARE(worker.wait_for(kPatience), std::future_status::ready);
    QCOMPARE(worker.get(), false);
    QCoreApplication::processEvents();
    QCOMPARE(ran.load(), 0);
    QCOMPARE(calls->WaitingSenders(), 0);
  }

  // A released worker may still be on its way out of Send() when the UI thread destroys the
  // link; it must touch nothing the link owned (AddressSanitizer watches this).
  void TheLinkMayBeDestroyedRightAfterClose() {
    for (int round = 0; round < 20; ++round) {
      auto calls = std::make_unique<UiThreadCall>();
      std::atomic<bool> entered{false};
      std::thread worker([&entered, link = calls.get()] {
        entered = true;
        (void)link->Send([] {});
      });
      QVERIFY(WaitWithoutEvents([&] { return calls->WaitingSenders() == 1; }));
      calls->Close();
      calls.reset();
      worker.join();
      QVERIFY(entered);
      QCoreApplication::processEvents();
    }
  }

  void AfterCloseSendsReturnAtOnceAndPostsAreDropped() {
    UiThreadCall calls;
    calls.Close();
    std::atomic<int> ran{0};
    auto worker = std::async(std::launch::async, [&] {
      calls.Post([&] { ran.fetch_add(1); });
      return calls.Send([&] { ran.fetch_add(1); });
    });
    QCOMPARE(worker.wait_for(kPatience), std::future_status::ready);
    QCOMPARE(worker.get(), false);
    QCoreApplication::processEvents();
    QCOMPARE(ran.load(), 0);
    QVERIFY(!calls.Send([&] { ran.fetch_add(1); }));  // on the UI thread too
    QCOMPARE(ran.load(), 0);
  }

  void TheFrameLinkDeliversEachMessageToItsHandler() {
    QtFrameLink link;
    std::vector<std::string> seen;
    auto& h = link.Handlers();
    h.listPacket = [&] { seen.push_back("list"); };
    h.skippedPackets = [&](std::uint32_t n) { seen.push_back("skipped " + std::to_string(n)); };
    h.sessionLines = [&] { seen.push_back("session"); };
    h.recordingEnded = [&] { seen.push_back("ended"); };
    h.showWizard = [&] { seen.push_back("wizard"); };
    h.detailUpdate = [&](std::unique_ptr<DetailUpdate> u) {
      seen.push_back("detail " + std::to_string(u->bytesOut) + " " + u->info);
    };
    h.detailSkipped = [&](std::uint32_t n) {
      seen.push_back("detail skipped " + std::to_string(n));
    };

    auto worker = std::async(std::launch::async, [&] {
      link.PostShowWizard();
      link.SendListPacket();  // the post above is handled first: same queue
      link.PostSkippedPackets(3);
      link.PostSessionLines();
      auto update = std::make_unique<DetailUpdate>();
      update->bytesOut = 1514;
      std::snprintf(update->info, sizeof update->info, "%s", "Email to ann@example.org");
      link.PostDetailUpdate(std::move(update));
      link.PostDetailSkipped(2);
      link.SendRecordingEnded();
    });
    QTRY_VERIFY_WITH_TIMEOUT(worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                             20000);
    const std::vector<std::string> expected = {
        "wizard",           "list", "skipped 3", "session", "detail 1514 Email to ann@example.org",
        "detail skipped 2", "ended"};
    QCOMPARE(seen, expected);
  }

  void AFrameLinkWithoutHandlersDropsMessagesAndSendsStillReturn() {
    QtFrameLink link;
    auto worker = std::async(std::launch::async, [&] {
      link.PostSessionLines();
      link.SendRecordingEnded();
      link.PostDetailUpdate(std::make_unique<DetailUpdate>());
      link.SendListPacket();
    });
    QTRY_VERIFY_WITH_TIMEOUT(worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                             20000);
  }

  // The engine shares the link with its workers, so the last owner may be a worker thread.
  void AClosedLinkMayBeDestroyedOnAWorkerWithCallsStillQueued() {
    auto link = std::make_shared<QtFrameLink>();
    int handled = 0;
    link->Handlers().showWizard = [&] { ++handled; };
    link->Handlers().skippedPackets = [&](std::uint32_t) { ++handled; };
    link->PostShowWizard();
    link->PostSkippedPackets(4);
    link->Close();
    std::thread([owned = std::move(link)]() mutable { owned.reset(); }).join();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(handled, 0);
  }

  void TheFrameLinksCloseReleasesABlockedSender() {
    QtFrameLink link;
    int handled = 0;
    link.Handlers().recordingEnded = [&] { ++handled; };
    auto worker = std::async(std::launch::async, [&] { link.SendRecordingEnded(); });
    QVERIFY(WaitWithoutEvents([&] { return link.WaitingSenders() == 1; }));
    link.Close();
    QCOMPARE(worker.wait_for(kPatience), std::future_status::ready);
    QCoreApplication::processEvents();
    QCOMPARE(handled, 0);
  }
};

}  // namespace tw

QTEST_GUILESS_MAIN(tw::UiThreadCallTest)
#include "UiThreadCallTest.moc"
