#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include "display/DisplayMode.h"
#include "gui/CMainFrame.h"
#include "gui/CMainListView.h"
#include "gui/CTarnwatchApp.h"
#include "gui/HeadlessMain.h"
#include "gui/ListModel.h"
#include "gui/Pictures.h"
#include "gui/QtNotifier.h"

int main(int argc, char* argv[]) {
  // Without windows: decided before any QApplication exists, so no display is needed.
  if (tw::WantsHeadless(argc, argv)) return tw::RunHeadless(argc, argv);
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tarnwatch"));
  QApplication::setOrganizationName(QStringLiteral("Calderwick"));
  QApplication::setApplicationVersion(QStringLiteral("2.0.0.1"));
  // The window hides instead of closing; only Shutdown ends the program.
  QApplication::setQuitOnLastWindowClosed(false);

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Calderwick Tarnwatch network monitor"));
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption screenshot(
      QStringLiteral("screenshot"),
      QStringLiteral("Save a picture of the main window to <file> once it is shown, then end."),
      QStringLiteral("file"));
  parser.addOption(screenshot);
  parser.addPositionalArgument(QStringLiteral("file"),
                               QStringLiteral("A capture file (.cap); it is not loaded."));
  parser.process(application);

  tw::QtNotifier notifier;
  tw::CTarnwatchApp app(tw::ProcessEnvironment(), notifier);
  if (!app.InitInstance(QApplication::arguments(), tw::ExecutableFolder())) return 0;
  QApplication::setWindowIcon(tw::Pictures::AppIcon());

  tw::CMainFrame frame(app.Paths());
  notifier.SetFrame(&frame);
  QObject::connect(&frame, &tw::CMainFrame::shutDown, &application, &QApplication::quit);
  // Until the capture engine runs here, the list shows the columns of the start-up mode.
  frame.show();
  frame.List().SetColumns(
      tw::ModeColumns(tw::DisplayMode::Session, frame.ListView()->viewport()->width()));
  frame.List().SetStateImagesShown(true);

  if (parser.isSet(screenshot)) {
    const QString file = parser.value(screenshot);
    // Once the event loop has laid the window out and painted it.
    QTimer::singleShot(0, &frame, [&frame, file] {
      const bool saved = frame.grab().save(file);
      QApplication::exit(saved ? 0 : 1);
    });
  }
  const int result = QApplication::exec();
  notifier.Close();
  return result;
}
