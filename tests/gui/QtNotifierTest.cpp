/*
 * Calls QtNotifier::Show from a worker thread and answers the modal QMessageBox it opens from the
 * test itself. A modal box runs its own nested event loop, so no code after Show could press a
 * button; WhenABoxOpens polls from a timer that fires inside that loop, records what the box
 * showed into a SeenBox, then clicks a button. Meanwhile the main thread sits in QTRY_VERIFY,
 * whose event processing lets the box open and the timer fire. The tests cover icon and button
 * mapping, parenting to the frame, and Close releasing a waiting worker.
 */
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>
#include <future>

#include "gui/QtNotifier.h"

namespace tw {
namespace {

// Returns null when no modal widget is active or the active one is not a QMessageBox.
QMessageBox* OpenBox() {
  return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

// What a box showed, noted from inside the box's own event loop.
struct SeenBox {
  bool seen = false;
  QString text;
  QString title;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  QWidget* parent = nullptr;
};

// A modal box runs its own event loop, so the test answers it from a timer that fires inside
// that loop: `onBox` runs once, with the box, as soon as one is open.
void WhenABoxOpens(std::function<void(QMessageBox*)> onBox) {
  // The timer has no parent; once it hands a box over, it removes itself with deleteLater.
  auto* poll = new QTimer;
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, onBox = std::move(onBox)] {
    QMessageBox* box = OpenBox();
    // Only a visible box is handed on, so onBox never inspects or clicks a box that is not yet on
    // screen.
    if (!box || !box->isVisible()) return;
    // Stopped before onBox runs, so a later tick cannot hand the same box over a second time.
    poll->stop();
    poll->deleteLater();
    onBox(box);
  });
  poll->start();
}

void Note(SeenBox& seen, QMessageBox* box) {
  seen.seen = true;
  seen.text = box->text();
  seen.title = box->windowTitle();
  seen.icon = box->icon();
  seen.buttons = box->standardButtons();
  seen.parent = box->parentWidget();
}

template <typename T>
bool Ready(const std::future<T>& future) {
  // A zero timeout tells whether the worker's answer is in without blocking the UI thread.
  return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}

}  // namespace

class QtNotifierTest : public QObject {
  Q_OBJECT

 private slots:
  void AWorkersQuestionIsShownOnTheUiThreadAndItWaitsForTheAnswer_data() {
    QTest::addColumn<int>("icon");
    QTest::addColumn<int>("expectedIcon");
    QTest::addColumn<bool>("yesNo");
    QTest::addColumn<int>("press");
    QTest::addColumn<int>("expectedAnswer");
    // Enums travel as ints through the data columns. For example, "error, OK" expects a Critical
    // icon, only an Ok button, and MessageAnswer::Ok once Ok is pressed.
    QTest::newRow("warning, Yes") << int(MessageIcon::Warning) << int(QMessageBox::Warning) << true
                                  << int(QMessageBox::Yes) << int(MessageAnswer::Yes);
    QTest::newRow("warning, No") << int(MessageIcon::Warning) << int(QMessageBox::Warning) << true
                                 << int(QMessageBox::No) << int(MessageAnswer::No);
    QTest::newRow("error, OK") << int(MessageIcon::Error) << int(QMessageBox::Critical) << false
                               << int(QMessageBox::Ok) << int(MessageAnswer::Ok);
    QTest::newRow("information") << int(MessageIcon::Information) << int(QMessageBox::Information)
                                 << false << int(QMessageBox::Ok) << int(MessageAnswer::Ok);
  }
  void AWorkersQuestionIsShownOnTheUiThreadAndItWaitsForTheAnswer() {
    QFETCH(int, icon);
    QFETCH(int, expectedIcon);
    QFETCH(bool, yesNo);
    QFETCH(int, press);
    QFETCH(int, expectedAnswer);
    QtNotifier notifier;
    const Message message{"The rule has been changed, do you want to apply it?", "Warning",
                          static_cast<MessageIcon>(icon),
                          yesNo ? MessageButtons::YesNo : MessageButtons::Ok, true};
    SeenBox seen;
    bool workerWaited = false;
    std::future<MessageAnswer> worker;
    // The watcher is set before the worker starts, so no box can open unseen. It records whether
    // the worker was still blocked when the box appeared, which shows Show waits for the answer.
    WhenABoxOpens([&](QMessageBox* box) {
      Note(seen, box);
      workerWaited = !Ready(worker);
      box->button(static_cast<QMessageBox::StandardButton>(press))->click();
    });
    worker = std::async(std::launch::async, [&] { return notifier.Show(message); });

    // Up to 20 s of event processing here is what lets the box open and be answered.
    QTRY_VERIFY_WITH_TIMEOUT(Ready(worker), 20000);
    QVERIFY(seen.seen);
    QVERIFY(workerWaited);
    QCOMPARE(seen.text, QString::fromStdString(message.text));
    QCOMPARE(seen.title, QString("Warning"));
    QCOMPARE(int(seen.icon), expectedIcon);
    const auto expectedButtons =
        yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::StandardButtons(QMessageBox::Ok);
    QCOMPARE(seen.buttons, expectedButtons);
    QCOMPARE(int(worker.get()), expectedAnswer);
  }

  void ABoxOwnedByTheFrameHasItAsParentAndTheOthersHaveNone() {
    QWidget frame;
    frame.show();
    QtNotifier notifier;
    // With a frame set, the last Message field decides the parent: true gives the frame and false
    // gives none. Show is called here on the UI thread, and it returns only after the timer clicks
    // Ok inside the box's loop.
    notifier.SetFrame(&frame);
    for (bool owned : {true, false}) {
      SeenBox seen;
      WhenABoxOpens([&](QMessageBox* box) {
        Note(seen, box);
        box->button(QMessageBox::Ok)->click();
      });
      QCOMPARE(notifier.Show({"Can't open the filter driver!", "error", MessageIcon::Error,
                              MessageButtons::Ok, owned}),
               MessageAnswer::Ok);
      QVERIFY(seen.seen);
      QCOMPARE(seen.title, QString("error"));
      QCOMPARE(seen.parent, owned ? &frame : nullptr);
    }
  }

  // At shut-down nobody will answer: a worker waiting for its box gets No and goes on, while the
  // box is still open.
  void CloseReleasesAWorkerWaitingForAnAnswer() {
    QtNotifier notifier;
    std::future<MessageAnswer> worker;
    bool releasedWhileOpen = false;
    // Starts at Yes, so the check below passes only if Close made the answer No.
    MessageAnswer released = MessageAnswer::Yes;
    WhenABoxOpens([&](QMessageBox* box) {
      // Close runs while the box is still open. The worker must then finish within 20 s with no
      // button pressed.
      notifier.Close();
      releasedWhileOpen = worker.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      if (releasedWhileOpen) released = worker.get();
      box->button(QMessageBox::Yes)->click();  // a late answer reaches no one
    });
    worker = std::async(std::launch::async, [&] {
      return notifier.Show(
          {"Overwrite?", "Warning", MessageIcon::Warning, MessageButtons::YesNo, true});
    });
    QTRY_VERIFY_WITH_TIMEOUT(releasedWhileOpen, 20000);
    QCOMPARE(released, MessageAnswer::No);
    // The late click still closes the box, and no modal box may remain afterwards.
    QTRY_VERIFY(OpenBox() == nullptr);
  }
};

}  // namespace tw

QTEST_MAIN(tw::QtNotifierTest)
#include "QtNotifierTest.moc"
