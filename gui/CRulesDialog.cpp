/*
 * Shows the rule lists in a dialog backed by RulesDialogModel: a combo picks the list, two radio
 * buttons set its mode, and a tree shows its rule rows numbered from 1. Most buttons call one
 * model action and then Refresh, which rebuilds every control from the model, including Apply's
 * enabled state from Pending. Rows are edited through services.runEditor, which falls back to the
 * rule editor dialog. Every way of closing goes through done, which calls model_.Close before the
 * dialog ends.
 */
#include "gui/CRulesDialog.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/CRuleEditorDialog.h"
#include "gui/CSkinButton.h"

namespace tw {

namespace {

constexpr const char* kRuleFileFilter = "Rule Files (*.rul);;All Files (*)";

QString Latin(std::string_view text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Auto-default is off, so a focused push button never becomes the default; Enter is handled in
// keyPressEvent instead. The object name is "c" plus the given number.
QPushButton* Button(const char* text, int id) {
  auto* button = new QPushButton(QString::fromLatin1(text));
  button->setObjectName(QStringLiteral("c%1").arg(id));
  button->setAutoDefault(false);
  return button;
}

}  // namespace

CRulesDialog::CRulesDialog(RulesDialogServices services, Notifier& notifier,
                           std::function<void(const QString&)> showHelp, QWidget* parent)
    : CSkinDialog("title-rules", 1064, 1083, 1081, parent),
      model_(
          [&] {
            // This lambda runs before model_ is built and fills in an empty runEditor. The closure
            // reads showHelp_ only when called, after the constructor has set it, even though
            // showHelp_ is initialized after model_.
            if (!services.runEditor) {
              services.runEditor = [this, &notifier](const std::string& text) {
                return CRuleEditorDialog::Run(text, notifier, showHelp_, this);
              };
            }
            return std::move(services);
          }(),
          notifier),
      notifier_(notifier),
      showHelp_(std::move(showHelp)) {
  setWindowTitle(Latin(kRulesDialogTitle));
  Build();
  // The model loads its state first; Refresh then copies it into the controls.
  model_.Show();
  Refresh();
}

void CRulesDialog::Build() {
  SetDescription(
      QStringLiteral("Choose a list, then add, change or remove its rules. Apply makes "
                     "the list take effect."));
  QVBoxLayout* layout = ContentLayout();
  lists_ = new QComboBox;
  lists_->setObjectName(QStringLiteral("c1009"));
  for (std::string_view item : kRuleListItems) lists_->addItem(Latin(item));
  layout->addWidget(lists_);

  included_ = new QRadioButton;
  included_->setObjectName(QStringLiteral("c1000"));
  excluded_ = new QRadioButton;
  excluded_->setObjectName(QStringLiteral("c1001"));
  layout->addWidget(included_);
  layout->addWidget(excluded_);
  note_ = new QLabel(Latin(kWhiteListNote));
  note_->setObjectName(QStringLiteral("c1061"));
  layout->addWidget(note_);

  list_ = new QTreeWidget;
  list_->setObjectName(QStringLiteral("c1002"));
  list_->setColumnCount(2);
  list_->setHeaderLabels({QStringLiteral("No."), QStringLiteral("Rules")});
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->header()->resizeSection(0, 30);
  list_->header()->setStretchLastSection(true);
  layout->addWidget(list_, 1);

  CSkinButton* add = AddTextButton("            Add", 1003);
  CSkinButton* modify = AddTextButton("          Modify", 1004);
  CSkinButton* remove = AddTextButton("          Delete", 1005);
  CSkinButton* clear = AddTextButton("         Clear All", 1033);
  CSkinButton* import = AddTextButton("          Import", 1006);
  CSkinButton* exportButton = AddTextButton("          Export", 1007);

  auto* bottom = new QHBoxLayout;
  apply_ = Button("A&pply", 1008);
  QPushButton* reset = Button("&Reset", 1062);
  QPushButton* help = Button("&Help", 1010);
  QPushButton* close = Button("&Close", 1);
  bottom->addWidget(apply_);
  bottom->addWidget(reset);
  bottom->addStretch();
  bottom->addWidget(help);
  bottom->addWidget(close);
  layout->addLayout(bottom);

  auto run = [this](auto action) {
    return [this, action] {
      action();
      Refresh();
    };
  };
  // activated comes only from a user choice. Picking the list that is already shown does nothing,
  // so the model is never switched onto its own list.
  connect(lists_, &QComboBox::activated, this, [this](int item) {
    if (KindOfListItem(item) == model_.Kind()) return;
    model_.SwitchTo(item);
    Refresh();
  });
  connect(included_, &QRadioButton::clicked, this, run([this] { model_.ClickMode(0); }));
  connect(excluded_, &QRadioButton::clicked, this, run([this] { model_.ClickMode(1); }));
  connect(add, &QPushButton::clicked, this, run([this] { model_.Add(); }));
  // Modify, and a double-click on a row, pass the indices of every selected row.
  connect(modify, &QPushButton::clicked, this, run([this] { model_.Modify(SelectedRows()); }));
  connect(list_, &QTreeWidget::itemDoubleClicked, this,
          run([this] { model_.Modify(SelectedRows()); }));
  connect(remove, &QPushButton::clicked, this, run([this] { model_.Delete(SelectedRows()); }));
  connect(clear, &QPushButton::clicked, this, run([this] { model_.ClearAll(); }));
  connect(import, &QPushButton::clicked, this, run([this] {
            // The replaceable chooser is used when set. An empty path, as on cancel, imports
            // nothing.
            const QString path = chooseImportFile ? chooseImportFile()
                                                  : QFileDialog::getOpenFileName(
                                                        this, QString(), QString(),
                                                        QString::fromLatin1(kRuleFileFilter));
            if (!path.isEmpty()) model_.Import(path.toStdString());
          }));
  // Export is not wrapped in run, so no Refresh follows, and the model's result is discarded.
  connect(exportButton, &QPushButton::clicked, this, [this] {
    QString path = chooseExportFile ? chooseExportFile() : [this] {
      QFileDialog dialog(this, QString(), QString(), QString::fromLatin1(kRuleFileFilter));
      dialog.setAcceptMode(QFileDialog::AcceptSave);
      dialog.setDefaultSuffix(QStringLiteral("rul"));
      return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles().value(0) : QString();
    }();
    if (!path.isEmpty()) (void)model_.Export(path.toStdString());
  });
  // Apply's result is ignored; the Refresh redraws Apply's enabled state from Pending.
  connect(apply_, &QPushButton::clicked, this, run([this] { (void)model_.Apply(); }));
  connect(reset, &QPushButton::clicked, this, run([this] { model_.Reset(); }));
  connect(help, &QPushButton::clicked, this, [this] {
    if (showHelp_) showHelp_(QStringLiteral("ConfiguringRules.htm"));
  });
  // Close goes through accept and so through done.
  connect(close, &QPushButton::clicked, this, &QDialog::accept);

  // The hidden default button: Enter away from any button closes as Cancel does.
  hiddenCancel_ = Button("&Cancel", 2);
  // The button is parented to the dialog but kept out of the layout and hidden, so only
  // keyPressEvent can reach it.
  hiddenCancel_->setParent(this);
  hiddenCancel_->hide();
  connect(hiddenCancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void CRulesDialog::keyPressEvent(QKeyEvent* event) {
  // Enter clicks the focused button when it is enabled and visible, and otherwise takes the Cancel
  // path through reject and done. The event is not passed on, so the base dialog's default-button
  // handling never sees Enter.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    auto* focused = qobject_cast<QPushButton*>(focusWidget());
    if (focused != nullptr && focused->isEnabled() && focused->isVisible())
      focused->click();
    else
      hiddenCancel_->click();
    return;
  }
  CSkinDialog::keyPressEvent(event);
}

std::vector<int> CRulesDialog::SelectedRows() const {
  std::vector<int> rows;
  // Gives indices in ascending order, which match the model's rows because Refresh lists them in
  // that order.
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    if (list_->topLevelItem(i)->isSelected()) rows.push_back(i);
  }
  return rows;
}

void CRulesDialog::Refresh() {
  // Only the list combo is blocked while its index is set from the model.
  const QSignalBlocker blockCombo(lists_);
  lists_->setCurrentIndex(ListItemOfKind(model_.Kind()));
  const RuleModeTexts texts = model_.ModeTexts();
  included_->setText(Latin(texts.included));
  excluded_->setText(Latin(texts.excluded));
  note_->setVisible(texts.noteShown);
  (model_.ModeChoice() == 0 ? included_ : excluded_)->setChecked(true);
  // Clearing drops every item and the selection; the rows are rebuilt from the model with numbers
  // 1, 2, 3 and so on.
  list_->clear();
  int number = 1;
  for (const std::string& row : model_.Rows()) {
    auto* item = new QTreeWidgetItem({QString::number(number++), Latin(row)});
    list_->addTopLevelItem(item);
  }
  apply_->setEnabled(model_.Pending());
}

void CRulesDialog::done(int result) {
  // Close, Esc and the window's close box all offer to apply first.
  model_.Close();
  QDialog::done(result);
}

}  // namespace tw
