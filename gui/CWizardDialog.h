#pragma once

#include <QDialog>
#include <filesystem>

#include "core/Notifier.h"
#include "core/SettingsStore.h"
#include "shell/WizardModel.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace tw {

// The start-up wizard: six pictures from `imagesFolder`, Back and Next, and the box that
// decides whether it opens at start-up.
class CWizardDialog final : public QDialog {
  Q_OBJECT

 public:
  CWizardDialog(std::filesystem::path imagesFolder, SettingsStore& settings, Notifier& notifier,
                QWidget* parent = nullptr);

  [[nodiscard]] const WizardModel& Model() const { return model_; }
  [[nodiscard]] QLabel* Picture() const { return picture_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Refresh();
  bool LoadPicture(const std::filesystem::path& path);

  WizardModel model_;
  QLabel* picture_ = nullptr;
  QCheckBox* showAtStartup_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* next_ = nullptr;
};

}  // namespace tw
