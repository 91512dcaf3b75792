#pragma once

#include <QTimer>
#include <QTreeView>
#include <functional>

#include "core/Event.h"
#include "gui/ListModel.h"

namespace tw {

// The upper pane: the main list in report style over a ListModel. Full-row and multiple
// selection; the last column fills the rest of the width. `Scrolling()` is set while the user
// scrolls the list (the vertical scroll bar held, or the wheel turning), so list updates can
// pause meanwhile.
class CMainListView final : public QTreeView {
  Q_OBJECT

 public:
  explicit CMainListView(ListModel* model, QWidget* parent = nullptr);

  [[nodiscard]] ListModel* List() const { return model_; }
  // The width a column other than the last is given: the engine's width, or its title's if
  // that is wider. The last column fills the rest.
  [[nodiscard]] int ColumnWidth(int column) const;
  // Written on the UI thread only.
  [[nodiscard]] const Flag& Scrolling() const { return scrolling_; }
  // Who else is told each time scrolling starts or ends (the engine); null: nobody.
  void SetScrollingReport(std::function<void(bool)> report) { report_ = std::move(report); }
  // How long a scroll by the wheel or the keys lasts after its last step.
  static constexpr int kScrollQuietMs = 300;

 signals:
  // A left click on a line (keyboard moves do not count).
  void lineClicked(int row);
  void lineDoubleClicked(int row);
  // The context menu is wanted at `globalPos`: the right button went down over line `row`
  // (-1: over no line, or the menu key was pressed), after the selection was made.
  void contextMenuWanted(const QPoint& globalPos, int row);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void ApplyColumnWidths();
  void SetScrolling(bool on);

  ListModel* model_;
  Flag scrolling_{0};
  std::function<void(bool)> report_;
  bool barHeld_ = false;  // a mouse button is down on the vertical scroll bar
  QTimer scrollEnd_;
};

}  // namespace tw
