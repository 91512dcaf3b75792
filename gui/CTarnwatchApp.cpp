/*
 * Runs the start-up steps: it takes the single-instance lock, then collects the resource paths,
 * the data folder and a capture file named on the command line.
 */
#include "gui/CTarnwatchApp.h"

namespace tw {

CTarnwatchApp::CTarnwatchApp(EnvironmentReader env, Notifier& notifier)
    : env_(std::move(env)), notifier_(notifier) {}

bool CTarnwatchApp::InitInstance(const QStringList& arguments,
                                 const std::filesystem::path& programFolder) {
  // The lock comes first; when it is refused the user is warned and nothing else is set up.
  if (!lock_.Acquire(InstanceLock::Folder(env_))) {
    notifier_.Show({kTwiceText, "Information", MessageIcon::Warning, MessageButtons::Ok, false});
    return false;
  }
  paths_ = FindResourcePaths(programFolder);
  dataFolder_ = EnsureDataFolder(env_);
  // mid(1) skips the program name; when several ".cap" names are given, the last one wins.
  for (const QString& argument : arguments.mid(1)) {
    if (argument.endsWith(QStringLiteral(".cap"), Qt::CaseInsensitive)) captureFile_ = argument;
  }
  return true;
}

}  // namespace tw
