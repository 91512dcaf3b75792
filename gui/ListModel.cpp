/*
 * Stores the main list's rows and columns and serves them to a Qt view through the table-model
 * interface. SetColumns derives a widest sample text per column, and Widen lets new lines enlarge
 * it for address columns, signalled by widestTextGrew. Cell edits emit dataChanged at once or,
 * between BeginChanges and EndChanges, widen one bounding rectangle. FlushChanges emits that
 * rectangle, and every row insertion or removal flushes first so it still names the old row
 * numbers.
 */
#include "gui/ListModel.h"

#include <QTextDocument>
#include <algorithm>

#include "gui/Pictures.h"

namespace tw {
namespace {

// The widest text the column `index` of `columns` shows, from the formats its lines are
// written in; empty for the last column (it takes the rest) and for columns whose title is
// wider than any of their texts.
QString WidestText(const std::vector<ListColumn>& columns, std::size_t index) {
  // The last column gets no sample: with three columns, index 2 gives 2 + 1 >= 3 and returns
  // empty.
  if (index + 1 >= columns.size()) return {};
  const std::string& title = columns[index].title;
  // "%03d.%03d.%03d.%03d" and ":%4d"; IPv6 lines widen it (ListModel::Widen).
  if (title.ends_with("IP Address")) return QStringLiteral("255.255.255.255:65535");
  // A Time column followed by Error Message is the error log's full timestamp, so it is tested
  // before the plain Time case below would catch it.
  if (title == "Time" && columns[index + 1].title == "Error Message") {
    return QStringLiteral("0000-00-00-00-00-00");  // the error log's "%Y-%m-%d-%H-%M-%S"
  }
  if (title == "Time" || title == "Occurrence time") return QStringLiteral("00:00:00");
  if (title.ends_with("quantity")) return QStringLiteral("4294967295");
  if (title == "No.") return QStringLiteral("000000");
  if (title == "Direction") return QStringLiteral("Outgoing");
  if (title == "Protocol") return QStringLiteral("OTHER");
  return {};
}

}  // namespace

ListModel::ListModel(QObject* parent) : QAbstractTableModel(parent), selection_(this) {
  for (int i = 1; i < static_cast<int>(stateIcons_.size()); ++i) {
    stateIcons_[static_cast<std::size_t>(i)] = Pictures::StateImage(i);
  }
}

void ListModel::SetColumns(const std::vector<ListColumn>& columns) {
  beginResetModel();
  columns_ = columns;
  widest_.clear();
  grows_.clear();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    widest_.push_back(WidestText(columns_, i));
    // Only non-last columns whose title ends with IP Address may grow, matching WidestText, which
    // returns nothing for the last column.
    grows_.push_back(i + 1 < columns_.size() && columns_[i].title.ends_with("IP Address"));
  }
  endResetModel();
  emit columnsRebuilt();
}

void ListModel::SetStateImagesShown(bool shown) {
  if (stateImagesShown_ == shown) return;
  stateImagesShown_ = shown;
  // One signal over column 0 of every row repaints all icons; with no columns index() would be
  // invalid, hence the check.
  if (!rows_.empty() && columnCount() > 0)
    emit dataChanged(index(0, 0), index(RowCount() - 1, 0), {Qt::DecorationRole});
}

bool ListModel::Widen(const std::vector<std::string>& texts) {
  bool grew = false;
  // A line with fewer texts than columns checks only those it has; texts beyond the columns are
  // ignored.
  const std::size_t columns = std::min(texts.size(), grows_.size());
  for (std::size_t i = 0; i < columns; ++i) {
    // Byte length against the current sample: a 30-character text replaces the 21-character IPv4
    // sample, and a later shorter one changes nothing.
    if (!grows_[i] || static_cast<qsizetype>(texts[i].size()) <= widest_[i].size()) continue;
    widest_[i] = QString::fromLatin1(texts[i].data(), static_cast<qsizetype>(texts[i].size()));
    grew = true;
  }
  return grew;
}

void ListModel::InsertRows(int row, const std::vector<std::vector<std::string>>& texts,
                           const std::vector<int>& stateImages) {
  if (texts.empty()) return;
  bool grew = false;
  // Widen is written first so it runs for every line; with grew first, the || would skip it after
  // the first growth.
  for (const auto& line : texts) grew = Widen(line) || grew;
  FlushChanges();
  // An out-of-range position is clamped: row 99 in a 5-row list appends at 5, and -3 inserts at 0.
  row = std::clamp(row, 0, RowCount());
  const int count = static_cast<int>(texts.size());
  beginInsertRows({}, row, row + count - 1);
  std::vector<Row> added;
  added.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    added.push_back(Row{texts[i], i < stateImages.size() ? stateImages[i] : 0});
  rows_.insert(rows_.begin() + row, std::make_move_iterator(added.begin()),
               std::make_move_iterator(added.end()));
  endInsertRows();
  if (grew) emit widestTextGrew();
}

void ListModel::DeleteRows(int row, int count) {
  if (row < 0 || count <= 0 || row >= RowCount()) return;
  // The count is cut to the rows that exist: row 3, count 10 in a 5-row list removes rows 3 and 4
  // only.
  count = std::min(count, RowCount() - row);
  FlushChanges();
  beginRemoveRows({}, row, row + count - 1);
  rows_.erase(rows_.begin() + row, rows_.begin() + row + count);
  endRemoveRows();
}

void ListModel::BeginChanges() {
  batching_ = true;
}

void ListModel::EndChanges() {
  FlushChanges();
  batching_ = false;
}

void ListModel::CellChanged(int row, int column, const QList<int>& roles) {
  if (!batching_) {
    const QModelIndex changed = index(row, column);
    emit dataChanged(changed, changed, roles);
    return;
  }
  // The first change of a batch starts the rectangle at that cell; later ones stretch it, e.g.
  // cells (2,1) then (5,0) give rows 2 to 5, columns 0 to 1.
  if (changedTop_ < 0) {
    changedTop_ = changedBottom_ = row;
    changedLeft_ = changedRight_ = column;
    return;
  }
  changedTop_ = std::min(changedTop_, row);
  changedBottom_ = std::max(changedBottom_, row);
  changedLeft_ = std::min(changedLeft_, column);
  changedRight_ = std::max(changedRight_, column);
}

// Before rows come or go, so that the range still names the rows that changed.
void ListModel::FlushChanges() {
  if (changedTop_ < 0) return;
  // Rows or columns may have shrunk since the change was recorded, so the range is clipped; if
  // nothing remains, no signal is sent.
  const int bottom = std::min(changedBottom_, RowCount() - 1);
  const int right = std::min(changedRight_, columnCount() - 1);
  if (changedTop_ <= bottom && changedLeft_ <= right)
    emit dataChanged(index(changedTop_, changedLeft_), index(bottom, right));
  changedTop_ = changedBottom_ = -1;
}

void ListModel::InsertRow(int row, const std::vector<std::string>& texts, int stateImage) {
  FlushChanges();
  row = std::clamp(row, 0, RowCount());
  const bool grew = Widen(texts);
  beginInsertRows({}, row, row);
  rows_.insert(rows_.begin() + row, Row{texts, stateImage});
  endInsertRows();
  if (grew) emit widestTextGrew();
}

void ListModel::DeleteRow(int row) {
  if (!ValidRow(row)) return;
  FlushChanges();
  beginRemoveRows({}, row, row);
  rows_.erase(rows_.begin() + row);
  endRemoveRows();
}

void ListModel::DeleteAllRows() {
  if (rows_.empty()) return;
  // A reset repaints everything, so a pending range is dropped rather than emitted against rows
  // that are gone.
  changedTop_ = changedBottom_ = -1;
  beginResetModel();
  rows_.clear();
  endResetModel();
}

void ListModel::SetText(int row, int column, const std::string& text) {
  if (!ValidRow(row) || column < 0) return;
  auto& texts = rows_[static_cast<std::size_t>(row)].texts;
  // A row may hold fewer texts than columns; setting column 4 of a 2-text row pads columns 2 and 3
  // with empty strings.
  if (static_cast<std::size_t>(column) >= texts.size()) {
    texts.resize(static_cast<std::size_t>(column) + 1);
  }
  texts[static_cast<std::size_t>(column)] = text;
  // A text beyond the shown columns is kept for the engine but has no cell to repaint.
  if (column < columnCount()) CellChanged(row, column, {Qt::DisplayRole});
}

std::string ListModel::Text(int row, int column) const {
  if (!ValidRow(row) || column < 0) return {};
  const auto& texts = rows_[static_cast<std::size_t>(row)].texts;
  if (static_cast<std::size_t>(column) >= texts.size()) return {};
  return texts[static_cast<std::size_t>(column)];
}

void ListModel::SetStateImage(int row, int image) {
  if (!ValidRow(row)) return;
  rows_[static_cast<std::size_t>(row)].stateImage = image;
  // The state image lives in column 0's decoration, so only that cell is announced, for both the
  // icon and the raw number.
  if (columnCount() > 0) CellChanged(row, 0, {Qt::DecorationRole, kStateImageRole});
}

int ListModel::StateImage(int row) const {
  return ValidRow(row) ? rows_[static_cast<std::size_t>(row)].stateImage : 0;
}

std::vector<int> ListModel::SelectedRows() const {
  std::vector<int> rows;
  // selectedIndexes lists one index per selected cell, so rows repeat across columns; sort and
  // unique leave each row once, ascending.
  for (const QModelIndex& selected : selection_.selectedIndexes()) rows.push_back(selected.row());
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

int ListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : RowCount();
}

int ListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant ListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || !ValidRow(index.row())) return {};
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole: {
      const std::string text = Text(index.row(), index.column());
      if (role == Qt::ToolTipRole && text.empty()) return {};
      const QString shown = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
      // A tool tip that looks like HTML is drawn as HTML, and line texts carry bytes from
      // packets (DNS names): the tip is always this text, escaped.
      if (role == Qt::ToolTipRole) return Qt::convertFromPlainText(shown, Qt::WhiteSpaceNoWrap);
      // A line is one line high: a line end kept in a text (a whois answer's) shows as a space.
      QString line = shown;
      line.replace(QLatin1Char('\r'), QLatin1Char(' '))
          .replace(QLatin1Char('\n'), QLatin1Char(' '));
      return line;
    }
    case Qt::DecorationRole:
      if (index.column() == 0 && stateImagesShown_ && row.stateImage > 0 &&
          row.stateImage < static_cast<int>(stateIcons_.size())) {
        return stateIcons_[static_cast<std::size_t>(row.stateImage)];
      }
      return {};
    case kStateImageRole:
      // Returned whether or not icons are shown, so delegates and tests see the number while icons
      // are hidden.
      return row.stateImage;
    default:
      return {};
  }
}

QVariant ListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 ||
      section >= static_cast<int>(columns_.size())) {
    return {};
  }
  const ListColumn& column = columns_[static_cast<std::size_t>(section)];
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
    return QString::fromStdString(column.title);
  }
  if (role == kColumnWidthRole) return column.width;
  // widest_ gets one entry per column in SetColumns, so any section passing the check above is in
  // range.
  if (role == kWidestTextRole) return widest_[static_cast<std::size_t>(section)];
  return {};
}

}  // namespace tw
