#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tw {

struct ListColumn {
  std::string title;
  int width = 0;  // pixels; the window lets the last column fill the rest
};

// The main list as the engine sees it: rows of column texts with a state image per row. The
// window shows it in a view over a model; tests and the headless mode keep it in memory.
// Row 0 is the top line. Called on the user-interface thread only.
class ListControl {
 public:
  virtual ~ListControl() = default;

  virtual void SetColumns(const std::vector<ListColumn>& columns) = 0;
  [[nodiscard]] virtual std::vector<ListColumn> Columns() const = 0;
  // Session lines show state images; the other modes show none.
  virtual void SetStateImagesShown(bool shown) = 0;

  [[nodiscard]] virtual int RowCount() const = 0;
  // Inserts before `row` (0: at the top; RowCount(): at the end). Missing texts are empty.
  virtual void InsertRow(int row, const std::vector<std::string>& texts, int stateImage) = 0;
  virtual void DeleteRow(int row) = 0;
  virtual void DeleteAllRows() = 0;
  virtual void SetText(int row, int column, const std::string& text) = 0;
  [[nodiscard]] virtual std::string Text(int row, int column) const = 0;
  virtual void SetStateImage(int row, int image) = 0;
  [[nodiscard]] virtual int StateImage(int row) const = 0;
  // Selected rows in list order.
  [[nodiscard]] virtual std::vector<int> SelectedRows() const = 0;

  // Changes in batches, each of which a view takes at once; the selection follows its rows.
  // Inserts the rows before `row`, the first one there.
  virtual void InsertRows(int row, const std::vector<std::vector<std::string>>& texts,
                          const std::vector<int>& stateImages) {
    for (std::size_t i = 0; i < texts.size(); ++i)
      InsertRow(row + static_cast<int>(i), texts[i], i < stateImages.size() ? stateImages[i] : 0);
  }
  // Deletes `count` rows from `row` on.
  virtual void DeleteRows(int row, int count) {
    for (int i = 0; i < count; ++i) DeleteRow(row);
  }
  // Texts and state images set between the two calls may reach the view as one change.
  virtual void BeginChanges() {}
  virtual void EndChanges() {}
};

}  // namespace tw
