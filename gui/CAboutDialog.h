#pragma once

#include <QDialog>

namespace tw {

// "About Tarnwatch": the logo, the program's name and version, and the maker's home page.
class CAboutDialog final : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* kHomePage = "https://www.calderwick.example/tarnwatch/";

  explicit CAboutDialog(QWidget* parent = nullptr);
};

}  // namespace tw
