#pragma once

#include <QColor>
#include <QPixmap>
#include <QPushButton>

namespace tw {

// A push button drawn from pictures: the pressed picture while pushed, the hover picture while
// the mouse is over it, else the focus or normal picture. Its text is drawn left-aligned (the
// texts carry leading spaces to sit in the middle) in one of three colours, and shifted one pixel
// right and down while pushed.
class CSkinButton final : public QPushButton {
  Q_OBJECT

 public:
  enum class DrawMode { Copy = 0, Stretch = 1, Tile = 2 };

  explicit CSkinButton(const QString& text, QWidget* parent = nullptr);

  // A missing disabled picture takes the normal one.
  void SetSkin(const QPixmap& normal, const QPixmap& pressed, const QPixmap& hover,
               const QPixmap& disabled = {}, const QPixmap& focus = {},
               DrawMode mode = DrawMode::Copy, bool edge = false, int margin = 0);
  void SetTextColours(const QColor& normal, const QColor& hover, const QColor& pressed);

  [[nodiscard]] bool Hover() const { return hover_; }
  // The colour the text is drawn in now.
  [[nodiscard]] QColor TextColour() const;
  // Where the text starts now: the pushed state shifts it.
  [[nodiscard]] QPoint TextOffset() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void DrawPicture(QPainter& painter, const QPixmap& picture) const;
  [[nodiscard]] const QPixmap& CurrentPicture() const;
  [[nodiscard]] bool Pushed() const { return isDown() || isChecked(); }

  QPixmap normal_, pressed_, hoverPicture_, disabled_, focus_;
  DrawMode mode_ = DrawMode::Copy;
  bool edge_ = false;
  int margin_ = 0;
  bool hover_ = false;
  QColor normalColour_{Qt::black};
  QColor hoverColour_{Qt::black};
  QColor pressedColour_{Qt::black};
};

}  // namespace tw
