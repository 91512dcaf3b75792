#pragma once

#include <functional>

#include "core/Notifier.h"
#include "gui/CSkinDialog.h"
#include "rules/RulesDialogModel.h"

class QComboBox;
class QLabel;
class QKeyEvent;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace tw {

// The three rule lists, edited as text rows, in the dialog skin. Controls carry "c" and their
// resource number as object names.
class CRulesDialog final : public CSkinDialog {
  Q_OBJECT

 public:
  // `services.runEditor` may be left empty: the dialog then runs CRuleEditorDialog.
  CRulesDialog(RulesDialogServices services, Notifier& notifier,
               std::function<void(const QString&)> showHelp, QWidget* parent = nullptr);

  [[nodiscard]] RulesDialogModel& Model() { return model_; }
  [[nodiscard]] QTreeWidget* List() const { return list_; }

  // File dialogs can be replaced (tests): they return an empty string when cancelled.
  std::function<QString()> chooseImportFile;
  std::function<QString()> chooseExportFile;

 public slots:
  void done(int result) override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Build();
  void Refresh();
  [[nodiscard]] std::vector<int> SelectedRows() const;

  RulesDialogModel model_;
  Notifier& notifier_;
  std::function<void(const QString&)> showHelp_;
  QComboBox* lists_ = nullptr;
  QRadioButton* included_ = nullptr;
  QRadioButton* excluded_ = nullptr;
  QLabel* note_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QPushButton* apply_ = nullptr;
  QPushButton* hiddenCancel_ = nullptr;
};

}  // namespace tw
