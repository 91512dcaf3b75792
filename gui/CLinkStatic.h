#pragma once

#include <QColor>
#include <QLabel>
#include <QUrl>
#include <functional>

namespace tw {

class Notifier;

// A text that opens its target when clicked: link blue until opened, then the visited purple;
// underlined, sized to its text, with the target as its tooltip.
class CLinkStatic final : public QLabel {
  Q_OBJECT

 public:
  static constexpr QRgb kLinkColour = qRgb(0, 0, 238);
  static constexpr QRgb kVisitedColour = qRgb(85, 26, 139);
  static constexpr const char* kOpenFailed = "Unable to open hyperlink:\n\n";
  static constexpr const char* kNoApplication =
      "There is no application associated\nwith the given filename extension.";

  // `notifier` shows the box when the target cannot be opened; without one a message box does.
  explicit CLinkStatic(const QString& text, Notifier* notifier, QWidget* parent = nullptr);

  // The target; an empty text shows the target, and an empty target is the text.
  void SetTarget(const QString& target);
  [[nodiscard]] const QString& Target() const { return target_; }
  void SetVisited(bool visited);
  [[nodiscard]] bool Visited() const { return visited_; }
  void SetUnderline(bool underline);
  [[nodiscard]] QColor Colour() const;

  // How a target is opened; QDesktopServices unless replaced (tests). True when it opened.
  std::function<bool(const QUrl&)> open;

  // Opens the target as a click does.
  void Follow();

 signals:
  void followed(bool opened);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Restyle();

  Notifier* notifier_;
  QString target_;
  bool visited_ = false;
  bool underline_ = true;
};

}  // namespace tw
