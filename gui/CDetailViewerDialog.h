#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/FrameLink.h"
#include "core/Notifier.h"
#include "gui/CSkinDialog.h"
#include "shell/DetailViewerModel.h"

class QLineEdit;
class QTextEdit;

namespace tw {

class CSkinButton;

// The viewer's text box over a read-only QTextEdit.
class QtDetailTextBox final : public DetailTextBox {
 public:
  explicit QtDetailTextBox(QTextEdit* edit) : edit_(edit) {}
  void Append(std::string_view text, DetailColour colour) override;
  void Clear() override;
  [[nodiscard]] std::size_t Length() const override;
  [[nodiscard]] std::string Text() const override;

 private:
  QTextEdit* edit_;
};

// The raw content of one packet, or of the watched session while its traffic goes on.
class CDetailViewerDialog final : public CSkinDialog {
  Q_OBJECT

 public:
  // Packet mode: one record (header and frame, as a slot holds it).
  CDetailViewerDialog(std::vector<std::byte> record, Notifier& notifier,
                      std::function<void(const QString&)> showHelp, QWidget* parent = nullptr);
  // Session mode: the watched session (nothing: none, the viewer starts empty);
  // `registerViewer` is called with true once the dialog has shown the session (updates may
  // come from then on) and with false on close.
  CDetailViewerDialog(const std::optional<WatchedSession>& session,
                      std::function<void(bool)> registerViewer, Notifier& notifier,
                      std::function<void(const QString&)> showHelp, QWidget* parent = nullptr);
  ~CDetailViewerDialog() override;

  [[nodiscard]] const DetailViewerModel& Model() const { return *model_; }
  [[nodiscard]] QTextEdit* TextBox() const { return text_; }
  // The save-file dialog can be replaced (tests); empty when cancelled.
  std::function<QString()> chooseSaveFile;

 public slots:
  void OnUpdate(std::shared_ptr<const DetailUpdate> update);
  void OnSkipped(quint32 count);
  void done(int result) override;

 private:
  void Build(std::function<void(const QString&)> showHelp);
  void ShowStrings();
  void AfterInsert();

  QTextEdit* text_ = nullptr;
  std::unique_ptr<QtDetailTextBox> box_;
  std::unique_ptr<DetailViewerModel> model_;
  std::function<void(bool)> registerViewer_;
  QLineEdit* fields_[7] = {};
  CSkinButton* listButton_ = nullptr;
  CSkinButton* saveButton_ = nullptr;
};

}  // namespace tw
