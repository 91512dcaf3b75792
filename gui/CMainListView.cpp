#include "gui/CMainListView.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QWheelEvent>
#include <algorithm>

namespace tw {

CMainListView::CMainListView(ListModel* model, QWidget* parent) : QTreeView(parent), model_(model) {
  setModel(model_);
  setSelectionModel(model_->SelectionModel());
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setContextMenuPolicy(Qt::DefaultContextMenu);
  setIconSize(QSize(16, 16));
  header()->setStretchLastSection(true);
  header()->setSectionsMovable(false);
  header()->setTextElideMode(Qt::ElideRight);

  connect(model_, &ListModel::columnsRebuilt, this, &CMainListView::ApplyColumnWidths);
  connect(model_, &ListModel::widestTextGrew, this, &CMainListView::ApplyColumnWidths);
  connect(this, &QTreeView::clicked, this,
          [this](const QModelIndex& index) { emit lineClicked(index.row()); });
  connect(this, &QTreeView::doubleClicked, this,
          [this](const QModelIndex& index) { emit lineDoubleClicked(index.row()); });
  // Any scroll action pauses the list until the scroll ends: the mouse button let go on the
  // scroll bar (thumb, arrows held, paging in the trough), or, for the wheel and the keys,
  // a short while without another action.
  scrollEnd_.setSingleShot(true);
  scrollEnd_.setInterval(kScrollQuietMs);
  connect(&scrollEnd_, &QTimer::timeout, this, [this] { SetScrolling(false); });
  verticalScrollBar()->installEventFilter(this);
  connect(verticalScrollBar(), &QScrollBar::sliderPressed, this, [this] { SetScrolling(true); });
  connect(verticalScrollBar(), &QScrollBar::sliderReleased, this, [this] {
    if (!barHeld_) SetScrolling(false);
  });
  connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this](int action) {
    if (action == QAbstractSlider::SliderNoAction) return;
    SetScrolling(true);
    if (!barHeld_) scrollEnd_.start();
  });
  ApplyColumnWidths();
}

void CMainListView::SetScrolling(bool on) {
  if (!on) scrollEnd_.stop();
  scrolling_.store(on ? 1 : 0, std::memory_order_relaxed);
  if (report_) report_(on);
}

bool CMainListView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == verticalScrollBar()) {
    if (event->type() == QEvent::MouseButtonPress) {
      barHeld_ = true;
    } else if (event->type() == QEvent::MouseButtonRelease) {
      barHeld_ = false;
      if (scrolling_.load(std::memory_order_relaxed) != 0) SetScrolling(false);
    }
  }
  return QTreeView::eventFilter(watched, event);
}

void CMainListView::wheelEvent(QWheelEvent* event) {
  SetScrolling(true);
  scrollEnd_.start();
  QTreeView::wheelEvent(event);
}

int CMainListView::ColumnWidth(int column) const {
  const auto columns = model_->Columns();
  if (column < 0 || column >= static_cast<int>(columns.size())) return 0;
  const ListColumn& wanted = columns[static_cast<std::size_t>(column)];
  // The widths were chosen for a narrower font than this desktop's: a column is never narrower
  // than its title, so no heading is cut.
  const int title =
      header()->fontMetrics().horizontalAdvance(QString::fromStdString(wanted.title)) +
      2 * header()->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header()) + 4;
  // Nor narrower than the widest text it shows (addresses with a five-digit port, for one).
  const QString widest =
      model_->headerData(column, Qt::Horizontal, ListModel::kWidestTextRole).toString();
  const int text =
      widest.isEmpty()
          ? 0
          : fontMetrics().horizontalAdvance(widest) +
                2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1) + 2;
  return std::max({wanted.width, title, text});
}

void CMainListView::ApplyColumnWidths() {
  const int count = static_cast<int>(model_->Columns().size());
  if (count == 0) return;
  int fixed = 0;
  for (int i = 0; i + 1 < count; ++i) {
    header()->resizeSection(i, ColumnWidth(i));
    fixed += ColumnWidth(i);
  }
  // The last column takes what the others leave; the header keeps it filling on resizes.
  const int rest = viewport()->width() - fixed;
  const std::string lastTitle = model_->Columns().back().title;
  const int lastTitleWidth =
      header()->fontMetrics().horizontalAdvance(QString::fromStdString(lastTitle)) + 16;
  header()->resizeSection(count - 1, std::max(rest, lastTitleWidth));
}

void CMainListView::contextMenuEvent(QContextMenuEvent* event) {
  QModelIndex under;
  if (event->reason() == QContextMenuEvent::Mouse) {
    under = indexAt(event->pos());
    // As a left click would: the line under the pointer becomes the selection (a line that
    // is already part of it keeps the others, so the menu acts on them all), and empty space
    // below the lines clears it.
    if (!under.isValid()) {
      selectionModel()->clearSelection();
    } else if (!selectionModel()->isSelected(under)) {
      selectionModel()->select(under,
                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      selectionModel()->setCurrentIndex(under, QItemSelectionModel::NoUpdate);
    }
  }
  emit contextMenuWanted(event->globalPos(), under.isValid() ? under.row() : -1);
  event->accept();
}

}  // namespace tw
