#pragma once

#include <QDialog>
#include <QFont>
#include <QImage>
#include <QRegion>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace tw {

class CSkinButton;

// The look shared by the Rules dialog, the rule editor and the detail viewer: no system frame,
// a window cut to the background picture's shape, dragged from any point of the background, a
// column of picture buttons at the left and a close button at the top right. The dialog's own
// controls go into Content(), the white panel of the background.
class CSkinDialog : public QDialog {
  Q_OBJECT

 public:
  // Pixels of this colour in the background's corner squares are cut out of the window.
  static constexpr QRgb kKeyColour = qRgb(5, 5, 5);
  static constexpr int kCornerSquare = 16;

  // The window shape a background gives: its whole rectangle less the key-coloured pixels of its
  // four 16x16 corner squares. Key-coloured pixels elsewhere stay.
  [[nodiscard]] static QRegion ShapeOf(const QImage& background);
  // The program's background picture.
  [[nodiscard]] static QImage DefaultBackground();

  // The dialog takes the background's size and shape (tests give small pictures).
  void SetBackground(const QImage& background);
  [[nodiscard]] const QImage& Background() const { return background_; }
  [[nodiscard]] CSkinButton* CloseImageButton() const { return close_; }
  [[nodiscard]] QLabel* Description() const { return description_; }
  [[nodiscard]] const std::vector<CSkinButton*>& TextButtons() const { return textButtons_; }

 protected:
  // `titlePicture` is a picture of the resource file (222 x 21); the ids name the close image
  // button, the description text and the title picture ("c" and the number).
  CSkinDialog(const char* titlePicture, int closeId, int descriptionId, int titleId,
              QWidget* parent);

  // The next text button of the left column.
  CSkinButton* AddTextButton(const char* text, int id);
  void SetDescription(const QString& text);
  [[nodiscard]] QVBoxLayout* ContentLayout() const { return contentLayout_; }

  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void PlaceControls();

  QImage background_;
  QFont font_;
  std::vector<CSkinButton*> textButtons_;
  CSkinButton* close_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* description_ = nullptr;
  QWidget* content_ = nullptr;
  QVBoxLayout* contentLayout_ = nullptr;
  bool dragging_ = false;
  QPoint dragOffset_;
};

}  // namespace tw
