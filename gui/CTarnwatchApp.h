#pragma once

#include <QStringList>
#include <filesystem>

#include "core/Notifier.h"
#include "gui/InstanceLock.h"
#include "gui/ResourcePaths.h"
#include "shell/DataFolder.h"

namespace tw {

// The program's start: one copy at a time, the program's folders, and the command line.
class CTarnwatchApp {
 public:
  static constexpr const char* kTwiceText = "Can not run this program twice at the same time!";

  CTarnwatchApp(EnvironmentReader env, Notifier& notifier);

  // False when this copy must not run: another copy holds the instance lock (the user has been
  // told), or the arguments cannot be used. `programFolder` is the executable's folder.
  [[nodiscard]] bool InitInstance(const QStringList& arguments,
                                  const std::filesystem::path& programFolder);

  [[nodiscard]] const ResourcePaths& Paths() const { return paths_; }
  // The folder of rule files, "Error.txt" and recordings; empty if it could not be made.
  [[nodiscard]] const std::filesystem::path& DataFolder() const { return dataFolder_; }
  [[nodiscard]] std::filesystem::path ErrorLog() const { return dataFolder_ / "Error.txt"; }
  // A ".cap" file named on the command line; it is opened as the document, which loads nothing.
  [[nodiscard]] const QString& CaptureFileArgument() const { return captureFile_; }

 private:
  EnvironmentReader env_;
  Notifier& notifier_;
  InstanceLock lock_;
  ResourcePaths paths_;
  std::filesystem::path dataFolder_;
  QString captureFile_;
};

}  // namespace tw
