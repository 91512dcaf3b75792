#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/Notifier.h"
#include "gui/CSkinDialog.h"
#include "rules/RuleEditorModel.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;
class QWidget;

namespace tw {

// One rule composed from controls, in the dialog skin. Each control's object name is "c" and its
// resource number, so tests and help texts can name them.
class CRuleEditorDialog final : public CSkinDialog {
  Q_OBJECT

 public:
  CRuleEditorDialog(std::string ruleText, Notifier& notifier,
                    std::function<void(const QString&)> showHelp, QWidget* parent = nullptr);

  // The rule text after OK (or the input text after Cancel).
  [[nodiscard]] const std::string& RuleText() const { return ruleText_; }
  [[nodiscard]] QWidget* Control(EditorControl id) const;
  [[nodiscard]] const RuleEditorModel& Model() const { return model_; }

  // Runs the editor modally: the result text on OK, nothing on Cancel.
  static std::optional<std::string> Run(const std::string& ruleText, Notifier& notifier,
                                        std::function<void(const QString&)> showHelp,
                                        QWidget* parent);

 public slots:
  void accept() override;

 private:
  void Build();
  void Refresh();
  // Reads the address boxes in use into the model; false, with the user told, when one holds
  // no address.
  bool TakeAddresses();

  std::string ruleText_;
  Notifier& notifier_;
  RuleEditorModel model_;
  std::function<void(const QString&)> showHelp_;
  std::map<int, QWidget*> controls_;
  QComboBox* protocolOp_ = nullptr;
  QComboBox* protocol_ = nullptr;
  QRadioButton* direction_[3] = {};
  QCheckBox* localCheck_ = nullptr;
  QComboBox* localOp_ = nullptr;
  QLineEdit* localPort_ = nullptr;
  QCheckBox* remoteCheck_ = nullptr;
  QComboBox* remoteOp_ = nullptr;
  QLineEdit* remotePort_ = nullptr;
  QCheckBox* addressCheck_ = nullptr;
  QRadioButton* singleForm_ = nullptr;
  QRadioButton* rangeForm_ = nullptr;
  QComboBox* singleOp_ = nullptr;
  QLineEdit* singleAddress_ = nullptr;
  QComboBox* rangeOp_ = nullptr;
  QLineEdit* rangeFrom_ = nullptr;
  QLineEdit* rangeTo_ = nullptr;
  QCheckBox* any_ = nullptr;
  QCheckBox* none_ = nullptr;
};

inline constexpr std::string_view kAddressMessage =
    "Please enter an IP address as four numbers from 0 to 255 separated by dots, such as "
    "192.168.1.10, or an IPv6 address, such as 2001:db8::10.";

// "10.0.0.1" both ways, as the address controls show it; text that is no address (too few
// parts, a part above 255, an empty part) reads as nothing.
[[nodiscard]] QString AddressControlText(std::uint32_t address);
[[nodiscard]] std::optional<std::uint32_t> AddressControlValue(const QString& text);

}  // namespace tw
