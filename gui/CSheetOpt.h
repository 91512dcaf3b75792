#pragma once

#include <QDialog>
#include <functional>

#include "core/Notifier.h"
#include "shell/OptionsSheetModel.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace tw {

class CLinkStatic;

// The options sheet: General, Session Display and Packet Display in tabs, with OK, Cancel,
// Apply and Help. Every page loads from the store when it is shown and when it is left.
class CSheetOpt final : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* kWebPage = "https://www.calderwick.example/tarnwatch/";
  static constexpr const char* kMailAddress = "support@calderwick.example";

  CSheetOpt(SettingsStore& settings, AutoStart autoStart, std::filesystem::path executable,
            Notifier& notifier, std::function<void(const QString&)> showHelp,
            QWidget* parent = nullptr);

  [[nodiscard]] OptionsSheetModel& Model() { return model_; }
  [[nodiscard]] QTabWidget* Tabs() const { return tabs_; }
  [[nodiscard]] CLinkStatic* WebLink() const { return webLink_; }
  [[nodiscard]] CLinkStatic* MailLink() const { return mailLink_; }
  // The folder browser can be replaced (tests); empty when cancelled.
  std::function<QString(const QString& title)> chooseFolder;

 public slots:
  void accept() override;

 private:
  QWidget* BuildGeneral();
  QWidget* BuildSession();
  QWidget* BuildPacket();
  void TakeControls();
  void Refresh();
  void Modified();
  bool ApplyNow();
  void FocusRefused();

  OptionsSheetModel model_;
  Notifier& notifier_;
  std::function<void(const QString&)> showHelp_;
  QTabWidget* tabs_ = nullptr;
  QPushButton* apply_ = nullptr;
  QCheckBox* autoStart_ = nullptr;
  QCheckBox* startWithBlock_ = nullptr;
  QCheckBox* startWithRecord_ = nullptr;
  QLineEdit* recordedFolder_ = nullptr;
  QLineEdit* maxSessions_ = nullptr;
  QCheckBox* autoDelete_ = nullptr;
  QLineEdit* idleMinutes_ = nullptr;
  QLineEdit* maxPackets_ = nullptr;
  CLinkStatic* webLink_ = nullptr;
  CLinkStatic* mailLink_ = nullptr;
  bool refreshing_ = false;
};

}  // namespace tw
