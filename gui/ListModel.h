#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QItemSelectionModel>
#include <array>
#include <string>
#include <vector>

#include "display/ListControl.h"

namespace tw {

// The main list for the window: the engine writes rows through ListControl, a QTreeView shows
// them. Column 0 carries the row's state image as its decoration while state images are shown
// (session lines). The model owns the selection model the view must use, so the engine reads
// the user's selection through SelectedRows(). Texts are single-byte text and shown as Latin-1.
class ListModel final : public QAbstractTableModel, public ListControl {
  Q_OBJECT

 public:
  // The row's state image number, an int, for tests and delegates.
  static constexpr int kStateImageRole = Qt::UserRole + 1;
  // The configured pixel width of a column, from headerData().
  static constexpr int kColumnWidthRole = Qt::UserRole + 2;
  // The widest text a column shows, from headerData(): the view keeps the column wide enough
  // for it in the font it draws with. Empty where any width will do. An address column starts
  // with the widest IPv4 text and grows to the longest text its lines brought since the
  // columns were set (IPv6 addresses are longer), telling the view by widestTextGrew().
  static constexpr int kWidestTextRole = Qt::UserRole + 3;

  explicit ListModel(QObject* parent = nullptr);

  QItemSelectionModel* SelectionModel() { return &selection_; }

  // ListControl
  void SetColumns(const std::vector<ListColumn>& columns) override;
  [[nodiscard]] std::vector<ListColumn> Columns() const override { return columns_; }
  void SetStateImagesShown(bool shown) override;
  [[nodiscard]] int RowCount() const override { return static_cast<int>(rows_.size()); }
  void InsertRow(int row, const std::vector<std::string>& texts, int stateImage) override;
  void DeleteRow(int row) override;
  void DeleteAllRows() override;
  void SetText(int row, int column, const std::string& text) override;
  [[nodiscard]] std::string Text(int row, int column) const override;
  void SetStateImage(int row, int image) override;
  [[nodiscard]] int StateImage(int row) const override;
  [[nodiscard]] std::vector<int> SelectedRows() const override;
  void InsertRows(int row, const std::vector<std::vector<std::string>>& texts,
                  const std::vector<int>& stateImages) override;
  void DeleteRows(int row, int count) override;
  void BeginChanges() override;
  void EndChanges() override;

  // QAbstractItemModel
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 signals:
  // The columns were replaced; the view lays out their widths again.
  void columnsRebuilt();
  // A line brought an address column a text longer than any before; the view widens it.
  void widestTextGrew();

 private:
  struct Row {
    std::vector<std::string> texts;
    int stateImage = 0;
  };
  [[nodiscard]] bool ValidRow(int row) const { return row >= 0 && row < RowCount(); }
  // Announces a changed cell now, or as part of the batch's one range.
  void CellChanged(int row, int column, const QList<int>& roles);
  void FlushChanges();
  // Takes the texts of a new line into the address columns' widest texts; true when one grew.
  bool Widen(const std::vector<std::string>& texts);

  // The cells changed in the running batch (between BeginChanges and EndChanges).
  bool batching_ = false;
  int changedTop_ = -1;
  int changedBottom_ = -1;
  int changedLeft_ = 0;
  int changedRight_ = 0;

  std::vector<ListColumn> columns_;
  // Per column: the widest text, and whether it is an address column that may grow.
  std::vector<QString> widest_;
  std::vector<bool> grows_;
  std::vector<Row> rows_;
  bool stateImagesShown_ = false;
  std::array<QIcon, 9> stateIcons_;  // index = state image number; 0 shows none
  QItemSelectionModel selection_;
};

}  // namespace tw
