#include <QApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/DisplayMode.h"
#include "gui/CMainFrame.h"
#include "gui/CMainListView.h"
#include "gui/CTarnwatchApp.h"
#include "gui/CommandLine.h"
#include "gui/EngineCommands.h"
#include "gui/HeadlessMain.h"
#include "gui/ListModel.h"
#include "gui/Pictures.h"
#include "gui/QtNotifier.h"
#include "gui/QtSettingsStore.h"
#include "gui/ShutDownOnQuit.h"
#include "gui/TerminationSignals.h"

int main(int argc, char* argv[]) {
  // Read before the QApplication exists, which needs a display: --help, --version and a bad
  // line answer without one (over ssh, say).
  std::string error;
  const std::optional<tw::CommandLine> line = tw::ParseCommandLine(
      tw::WithoutToolkitOptions(std::vector<std::string>(argv, argv + argc)), error);
  if (!line) {
    std::fprintf(stderr, "tarnwatch: %s\n%s", error.c_str(), tw::CommandLineUsage().c_str());
    return 2;
  }
  if (line->help || line->version) {
    std::fputs(line->help ? tw::CommandLineUsage().c_str()
                          : (std::string("Tarnwatch ") + tw::kProgramVersion + "\n").c_str(),
               stdout);
    return 0;
  }
  // Without windows: decided before any QApplication exists, so no display is needed.
  if (tw::WantsHeadless(argc, argv)) return tw::RunHeadless(argc, argv);
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tarnwatch"));
  QApplication::setOrganizationName(QStringLiteral("Calderwick"));
  QApplication::setApplicationVersion(QString::fromLatin1(tw::kProgramVersion));
  // The window hides instead of closing; only Shutdown ends the program.
  QApplication::setQuitOnLastWindowClosed(false);

  auto notifier = std::make_shared<tw::QtNotifier>();
  tw::CTarnwatchApp app(tw::ProcessEnvironment(), *notifier);
  if (!app.InitInstance(QApplication::arguments(), tw::ExecutableFolder())) return 0;
  QApplication::setWindowIcon(tw::Pictures::AppIcon());

  tw::CMainFrame frame(app.Paths());
  notifier->SetFrame(&frame);
  QObject::connect(&frame, &tw::CMainFrame::shutDown, &application, &QApplication::quit);
  tw::EngineCommands commands(frame, notifier, std::make_shared<tw::QtSettingsStore>(),
                              app.DataFolder(), tw::MakeCaptureDevice(line->source));
  frame.SetCommands(&commands);
  // A log-out, kill or Ctrl-C ends the program as the Shutdown command does: the signal comes
  // to this loop as a byte on a pipe. The session manager's end comes as the application's
  // quit, which the hidden-not-closed window would otherwise refuse.
  // A signal while starting comes in the loop of a box the start shows (a failed start's
  // message), which quit() does not end before the main loop runs: that loop is ended instead,
  // and Shutdown runs once the start has returned, never under it.
  bool starting = true;
  bool endedWhileStarting = false;
  (void)tw::TerminationSignals::Install();
  QSocketNotifier signalled(tw::TerminationSignals::Fd(), QSocketNotifier::Read);
  QObject::connect(&signalled, &QSocketNotifier::activated, &frame,
                   [&frame, &starting, &endedWhileStarting] {
                     (void)tw::TerminationSignals::Take();
                     if (starting) {
                       endedWhileStarting = true;
                       QApplication::exit(0);
                       return;
                     }
                     frame.Shutdown();
                   });
  tw::ShutDownOnQuit(application, frame);
  // A failed start has been shown; the window still opens, without capture.
  (void)commands.Start();
  starting = false;
  if (endedWhileStarting) {
    frame.Shutdown();
    notifier->Close();
    return 0;
  }
  frame.show();

  if (!line->screenshot.empty()) {
    const QString file = QString::fromStdString(line->screenshot);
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
