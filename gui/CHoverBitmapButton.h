#pragma once

#include <QAbstractButton>
#include <QPixmap>

namespace tw {

// A button drawn entirely from four pictures: pressed while pushed, hover while the mouse is
// over it, disabled when disabled, else normal.
class CHoverBitmapButton final : public QAbstractButton {
  Q_OBJECT

 public:
  explicit CHoverBitmapButton(QWidget* parent = nullptr);

  void SetBitmaps(const QPixmap& normal, const QPixmap& hover, const QPixmap& pressed,
                  const QPixmap& disabled);
  [[nodiscard]] const QPixmap& Normal() const { return normal_; }
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QPixmap normal_, hover_, pressed_, disabled_;
  bool hovered_ = false;
};

}  // namespace tw
