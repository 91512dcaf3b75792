/*
 * Turns one rule's text into a dialog of controls and back, with RuleEditorModel holding every
 * value and each control's enabled state. The constructor builds the widgets, lets the model parse
 * the text and copies the model into the controls. Each user change calls a model setter, and for
 * the controls that can change what else applies, Refresh then redraws every control from the
 * model with signals blocked. The three address boxes are the exception: TakeAddresses reads them
 * only on OK, before the model composes the text that replaces ruleText_.
 */
#include "gui/CRuleEditorDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

#include "core/CaptureRecord.h"
#include "gui/CSkinButton.h"

namespace tw {

namespace {

// Names the widget "c" plus the control's number and records it in the map under that number.
// Refresh walks this map to block signals and set enabled states, and Control looks widgets up in
// it, so a second widget with the same number would replace the first.
template <typename W>
W* Named(W* widget, EditorControl id, std::map<int, QWidget*>& controls) {
  widget->setObjectName(QStringLiteral("c%1").arg(static_cast<int>(id)));
  controls[static_cast<int>(id)] = widget;
  return widget;
}

// Items are added in the given order, so an item's index is the number the model setters receive.
QComboBox* Combo(std::initializer_list<std::string_view> items) {
  auto* combo = new QComboBox;
  for (std::string_view item : items) {
    // The length is passed explicitly, so the string_view does not have to end in a terminator.
    combo->addItem(QString::fromLatin1(item.data(), static_cast<qsizetype>(item.size())));
  }
  return combo;
}

QLineEdit* AddressEdit() {
  auto* edit = new QLineEdit;
  // The pattern admits either dotted digits, in up to four groups of at most three digits, or hex
  // digits, colons and dots with at least one colon. It checks shape only, so a group such as 999
  // passes here and is refused later by AddressControlValue.
  edit->setValidator(new QRegularExpressionValidator(
      QRegularExpression(
          QStringLiteral("[0-9]{0,3}(\\.[0-9]{0,3}){0,3}|[0-9A-Fa-f:]*:[0-9A-Fa-f:.]*")),
      edit));
  return edit;
}

}  // namespace

QString AddressControlText(std::uint32_t address) {
  return QStringLiteral("%1.%2.%3.%4")
      .arg(address >> 24)
      .arg((address >> 16) & 0xFF)
      .arg((address >> 8) & 0xFF)
      .arg(address & 0xFF);
}

std::optional<std::uint32_t> AddressControlValue(const QString& text) {
  const QStringList parts = text.split(QLatin1Char('.'));
  // "10.0.0" has three parts and is refused here.
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t value = 0;
  for (const QString& part : parts) {
    bool ok = false;
    const uint octet = part.toUInt(&ok);
    if (!ok || octet > 255) return std::nullopt;
    value = (value << 8) | octet;
  }
  return value;
}

CRuleEditorDialog::CRuleEditorDialog(std::string ruleText, Notifier& notifier,
                                     std::function<void(const QString&)> showHelp, QWidget* parent)
    : CSkinDialog("title-editor", 1064, 1084, 1082, parent),
      ruleText_(std::move(ruleText)),
      notifier_(notifier),
      model_(notifier),
      showHelp_(std::move(showHelp)) {
  setWindowTitle(QString::fromLatin1(kRuleEditorTitle.data()));
  // Build runs first so every control exists before any value is copied into it.
  Build();
  // The model parses the rule text before any control is filled; the Refresh at the end copies
  // every value except the addresses.
  model_.Show(ruleText_);
  // The address boxes are filled once: afterwards they hold what the user typed, which every
  // other control's redraw would otherwise put back to the old value.
  const RuleEditorValues& v = model_.Values();
  auto text = [](std::uint32_t v4, const std::optional<Ipv6Bytes>& v6) {
    // Shows the IPv6 form when the model holds one for that box, otherwise the IPv4 number in
    // dotted form.
    return v6 ? QString::fromStdString(Ipv6AddressText(*v6)) : AddressControlText(v4);
  };
  singleAddress_->setText(text(v.singleAddress, v.singleAddress6));
  rangeFrom_->setText(text(v.rangeFrom, v.rangeFrom6));
  rangeTo_->setText(text(v.rangeTo, v.rangeTo6));
  Refresh();
}

void CRuleEditorDialog::Build() {
  using C = EditorControl;
  SetDescription(
      QStringLiteral("Tick what the packets must have in common; the rule matches a "
                     "packet when every ticked part does."));
  QVBoxLayout* layout = ContentLayout();

  auto* protocolBox = new QGroupBox(tr("Protocol"));
  auto* protocolRow = new QHBoxLayout(protocolBox);
  // The operator combos hold two items each, and their index goes to the model unchanged.
  protocolOp_ = Named(Combo({kIsItems[0], kIsItems[1]}), C::ProtocolOp, controls_);
  protocol_ = Named(new QComboBox, C::Protocol, controls_);
  for (const char* name : kProtocolNames) protocol_->addItem(QString::fromLatin1(name));
  protocolRow->addWidget(protocolOp_);
  protocolRow->addWidget(protocol_);
  protocolRow->addStretch();
  layout->addWidget(protocolBox);

  auto* directionBox = new QGroupBox(tr("Direction"));
  auto* directionRow = new QHBoxLayout(directionBox);
  direction_[0] = Named(new QRadioButton(QStringLiteral("&Both")), C::DirectionBoth, controls_);
  direction_[1] =
      Named(new QRadioButton(QStringLiteral("&Incoming")), C::DirectionIncoming, controls_);
  direction_[2] =
      Named(new QRadioButton(QStringLiteral("O&utgoing")), C::DirectionOutgoing, controls_);
  for (int i = 0; i < 3; ++i) {
    directionRow->addWidget(direction_[i]);
    // toggled fires for the radio being unchecked as well as the one being checked. Only the
    // checked one updates the model, with 0 for Both, 1 for Incoming and 2 for Outgoing, and no
    // Refresh follows.
    connect(direction_[i], &QRadioButton::toggled, this, [this, i](bool on) {
      if (on) model_.SetDirection(i);
    });
  }
  directionRow->addStretch();
  layout->addWidget(directionBox);

  auto* portBox = new QGroupBox(tr("Ports"));
  auto* ports = new QGridLayout(portBox);
  localCheck_ =
      Named(new QCheckBox(QStringLiteral("&Local Port Number")), C::LocalPortCheck, controls_);
  localOp_ = Named(Combo({kIsItems[0], kIsItems[1]}), C::LocalPortOp, controls_);
  localPort_ = Named(new QLineEdit, C::LocalPortEdit, controls_);
  remoteCheck_ =
      Named(new QCheckBox(QStringLiteral("&Remote Port Number")), C::RemotePortCheck, controls_);
  remoteOp_ = Named(Combo({kIsItems[0], kIsItems[1]}), C::RemotePortOp, controls_);
  remotePort_ = Named(new QLineEdit, C::RemotePortEdit, controls_);
  ports->addWidget(localCheck_, 0, 0);
  ports->addWidget(localOp_, 0, 1);
  ports->addWidget(localPort_, 0, 2);
  ports->addWidget(remoteCheck_, 1, 0);
  ports->addWidget(remoteOp_, 1, 1);
  ports->addWidget(remotePort_, 1, 2);
  layout->addWidget(portBox);

  auto* addressBox = new QGroupBox;
  auto* address = new QGridLayout(addressBox);
  addressCheck_ = Named(new QCheckBox(QStringLiteral("IP &Address")), C::AddressCheck, controls_);
  singleForm_ =
      Named(new QRadioButton(QStringLiteral("&Single IP Address")), C::SingleForm, controls_);
  rangeForm_ =
      Named(new QRadioButton(QStringLiteral("IP A&ddresses Range")), C::RangeForm, controls_);
  singleOp_ = Named(Combo({kIsItems[0], kIsItems[1]}), C::SingleOp, controls_);
  singleAddress_ = Named(AddressEdit(), C::SingleAddress, controls_);
  rangeOp_ = Named(Combo({kInItems[0], kInItems[1]}), C::RangeOp, controls_);
  rangeFrom_ = Named(AddressEdit(), C::RangeFrom, controls_);
  rangeTo_ = Named(AddressEdit(), C::RangeTo, controls_);
  address->addWidget(addressCheck_, 0, 0, 1, 4);
  address->addWidget(singleForm_, 1, 0);
  address->addWidget(singleOp_, 1, 1);
  address->addWidget(singleAddress_, 1, 2, 1, 3);
  address->addWidget(rangeForm_, 2, 0);
  address->addWidget(rangeOp_, 2, 1);
  address->addWidget(new QLabel(tr("From")), 2, 2);
  address->addWidget(rangeFrom_, 2, 3);
  address->addWidget(new QLabel(tr("To")), 3, 2);
  address->addWidget(rangeTo_, 3, 3);
  layout->addWidget(addressBox);

  auto* keywordRow = new QHBoxLayout;
  any_ = Named(new QCheckBox(QStringLiteral("AN&Y")), C::AnyCheck, controls_);
  none_ = Named(new QCheckBox(QStringLiteral("&NONE")), C::NoneCheck, controls_);
  keywordRow->addWidget(any_);
  keywordRow->addWidget(none_);
  keywordRow->addStretch();
  layout->addLayout(keywordRow);
  auto* note = new QLabel(QStringLiteral(
      "If the \"ANY\" or the \"NONE\" option is selected, all the other rules will be removed."));
  note->setWordWrap(true);
  layout->addWidget(note);

  layout->addStretch();
  CSkinButton* ok = AddTextButton("            OK", 1);
  ok->setDefault(true);
  CSkinButton* cancel = AddTextButton("          Cancel", 2);
  CSkinButton* help = AddTextButton("            Help", 1010);
  connect(ok, &QPushButton::clicked, this, &CRuleEditorDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &CRuleEditorDialog::reject);
  connect(help, &QPushButton::clicked, this, [this] {
    if (showHelp_) showHelp_(QStringLiteral("EditARule.htm"));
  });

  // Wraps a model setter so that a Refresh runs after it, whatever argument the signal carries.
  auto then = [this](auto action) {
    return [this, action](auto value) {
      action(value);
      Refresh();
    };
  };
  // Protocol, the three check boxes, the address form and ANY/NONE go through this wrapper, so
  // after each change every control is redrawn and enabled or disabled as the model now says.
  connect(protocolOp_, &QComboBox::currentIndexChanged, this,
          then([this](int i) { model_.SetProtocolOp(i); }));
  connect(protocol_, &QComboBox::currentIndexChanged, this,
          then([this](int i) { model_.SetProtocol(i); }));
  // clicked fires only on user clicks, never for setChecked, so Refresh cannot re-enter these
  // handlers even apart from its blockers.
  connect(localCheck_, &QCheckBox::clicked, this,
          then([this](bool on) { model_.SetLocalPortCheck(on); }));
  connect(remoteCheck_, &QCheckBox::clicked, this,
          then([this](bool on) { model_.SetRemotePortCheck(on); }));
  connect(addressCheck_, &QCheckBox::clicked, this,
          then([this](bool on) { model_.SetAddressCheck(on); }));
  connect(singleForm_, &QRadioButton::clicked, this,
          then([this](bool) { model_.SetAddressForm(0); }));
  connect(rangeForm_, &QRadioButton::clicked, this,
          then([this](bool) { model_.SetAddressForm(1); }));
  connect(any_, &QCheckBox::clicked, this, then([this](bool on) { model_.SetAnyCheck(on); }));
  connect(none_, &QCheckBox::clicked, this, then([this](bool on) { model_.SetNoneCheck(on); }));
  // The operator combos and port edits update the model without a Refresh; for the port edits a
  // redraw would rewrite the text under the cursor while typing.
  connect(localOp_, &QComboBox::currentIndexChanged, this,
          [this](int i) { model_.SetLocalPortOp(i); });
  connect(remoteOp_, &QComboBox::currentIndexChanged, this,
          [this](int i) { model_.SetRemotePortOp(i); });
  connect(singleOp_, &QComboBox::currentIndexChanged, this,
          [this](int i) { model_.SetSingleOp(i); });
  connect(rangeOp_, &QComboBox::currentIndexChanged, this, [this](int i) { model_.SetRangeOp(i); });
  connect(localPort_, &QLineEdit::textEdited, this,
          [this](const QString& t) { model_.SetLocalPortText(t.toStdString()); });
  connect(remotePort_, &QLineEdit::textEdited, this,
          [this](const QString& t) { model_.SetRemotePortText(t.toStdString()); });
}

QWidget* CRuleEditorDialog::Control(EditorControl id) const {
  const auto it = controls_.find(static_cast<int>(id));
  // Returns null for a number that no control was registered under.
  return it == controls_.end() ? nullptr : it->second;
}

void CRuleEditorDialog::Refresh() {
  const RuleEditorValues& v = model_.Values();
  // Holds one blocker per registered control until the function returns, so the setCurrentIndex,
  // setChecked and setText calls below never call back into the model setters.
  std::vector<std::unique_ptr<QSignalBlocker>> blockers;
  for (auto& [id, widget] : controls_) blockers.push_back(std::make_unique<QSignalBlocker>(widget));
  protocolOp_->setCurrentIndex(v.protocolOp);
  protocol_->setCurrentIndex(v.protocol);
  // The clamp keeps an out-of-range direction inside the array: 5 selects Outgoing and -1 selects
  // Both.
  direction_[std::clamp(v.direction, 0, 2)]->setChecked(true);
  localCheck_->setChecked(v.localPortCheck);
  localOp_->setCurrentIndex(v.localPortOp);
  localPort_->setText(QString::fromStdString(v.localPortText));
  remoteCheck_->setChecked(v.remotePortCheck);
  remoteOp_->setCurrentIndex(v.remotePortOp);
  remotePort_->setText(QString::fromStdString(v.remotePortText));
  addressCheck_->setChecked(v.addressCheck);
  (v.addressForm == 0 ? singleForm_ : rangeForm_)->setChecked(true);
  singleOp_->setCurrentIndex(v.singleOp);
  rangeOp_->setCurrentIndex(v.rangeOp);
  any_->setChecked(v.anyCheck);
  none_->setChecked(v.noneCheck);
  // Enabled states are set last, control by control, from the model. This includes the address
  // boxes, which TakeAddresses reads only while they are enabled.
  for (auto& [id, widget] : controls_) {
    widget->setEnabled(model_.Enabled(static_cast<EditorControl>(id)));
  }
}

bool CRuleEditorDialog::TakeAddresses() {
  struct Box {
    QLineEdit* edit;
    void (RuleEditorModel::*set)(std::uint32_t);
    void (RuleEditorModel::*set6)(const Ipv6Bytes&);
  };
  // Boxes are checked in the order single, from, to. A bad box stops the loop, but boxes before it
  // have already been written to the model.
  for (const Box& box :
       {Box{singleAddress_, &RuleEditorModel::SetSingleAddress,
            &RuleEditorModel::SetSingleAddress6},
        Box{rangeFrom_, &RuleEditorModel::SetRangeFrom, &RuleEditorModel::SetRangeFrom6},
        Box{rangeTo_, &RuleEditorModel::SetRangeTo, &RuleEditorModel::SetRangeTo6}}) {
    // A box the rule does not use (disabled) may hold anything.
    if (!box.edit->isEnabled()) continue;
    const QString typed = box.edit->text().trimmed();
    // Text with a colon is tried as IPv6 first. If that parse fails, it falls through to the
    // dotted parse, which cannot accept a colon, so the error message is shown.
    if (typed.contains(QLatin1Char(':'))) {
      if (const std::optional<Ipv6Bytes> v6 = Ipv6AddressValue(typed.toStdString())) {
        (model_.*box.set6)(*v6);
        continue;
      }
    }
    const std::optional<std::uint32_t> value = AddressControlValue(typed);
    if (!value) {
      notifier_.Show(
          {std::string(kAddressMessage), "Error", MessageIcon::Error, MessageButtons::Ok});
      // Focusing and selecting the bad box lets the user retype it at once.
      box.edit->setFocus();
      box.edit->selectAll();
      return false;
    }
    (model_.*box.set)(*value);
  }
  return true;
}

void CRuleEditorDialog::accept() {
  // A refused address keeps the dialog open.
  if (!TakeAddresses()) return;
  // The port texts are read again from the edits, so the model holds exactly what is shown,
  // including text that Refresh set rather than the user typed.
  model_.SetLocalPortText(localPort_->text().toStdString());
  model_.SetRemotePortText(remotePort_->text().toStdString());
  // When the model returns nothing, the dialog stays open and ruleText_ keeps the input text.
  const std::optional<std::string> result = model_.Ok();
  if (!result) return;
  ruleText_ = *result;
  QDialog::accept();
}

std::optional<std::string> CRuleEditorDialog::Run(const std::string& ruleText, Notifier& notifier,
                                                  std::function<void(const QString&)> showHelp,
                                                  QWidget* parent) {
  // The dialog lives on the stack for the modal run; only an accepted run returns its text.
  CRuleEditorDialog dialog(ruleText, notifier, std::move(showHelp), parent);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.RuleText();
}

}  // namespace tw
