/*
 * Shows a vertical strip of three mode buttons (Session, Packet, Error Message), each a
 * CHoverBitmapButton stacked under the one before it. Each button's pictures are drawn by Face
 * from an SVG face, the mode's glyph and its caption. Refresh redraws every button for the current
 * mode. A click emits modeChosen with that button's mode. The constructor calls Refresh once, so
 * the buttons have pictures before the bar is first shown.
 */
#include "gui/CModeBar.h"

#include <QPainter>

#include "gui/Pictures.h"

namespace tw {
namespace {

constexpr int kFaceWidth = 127;
constexpr int kFaceHeight = 41;

// One button picture: the face, the mode's glyph on a white badge, and the caption beside it,
// in the largest size up to 9 points that fits the face.
QPixmap Face(const char* face, const char* glyph, const QString& caption, const QColor& ink,
             int shift, QFont font) {
  const qreal ratio = 2.0;
  QPixmap picture = Pictures::Render(QStringLiteral(":/modebar/%1.svg").arg(face), kFaceWidth,
                                     kFaceHeight, ratio);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(28, 52, 84, 90), 1.0));
  painter.setBrush(QColor(255, 255, 255, 235));
  // The badge is centred at (25.5, 20.5) with radius 12, so it spans x 13.5 to 37.5. The 18-pixel
  // glyph drawn at x 17 to 35 sits inside it. A shift of 1 moves badge, glyph and text one pixel
  // down and right.
  painter.drawEllipse(QPointF(25.5 + shift, 20.5 + shift), 12.0, 12.0);
  const QPixmap mark =
      Pictures::Render(QStringLiteral(":/modebar/%1.svg").arg(glyph), 18, 18, ratio);
  painter.drawPixmap(QPoint(17 + shift, 12 + shift), mark);
  // The caption box starts right of the badge and is 127 - 41 - 9 = 77 pixels wide.
  const QRect text(41 + shift, shift, kFaceWidth - 41 - 9, kFaceHeight);
  // Tries 9, 8.5, … 6.5 points. If even 6.5 is too wide, the loop ends with 6.5 still set and the
  // caption may overflow the box.
  for (qreal points = 9.0; points > 6.0; points -= 0.5) {
    font.setPointSizeF(points);
    if (QFontMetrics(font).horizontalAdvance(caption) <= text.width()) break;
  }
  painter.setFont(font);
  painter.setPen(ink);
  painter.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, caption);
  return picture;
}

}  // namespace

CModeBar::CModeBar(QWidget* parent)
    : QWidget(parent),
      entries_{{{DisplayMode::Session, "Session Mode", "session", nullptr},
                {DisplayMode::Packet, "Packet Mode", "packet", nullptr},
                {DisplayMode::ErrorMessage, "Error Message", "errorlog", nullptr}}} {
  setObjectName("ModeBar");
  // 127 + 6 = 133 pixels wide; the minimum height is 10 + 3 × 41 + 10 = 143.
  setFixedWidth(kFaceWidth + 6);
  setMinimumHeight(10 + 3 * kFaceHeight + 10);
  int top = 10;
  for (Entry& entry : entries_) {
    entry.button = new CHoverBitmapButton(this);
    entry.button->setObjectName(entry.caption);
    entry.button->setText(entry.caption);
    entry.button->setAccessibleName(entry.caption);
    entry.button->setToolTip(entry.caption);
    // Buttons start at tops 10, 51 and 92.
    entry.button->setGeometry(0, top, kFaceWidth, kFaceHeight);
    top += kFaceHeight;
    const DisplayMode mode = entry.mode;
    connect(entry.button, &QAbstractButton::clicked, this, [this, mode] { emit modeChosen(mode); });
  }
  Refresh(DisplayMode::Session);
}

void CModeBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QLinearGradient shade(0, 0, 0, height());
  shade.setColorAt(0, QColor(233, 239, 246));
  shade.setColorAt(1, QColor(213, 223, 235));
  painter.fillRect(rect(), shade);
  painter.setPen(QColor(160, 176, 196));
  painter.drawLine(width() - 1, 0, width() - 1, height());
}

// Null for a mode none of the three entries holds.
CHoverBitmapButton* CModeBar::Button(DisplayMode mode) const {
  for (const Entry& entry : entries_) {
    if (entry.mode == mode) return entry.button;
  }
  return nullptr;
}

void CModeBar::Refresh(DisplayMode current) {
  current_ = current;
  QFont font = this->font();
  font.setBold(true);
  for (const Entry& entry : entries_) {
    const QString caption = QString::fromLatin1(entry.caption);
    if (entry.mode == current) {
      const QPixmap face =
          Face("face-current", entry.glyph, caption, QColor(255, 255, 255), 0, font);
      // One face serves every state, so hovering over or pressing the current mode's button
      // changes nothing.
      entry.button->SetBitmaps(face, face, face, face);
    } else {
      const QColor ink(28, 52, 84);
      entry.button->SetBitmaps(Face("face-normal", entry.glyph, caption, ink, 0, font),
                               Face("face-hover", entry.glyph, caption, ink, 0, font),
                               Face("face-pressed", entry.glyph, caption, ink, 1, font),
                               Face("face-pressed", entry.glyph, caption, ink, 1, font));
    }
    entry.button->setToolTip(caption);
  }
}

}  // namespace tw
