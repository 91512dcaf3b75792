/*
 * Builds a frameless dialog whose size, window shape and look all come from one background image.
 * The constructor creates the close button, the title label and a white content panel holding a
 * hidden description label, then SetBackground fixes the size, cuts the mask with ShapeOf and
 * positions the controls with PlaceControls. Subclasses add left-column buttons with
 * AddTextButton, in the order they should stack. Mouse presses that reach the dialog itself start
 * a drag that moves the window until the left button is released.
 */
#include "gui/CSkinDialog.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/CSkinButton.h"
#include "gui/Pictures.h"

namespace tw {

namespace {

// Positions in the background picture (700 x 540).
constexpr QRect kTitle(116, 30, 222, 21);
// Text buttons are 128 x 31 and stacked every 40 pixels from y 97, so the third button (position
// 2) lands at y 177.
constexpr QSize kTextButton(128, 31);
constexpr int kTextButtonX = 9;
constexpr int kTextButtonY = 97;
constexpr int kTextButtonStep = 40;
constexpr QSize kCloseButton(21, 20);
constexpr int kCloseButtonRight = 9;  // x 670 in a 700 wide picture
constexpr int kCloseButtonY = 6;
// The white panel that holds the dialog's own controls.
constexpr int kContentLeft = 152;
constexpr int kContentTop = 70;
constexpr int kContentRightMargin = 12;
constexpr int kContentBottomMargin = 12;

const QColor kButtonText(15, 47, 152);
const QColor kButtonTextLit(255, 255, 0);
const QColor kDescriptionText(0, 128, 0);

// Renders a named SVG from the resources at the given size; for example, "close-normal" becomes
// ":/skin/close-normal.svg".
QPixmap Picture(const char* name, QSize size) {
  return Pictures::Render(QStringLiteral(":/skin/%1.svg").arg(QLatin1String(name)), size.width(),
                          size.height());
}

}  // namespace

QRegion CSkinDialog::ShapeOf(const QImage& background) {
  const int width = background.width();
  const int height = background.height();
  // The shape starts as the full rectangle; only pixels inside the corner squares are ever
  // subtracted.
  QRegion shape(0, 0, width, height);
  // On a picture narrower or shorter than 16 pixels these origins go negative; the clamping below
  // keeps the scan inside the image, and the squares then overlap.
  const QPoint corners[4] = {{0, 0},
                             {width - kCornerSquare, 0},
                             {0, height - kCornerSquare},
                             {width - kCornerSquare, height - kCornerSquare}};
  for (const QPoint& corner : corners) {
    const int left = std::max(0, corner.x());
    const int top = std::max(0, corner.y());
    const int right = std::min(width, corner.x() + kCornerSquare);
    const int bottom = std::min(height, corner.y() + kCornerSquare);
    for (int x = left; x < right; ++x) {
      int y = top;
      while (y < bottom) {
        // Only the RGB bits are compared, with the alpha byte masked off on both sides.
        if ((background.pixel(x, y) & 0xFFFFFF) != (kKeyColour & 0xFFFFFF)) {
          ++y;
          continue;
        }
        // A whole vertical run of key pixels is removed as one region one pixel wide; for example,
        // a column whose top 5 pixels are key-coloured loses the rectangle (x, 0, 1, 5).
        const int runStart = y;
        while (y < bottom && (background.pixel(x, y) & 0xFFFFFF) == (kKeyColour & 0xFFFFFF)) ++y;
        shape -= QRegion(x, runStart, 1, y - runStart);
      }
    }
  }
  return shape;
}

QImage CSkinDialog::DefaultBackground() {
  // Drawn at exactly one device pixel per point, so the key colour stays exact.
  return Picture("background", QSize(700, 540)).toImage().convertToFormat(QImage::Format_RGB32);
}

CSkinDialog::CSkinDialog(const char* titlePicture, int closeId, int descriptionId, int titleId,
                         QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  // The families are tried in order; this bold 14-pixel font is shared by the description and
  // every text button.
  font_.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                     QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans")});
  font_.setPixelSize(14);
  font_.setBold(true);

  close_ = new CSkinButton(QString(), this);
  close_->setObjectName(QStringLiteral("c%1").arg(closeId));
  close_->setAccessibleName(QStringLiteral("Close"));
  close_->setToolTip(QStringLiteral("Close"));
  close_->SetSkin(Picture("close-normal", kCloseButton), Picture("close-pressed", kCloseButton),
                  Picture("close-hover", kCloseButton));
  // With no focus, clicking close does not take focus from the content controls, and Tab skips it.
  close_->setFocusPolicy(Qt::NoFocus);
  connect(close_, &CSkinButton::clicked, this, &QDialog::reject);

  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("c%1").arg(titleId));
  // The title is rendered at the screen's device pixel ratio, unlike the background, which must
  // keep one pixel per point for the key colour.
  title_->setPixmap(
      Pictures::Render(QStringLiteral(":/skin/%1.svg").arg(QLatin1String(titlePicture)),
                       kTitle.width(), kTitle.height(), devicePixelRatioF()));

  content_ = new QWidget(this);
  content_->setObjectName(QStringLiteral("skinContent"));
  QPalette white = content_->palette();
  white.setColor(QPalette::Window, Qt::white);
  content_->setPalette(white);
  contentLayout_ = new QVBoxLayout(content_);
  contentLayout_->setContentsMargins(0, 0, 0, 0);
  description_ = new QLabel(content_);
  description_->setObjectName(QStringLiteral("c%1").arg(descriptionId));
  description_->setFont(font_);
  description_->setWordWrap(true);
  QPalette green = description_->palette();
  green.setColor(QPalette::WindowText, kDescriptionText);
  description_->setPalette(green);
  // The description stays hidden until SetDescription gives it non-empty text.
  description_->hide();
  contentLayout_->addWidget(description_);

  // Applying the default background last means the size, mask and control positions are all set
  // before a subclass adds anything.
  SetBackground(DefaultBackground());
}

void CSkinDialog::SetBackground(const QImage& background) {
  background_ = background;
  setFixedSize(background_.size());
  // The mask is recomputed from each new background, so the window shape always matches the
  // picture shown.
  setMask(ShapeOf(background_));
  PlaceControls();
  update();
}

void CSkinDialog::PlaceControls() {
  const int width = background_.width();
  const int height = background_.height();
  // The close button is anchored to the right edge: in a 700-wide picture its x is 700 - 9 - 21 =
  // 670.
  close_->setGeometry(
      QRect(QPoint(width - kCloseButtonRight - kCloseButton.width(), kCloseButtonY), kCloseButton));
  title_->setGeometry(kTitle);
  // The content panel runs from (152, 70) to 12 pixels short of the right and bottom edges; 700 x
  // 540 gives 536 x 458. Small test backgrounds are clamped to zero.
  content_->setGeometry(QRect(kContentLeft, kContentTop,
                              std::max(0, width - kContentLeft - kContentRightMargin),
                              std::max(0, height - kContentTop - kContentBottomMargin)));
}

CSkinButton* CSkinDialog::AddTextButton(const char* text, int id) {
  auto* button = new CSkinButton(QString::fromLatin1(text), this);
  button->setObjectName(QStringLiteral("c%1").arg(id));
  button->setFont(font_);
  // The pressed picture is reused as the hover picture, so hovering looks like pressing except for
  // the one-pixel text shift; hover and pressed text share the lit colour.
  button->SetSkin(Picture("button-normal", kTextButton), Picture("button-pressed", kTextButton),
                  Picture("button-pressed", kTextButton));
  button->SetTextColours(kButtonText, kButtonTextLit, kButtonTextLit);
  // The position is the number of buttons already added, so the order of the calls sets the
  // vertical order.
  const int position = static_cast<int>(textButtons_.size());
  button->setGeometry(
      QRect(QPoint(kTextButtonX, kTextButtonY + kTextButtonStep * position), kTextButton));
  textButtons_.push_back(button);
  return button;
}

void CSkinDialog::SetDescription(const QString& text) {
  description_->setText(text);
  // Hiding the empty label keeps it from taking space in the content layout.
  description_->setVisible(!text.isEmpty());
}

void CSkinDialog::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The background is drawn unscaled at the origin; the dialog is fixed to its size.
  painter.drawImage(QPoint(0, 0), background_);
}

void CSkinDialog::mousePressEvent(QMouseEvent* event) {
  // Only presses no control took reach the dialog: those drag it.
  if (event->button() != Qt::LeftButton) return QDialog::mousePressEvent(event);
  dragging_ = true;
  // The offset between the cursor and the window's top-left keeps the grabbed point under the
  // cursor while moving.
  dragOffset_ = event->globalPosition().toPoint() - pos();
  event->accept();
}

void CSkinDialog::mouseMoveEvent(QMouseEvent* event) {
  // The window moves only after a drag has begun and while the left button is still held.
  if (!dragging_ || !(event->buttons() & Qt::LeftButton)) return QDialog::mouseMoveEvent(event);
  move(event->globalPosition().toPoint() - dragOffset_);
  event->accept();
}

void CSkinDialog::mouseReleaseEvent(QMouseEvent* event) {
  // Only a left-button release ends the drag.
  if (event->button() == Qt::LeftButton) dragging_ = false;
  QDialog::mouseReleaseEvent(event);
}

}  // namespace tw
