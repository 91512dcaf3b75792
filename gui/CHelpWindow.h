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
  [[nodiscard]] QTextBrowser* Browser() const { return browser_; }

 private:
  std::filesystem::path helpFolder_;
  QTextBrowser* browser_;
};

}  // namespace tw
