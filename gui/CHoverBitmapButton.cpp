/*
 * Paints a button entirely from four pixmaps, picking one on each paint in this order: pressed,
 * then hover, then disabled, then normal. The enter and leave events set and clear the hover flag
 * and ask for a repaint.
 */
#include "gui/CHoverBitmapButton.h"

#include <QPainter>

namespace tw {

CHoverBitmapButton::CHoverBitmapButton(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

void CHoverBitmapButton::SetBitmaps(const QPixmap& normal, const QPixmap& hover,
                                    const QPixmap& pressed, const QPixmap& disabled) {
  normal_ = normal;
  hover_ = hover;
  pressed_ = pressed;
  disabled_ = disabled;
  update();
}

QSize CHoverBitmapButton::sizeHint() const {
  // Without a normal picture the hint is 127 by 41. Otherwise it is the pixmap's size in logical
  // pixels, so a high-DPI pixmap does not double the button.
  return normal_.isNull() ? QSize(127, 41) : normal_.deviceIndependentSize().toSize();
}

void CHoverBitmapButton::paintEvent(QPaintEvent*) {
  // Hover is checked before disabled, so a disabled button under the mouse shows its hover
  // picture.
  const QPixmap& picture = isDown()       ? pressed_
                           : hovered_     ? hover_
                           : !isEnabled() ? disabled_
                                          : normal_;
  QPainter painter(this);
  painter.drawPixmap(rect(), picture);
}

void CHoverBitmapButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void CHoverBitmapButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

}  // namespace tw
