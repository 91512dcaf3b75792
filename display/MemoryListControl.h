#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/ListControl.h"

namespace tw {

// The main list kept in memory, for the headless mode and for tests. A call that names a row
// or column that does not exist changes nothing and is counted, so a test can tell that the
// list logic never strayed off the list.
class MemoryListControl final : public ListControl {
 public:
  void SetColumns(const std::vector<ListColumn>& columns) override;
  [[nodiscard]] std::vector<ListColumn> Columns() const override;
  void SetStateImagesShown(bool shown) override;
  [[nodiscard]] bool StateImagesShown() const { return stateImagesShown_; }

  [[nodiscard]] int RowCount() const override;
  void InsertRow(int row, const std::vector<std::string>& texts, int stateImage) override;
  void DeleteRow(int row) override;
  // Each batch moves the rows below it once, not once a row.
  void InsertRows(int row, const std::vector<std::vector<std::string>>& texts,
                  const std::vector<int>& stateImages) override;
  void DeleteRows(int row, int count) override;
  void DeleteAllRows() override;
  void SetText(int row, int column, const std::string& text) override;
  [[nodiscard]] std::string Text(int row, int column) const override;
  void SetStateImage(int row, int image) override;
  [[nodiscard]] int StateImage(int row) const override;
  [[nodiscard]] std::vector<int> SelectedRows() const override;

  // Selects exactly these rows (those that exist).
  void Select(const std::vector<int>& rows);
  [[nodiscard]] std::vector<std::string> RowTexts(int row) const;
  [[nodiscard]] std::uint32_t OutOfRangeCalls() const { return outOfRange_; }

 private:
  struct Row {
    std::vector<std::string> texts;
    int stateImage = 0;
    bool selected = false;
  };
  [[nodiscard]] bool Exists(int row) const;

  std::vector<ListColumn> columns_;
  std::vector<Row> rows_;
  bool stateImagesShown_ = false;
  mutable std::uint32_t outOfRange_ = 0;
};

}  // namespace tw
