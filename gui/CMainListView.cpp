#include "gui/CMainListView.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QScrollBar>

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
  connect(this, &QTreeView::clicked, this,
          [this](const QModelIndex& index) { emit lineClicked(index.row()); });
  connect(this, &QTreeView::doubleClicked, this,
          [this](const QModelIndex& index) { emit lineDoubleClicked(index.row()); });
  connect(verticalScrollBar(), &QScrollBar::sliderPressed, this,
          [this] { scrolling_->store(1, std::memory_order_relaxed); });
  connect(verticalScrollBar(), &QScrollBar::sliderReleased, this,
          [this] { scrolling_->store(0, std::memory_order_relaxed); });
  ApplyColumnWidths();
}

void CMainListView::ApplyColumnWidths() {
  const auto columns = model_->Columns();
  if (columns.empty()) return;
  int fixed = 0;
  for (std::size_t i = 0; i + 1 < columns.size(); ++i) {
    header()->resizeSection(static_cast<int>(i), columns[i].width);
    fixed += columns[i].width;
  }
  // The last column takes what the others leave; the header keeps it filling on resizes.
  const int rest = viewport()->width() - fixed;
  header()->resizeSection(static_cast<int>(columns.size()) - 1,
                          rest > 0 ? rest : columns.back().width);
}

void CMainListView::contextMenuEvent(QContextMenuEvent* event) {
  if (event->reason() == QContextMenuEvent::Mouse) {
    const QModelIndex under = indexAt(event->pos());
    // As a left click would: the line under the pointer becomes the selection, and empty
    // space below the lines clears it.
    if (!under.isValid()) {
      selectionModel()->clearSelection();
    } else if (!selectionModel()->isSelected(under)) {
      selectionModel()->select(under,
                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      selectionModel()->setCurrentIndex(under, QItemSelectionModel::NoUpdate);
    }
  }
  emit contextMenuWanted(event->globalPos());
  event->accept();
}

}  // namespace tw
