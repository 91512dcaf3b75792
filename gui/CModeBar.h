#pragma once

#include <QWidget>
#include <array>

#include "gui/CHoverBitmapButton.h"
#include "gui/FrameCommands.h"

namespace tw {

// The bar at the window's left edge with the three mode buttons. The current mode's button
// shows its current-mode face in every state; the others their normal, hover and pressed faces.
class CModeBar final : public QWidget {
  Q_OBJECT

 public:
  explicit CModeBar(QWidget* parent = nullptr);

  void Refresh(DisplayMode current);
  [[nodiscard]] CHoverBitmapButton* Button(DisplayMode mode) const;
  [[nodiscard]] DisplayMode Current() const { return current_; }

 signals:
  void modeChosen(DisplayMode mode);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Entry {
    DisplayMode mode;
    const char* caption;
    const char* glyph;
    CHoverBitmapButton* button;
  };
  std::array<Entry, 3> entries_;
  DisplayMode current_ = DisplayMode::Session;
};

}  // namespace tw
