#pragma once

#include <QMainWindow>
#include <QString>
#include <filesystem>

class QTextBrowser;

namespace tw {

// The program's help: its own HTML pages in a browser window with Back, Forward and Home.
// Links between the pages work; links to the web open in the desktop's browser.
class CHelpWindow final : public QMainWindow {
  Q_OBJECT

 public:
  explicit CHelpWindow(std::filesystem::path helpFolder, QWidget* parent = nullptr);

  // Shows `page` (a file name such as "Welcome.htm") and brings the window to the front.
  void ShowTopic(const QString& page);
  // Makes the window one of `owner`'s (nullptr: a window of its own). A modal dialog blocks
  // every window but its own, so help asked for by one must be its window to be usable. A
  // dialog's help goes back to the next modal dialog, or to no owner, when the dialog ends.
  void SetOwner(QWidget* owner);
  [[nodiscard]] QTextBrowser* Browser() const { return browser_; }

 private:
  // Beside the owner, on the side with more room, so its buttons stay in sight.
  void PlaceBeside(const QWidget& owner);

  std::filesystem::path helpFolder_;
  QTextBrowser* browser_;
};

}  // namespace tw
