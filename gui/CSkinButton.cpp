/*
 * Paints a push button entirely from pixmaps chosen by its state, with the text drawn on top in a
 * colour that also follows the state. SetSkin and SetTextColours store pictures and colours and
 * schedule a repaint. paintEvent asks CurrentPicture and TextColour which state wins, in the order
 * disabled, pushed, hovered, focused, normal. The hover flag is kept by enterEvent and leaveEvent,
 * and Pushed counts a checked button as pushed as well as a held one.
 */
#include "gui/CSkinButton.h"

#include <QFocusEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace tw {

CSkinButton::CSkinButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  // Not auto-default, so giving the button focus does not make it the dialog's default button for
  // Enter.
  setAutoDefault(false);
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
}

void CSkinButton::SetSkin(const QPixmap& normal, const QPixmap& pressed, const QPixmap& hover,
                          const QPixmap& disabled, const QPixmap& focus, DrawMode mode, bool edge,
                          int margin) {
  normal_ = normal;
  pressed_ = pressed;
  hoverPicture_ = hover;
  // The null check lets a disabled button still show a background rather than nothing.
  disabled_ = disabled.isNull() ? normal : disabled;
  focus_ = focus;
  mode_ = mode;
  edge_ = edge;
  margin_ = margin;
  update();
}

void CSkinButton::SetTextColours(const QColor& normal, const QColor& hover, const QColor& pressed) {
  normalColour_ = normal;
  hoverColour_ = hover;
  pressedColour_ = pressed;
  update();
}

QColor CSkinButton::TextColour() const {
  if (!isEnabled()) return palette().color(QPalette::Disabled, QPalette::ButtonText);
  if (Pushed()) return pressedColour_;
  // The hover colour applies only when a hover picture exists, so a skin without one keeps the
  // normal colour under the mouse, just as CurrentPicture keeps the normal picture.
  if (hover_ && !hoverPicture_.isNull()) return hoverColour_;
  return normalColour_;
}

QPoint CSkinButton::TextOffset() const {
  return isEnabled() && Pushed() ? QPoint(1, 1) : QPoint(0, 0);
}

const QPixmap& CSkinButton::CurrentPicture() const {
  if (!isEnabled()) return disabled_;
  if (Pushed()) return pressed_;
  if (hover_ && !hoverPicture_.isNull()) return hoverPicture_;
  // Focus ranks below hover: a focused button under the mouse shows the hover picture.
  if (hasFocus() && !focus_.isNull()) return focus_;
  return normal_;
}

void CSkinButton::DrawPicture(QPainter& painter, const QPixmap& picture) const {
  // A state with no picture set paints no background; only the edge and the text are drawn.
  if (picture.isNull()) return;
  switch (mode_) {
    case DrawMode::Copy:
      // Copy draws at the picture's own size from the top-left, so a larger picture is clipped and
      // a smaller one leaves the rest of the button unpainted.
      painter.drawPixmap(QPoint(0, 0), picture);
      break;
    case DrawMode::Stretch:
      painter.drawPixmap(rect(), picture);
      break;
    case DrawMode::Tile:
      painter.drawTiledPixmap(rect(), picture);
      break;
  }
}

void CSkinButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  DrawPicture(painter, CurrentPicture());
  // The text keeps margin_ + 2 pixels clear on each side; for example, margin 3 on a 128-wide
  // button leaves 118 pixels.
  QRect textRect = rect().adjusted(margin_ + 2, 0, -(margin_ + 2), 0);
  painter.setFont(font());

  if (!isEnabled()) {
    // Embossed: the light copy one pixel down-right of the grey one.
    if (edge_) {
      painter.setPen(palette().color(QPalette::Light));
      painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
    painter.setPen(palette().color(QPalette::Light));
    // Here the text is trimmed and centred, so the leading spaces used for the left-aligned
    // placement play no part.
    painter.drawText(textRect.translated(1, 1), Qt::AlignCenter | Qt::TextSingleLine,
                     text().trimmed());
    painter.setPen(palette().color(QPalette::Disabled, QPalette::ButtonText));
    painter.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, text().trimmed());
    return;
  }
  if (edge_) {
    painter.setPen(palette().color(Pushed() ? QPalette::Dark : QPalette::Light));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
  // The focus frame is drawn only when a margin is set, inset by that margin.
  if (hasFocus() && margin_ > 0) {
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.rect = rect().adjusted(margin_, margin_, -margin_, -margin_);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
  }
  // The leading spaces of a text centre it in the button's picture; where the font is wider
  // than the one they were counted for, spaces go first so the words are never cut.
  QString label = text();
  const QFontMetrics metrics(font());
  // For example, if "    OK" is wider than textRect, spaces are removed one at a time until it
  // fits or none are left; a text without leading spaces is drawn as it is, even if too wide.
  while (label.startsWith(QLatin1Char(' ')) &&
         metrics.horizontalAdvance(label) > textRect.width()) {
    label.remove(0, 1);
  }
  painter.setPen(TextColour());
  painter.drawText(textRect.translated(TextOffset()),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextShowMnemonic,
                   label);
}

void CSkinButton::enterEvent(QEnterEvent* event) {
  hover_ = true;
  update();
  QPushButton::enterEvent(event);
}

void CSkinButton::leaveEvent(QEvent* event) {
  hover_ = false;
  update();
  QPushButton::leaveEvent(event);
}

void CSkinButton::focusOutEvent(QFocusEvent* event) {
  // Clearing the down state here keeps the button from staying drawn as pushed, since Pushed reads
  // isDown, after focus leaves in the middle of a press.
  if (isDown()) setDown(false);
  QPushButton::focusOutEvent(event);
}

}  // namespace tw
