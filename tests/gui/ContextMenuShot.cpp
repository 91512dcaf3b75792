// A picture of the main window with the list's context menu open, for docs/screenshots. Runs
// on a real X display (the popup is a window of its own, so the screen is grabbed):
//   xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb
//     BUILD/tests/gui/context_menu_shot assets/demo.pcap docs/screenshots/context-menu.png
// (one command line)
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "core/SettingsStore.h"
#include "gui/CMainFrame.h"
#include "gui/CMainListView.h"
#include "gui/EngineCommands.h"
#include "gui/ListModel.h"
#include "gui/QtNotifier.h"
#include "gui/QtSettingsStore.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: context_menu_shot DEMO.pcap OUT.png\n");
    return 2;
  }
  QTemporaryDir dir;
  qputenv("TARNWATCH_HOME", dir.path().toUtf8());
  auto notifier = std::make_shared<tw::QtNotifier>();
  tw::CMainFrame frame(tw::ResourcePaths{});
  notifier->SetFrame(&frame);
  auto settings = std::make_shared<tw::QtSettingsStore>(dir.filePath(QStringLiteral("t.conf")));
  settings->WriteProfileInt(tw::kShowWizard.section, tw::kShowWizard.name, 0);
  tw::CaptureSource source;
  source.replay = argv[1];
  source.speed = tw::ReplaySpeed::Max;
  tw::EngineCommands commands(frame, notifier, settings, dir.path().toStdString(), source);
  frame.SetCommands(&commands);
  if (!commands.Start()) return 1;
  frame.move(20, 20);
  frame.show();

  const QString out = QString::fromLocal8Bit(argv[2]);
  int result = 1;
  bool opened = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    tw::ListModel& list = frame.List();
    if (!opened) {
      // A TCP line a few rows down, once the replay has listed its sessions.
      if (!commands.Replay()->Finished().IsSet() || list.RowCount() < 8) return;
      int row = -1;
      for (int r = 2; r < list.RowCount() && row < 0; ++r)
        if (list.Text(r, 6) == "TCP") row = r;
      if (row < 0) row = 2;
      opened = true;
      tw::CMainListView* view = frame.ListView();
      QPoint at = view->visualRect(list.index(row, 2)).center();
      at.setX(at.x() + 40);
      // Sent from the timer so the menu's own loop runs this timer again while it is open.
      QTimer::singleShot(0, [view, at] {
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
        QApplication::sendEvent(view->viewport(), &event);
      });
      return;
    }
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu || !menu->isVisible()) return;
    poll.stop();
    // One more round of painting before the screen is taken.
    QTimer::singleShot(300, [&, menu] {
      const QRect area = frame.frameGeometry().united(menu->geometry());
      const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(
          0, area.x(), area.y(), area.width(), area.height());
      result = shot.save(out) ? 0 : 1;
      menu->close();
      frame.Shutdown();
      QApplication::exit(result);
    });
  });
  poll.start(50);
  QApplication::exec();
  notifier->Close();
  return result;
}
