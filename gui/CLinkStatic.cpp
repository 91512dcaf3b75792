/*
 * Turns a plain-text label into a link that works with both mouse and keyboard. A left click
 * released inside it, or Space or Enter, calls Follow, which opens the target through the
 * replaceable open function. If that succeeds, the link is marked visited and recoloured through
 * Restyle; if it fails, the program beeps and warns through the notifier or a message box. Either
 * way, the followed signal reports the result.
 */
#include "gui/CLinkStatic.h"

#include <QApplication>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>

#include "core/Notifier.h"

namespace tw {

CLinkStatic::CLinkStatic(const QString& text, Notifier* notifier, QWidget* parent)
    : QLabel(text, parent), notifier_(notifier) {
  open = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  if (!text.isEmpty()) SetTarget(text);
  Restyle();
}

// The order matters. An empty text first takes the target, then an empty target takes the text, so
// whichever one is given fills the other; for example, SetTarget("") on text "x" makes the target
// "x".
void CLinkStatic::SetTarget(const QString& target) {
  target_ = target;
  if (text().isEmpty()) setText(target);
  if (target_.isEmpty()) target_ = text();
  setToolTip(target_);
  adjustSize();
}

void CLinkStatic::SetVisited(bool visited) {
  visited_ = visited;
  Restyle();
}

void CLinkStatic::SetUnderline(bool underline) {
  underline_ = underline;
  Restyle();
}

QColor CLinkStatic::Colour() const {
  return QColor::fromRgb(visited_ ? kVisitedColour : kLinkColour);
}

void CLinkStatic::Restyle() {
  QPalette colours = palette();
  colours.setColor(QPalette::WindowText, Colour());
  setPalette(colours);
  QFont underlined = font();
  underlined.setUnderline(underline_);
  setFont(underlined);
  update();
}

void CLinkStatic::Follow() {
  // An empty open function counts as a failed open, so it gives the beep and the warning.
  const bool opened = open && open(QUrl(target_));
  if (opened) {
    SetVisited(true);
  } else {
    QApplication::beep();
    const std::string text = std::string(kOpenFailed) + kNoApplication;
    if (notifier_) {
      notifier_->Show({text, "Warning", MessageIcon::Warning, MessageButtons::Ok, true});
    } else {
      QMessageBox::warning(window(), QStringLiteral("Warning"), QString::fromLatin1(text));
    }
  }
  emit followed(opened);
}

void CLinkStatic::mousePressEvent(QMouseEvent* event) {
  // A link is a control: a press on it is its own, not the start of dragging its window.
  if (event->button() == Qt::LeftButton) {
    event->accept();
    return;
  }
  QLabel::mousePressEvent(event);
}

void CLinkStatic::mouseReleaseEvent(QMouseEvent* event) {
  // Releasing the button outside the label cancels the click, as it does for a push button.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    Follow();
    return;
  }
  QLabel::mouseReleaseEvent(event);
}

void CLinkStatic::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
      event->key() == Qt::Key_Enter) {
    Follow();
    return;
  }
  QLabel::keyPressEvent(event);
}

}  // namespace tw
