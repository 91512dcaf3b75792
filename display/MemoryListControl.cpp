/*
 * Keeps the main list as a vector of rows, each holding its column texts, a state image and a
 * selected mark, for runs with no window. A call that names a row outside the list changes nothing
 * and adds to outOfRange_. That counter is mutable, so const readers such as Text and StateImage
 * count their misses too. A row's texts grow on demand when a higher column is set, and a column
 * past them reads as empty.
 */
#include "display/MemoryListControl.h"

#include <iterator>

namespace tw {

void MemoryListControl::SetColumns(const std::vector<ListColumn>& columns) {
  columns_ = columns;
}

std::vector<ListColumn> MemoryListControl::Columns() const {
  return columns_;
}

void MemoryListControl::SetStateImagesShown(bool shown) {
  stateImagesShown_ = shown;
}

int MemoryListControl::RowCount() const {
  return static_cast<int>(rows_.size());
}

// Every miss is counted here, so each caller that checks a row through Exists raises the count.
bool MemoryListControl::Exists(int row) const {
  if (row >= 0 && row < RowCount()) return true;
  ++outOfRange_;
  return false;
}

void MemoryListControl::InsertRow(int row, const std::vector<std::string>& texts, int stateImage) {
  // A row equal to RowCount() appends at the end.
  if (row < 0 || row > RowCount()) {
    ++outOfRange_;
    return;
  }
  // New rows start unselected.
  rows_.insert(rows_.begin() + row, Row{texts, stateImage, false});
}

void MemoryListControl::DeleteRow(int row) {
  if (Exists(row)) rows_.erase(rows_.begin() + row);
}

void MemoryListControl::InsertRows(int row, const std::vector<std::vector<std::string>>& texts,
                                   const std::vector<int>& stateImages) {
  if (row < 0 || row > RowCount()) {
    // The base version calls InsertRow at row, row + 1 and so on, so each out-of-range call is
    // counted just as single inserts would be.
    ListControl::InsertRows(row, texts, stateImages);  // counts each call off the list
    return;
  }
  std::vector<Row> made;
  made.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    made.push_back(Row{texts[i], i < stateImages.size() ? stateImages[i] : 0, false});
  rows_.insert(rows_.begin() + row, std::make_move_iterator(made.begin()),
               std::make_move_iterator(made.end()));
}

void MemoryListControl::DeleteRows(int row, int count) {
  // Written as count > RowCount() - row so that row + count cannot overflow. With 5 rows, row 3
  // and count 3 take the fallback, which deletes row 3 twice and then counts one miss.
  if (row < 0 || count < 0 || count > RowCount() - row) {
    ListControl::DeleteRows(row, count);  // counts each call off the list
    return;
  }
  rows_.erase(rows_.begin() + row, rows_.begin() + row + count);
}

void MemoryListControl::DeleteAllRows() {
  rows_.clear();
}

void MemoryListControl::SetText(int row, int column, const std::string& text) {
  // A negative column is counted here; a missing row has already been counted by Exists, so no
  // call is counted twice.
  if (!Exists(row) || column < 0) {
    if (column < 0) ++outOfRange_;
    return;
  }
  auto& texts = rows_[static_cast<std::size_t>(row)].texts;
  const auto col = static_cast<std::size_t>(column);
  // Setting column 4 of a row with two texts grows it to five, with empty texts in between.
  if (texts.size() <= col) texts.resize(col + 1);
  texts[col] = text;
}

std::string MemoryListControl::Text(int row, int column) const {
  if (!Exists(row)) return {};
  const auto& texts = rows_[static_cast<std::size_t>(row)].texts;
  // A column past the row's texts reads as empty and is not counted as a miss.
  if (column < 0 || static_cast<std::size_t>(column) >= texts.size()) return {};
  return texts[static_cast<std::size_t>(column)];
}

void MemoryListControl::SetStateImage(int row, int image) {
  if (Exists(row)) rows_[static_cast<std::size_t>(row)].stateImage = image;
}

int MemoryListControl::StateImage(int row) const {
  return Exists(row) ? rows_[static_cast<std::size_t>(row)].stateImage : 0;
}

std::vector<int> MemoryListControl::SelectedRows() const {
  std::vector<int> selected;
  for (int i = 0; i < RowCount(); ++i)
    if (rows_[static_cast<std::size_t>(i)].selected) selected.push_back(i);
  return selected;
}

void MemoryListControl::Select(const std::vector<int>& rows) {
  for (auto& r : rows_) r.selected = false;
  // Rows outside the list are skipped without being counted.
  for (int row : rows)
    if (row >= 0 && row < RowCount()) rows_[static_cast<std::size_t>(row)].selected = true;
}

std::vector<std::string> MemoryListControl::RowTexts(int row) const {
  if (!Exists(row)) return {};
  return rows_[static_cast<std::size_t>(row)].texts;
}

}  // namespace tw
