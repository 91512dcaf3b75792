#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "display/DisplayMode.h"
#include "gui/CMainFrame.h"
#include "gui/CMainListView.h"
#include "gui/CTarnwatchApp.h"
#include "gui/EngineCommands.h"
#include "gui/HeadlessMain.h"
#include "gui/ListModel.h"
#include "gui/Pictures.h"
#include "gui/QtNotifier.h"
#include "gui/QtSettingsStore.h"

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
  parser.addOption({QStringLiteral("replay"),
                    QStringLiteral("Play the capture file <file> instead of capturing live."),
                    QStringLiteral("file")});
  parser.addOption({QStringLiteral("local"),
                    QStringLiteral("This machine's addresses in the replayed file."),
                    QStringLiteral("addresses")});
  parser.addOption({QStringLiteral("speed"),
                    QStringLiteral("Replay at the recorded pace or as fast as possible."),
                    QStringLiteral("recorded|max")});
  parser.addOption({QStringLiteral("loop"), QStringLiteral("Play the file again and again.")});
  parser.addPositionalArgument(QStringLiteral("file"),
                               QStringLiteral("A capture file (.cap); it is not loaded."));
  parser.process(application);

  std::vector<std::string> arguments;
  for (const QString& argument : QApplication::arguments())
    arguments.push_back(argument.toStdString());
  std::string sourceError;
  const auto source = tw::ParseCaptureSourceOptions(arguments, sourceError);
  if (!source) {
    std::fprintf(stderr, "tarnwatch: %s\n", sourceError.c_str());
    return 2;
  }

  auto notifier = std::make_shared<tw::QtNotifier>();
  tw::CTarnwatchApp app(tw::ProcessEnvironment(), *notifier);
  if (!app.InitInstance(QApplication::arguments(), tw::ExecutableFolder())) return 0;
  QApplication::setWindowIcon(tw::Pictures::AppIcon());

  tw::CMainFrame frame(app.Paths());
  notifier->SetFrame(&frame);
  QObject::connect(&frame, &tw::CMainFrame::shutDown, &application, &QApplication::quit);
  tw::EngineCommands commands(frame, notifier, std::make_shared<tw::QtSettingsStore>(),
                              app.DataFolder(), *source);
  frame.SetCommands(&commands);
  // A failed start has been shown; the window still opens, without capture.
  (void)commands.Start();
  frame.show();

  if (parser.isSet(screenshot)) {
    const QString file = parser.value(screenshot);
    // Once the window is laid out and painted and, with a capture source, a few lines are
    // listed (or ten seconds have passed without any).
    auto* poll = new QTimer(&frame);
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(poll, &QTimer::timeout, &frame, [&frame, &commands, file, poll, started] {
      const bool listed = frame.List().RowCount() >= 5 || !commands.Engine().CaptureRunning();
      if (!listed && started->elapsed() < 10000) return;
      poll->stop();
      const bool saved = frame.grab().save(file);
      QApplication::exit(saved ? 0 : 1);
    });
    poll->start(250);
  }
  const int result = QApplication::exec();
  notifier->Close();
  return result;
}
