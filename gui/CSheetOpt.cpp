/*
 * Edits options on three tabs (General, Session Display, Packet Display) held by an
 * OptionsSheetModel. TakeControls copies every control into the model and Refresh copies the model
 * back. Apply, OK, a tab switch, Browse and the auto-delete box all copy the controls in before
 * asking the model anything. When the model refuses, FocusRefused finds the refused control by its
 * "c" object name and focuses it. Any edit enables Apply, which a successful apply disables again.
 */
#include "gui/CSheetOpt.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "gui/CLinkStatic.h"
#include "gui/Pictures.h"

namespace tw {

namespace {

using Page = OptionsSheetModel::Page;

template <typename W>
W* Id(W* widget, int id) {
  // Sets the object name "c" plus the number, which FocusRefused later searches for.
  widget->setObjectName(QStringLiteral("c%1").arg(id));
  return widget;
}

QLabel* Heading(const char* text) {
  auto* label = new QLabel(QString::fromLatin1(text));
  label->setWordWrap(true);
  return label;
}

// The picture at the top left of every page, beside the page's heading.
QHBoxLayout* Banner(QWidget* page, QWidget* heading) {
  // The picture is rendered once, at 48 by 48, using the page's device pixel ratio at build time.
  auto* row = new QHBoxLayout;
  auto* picture = new QLabel;
  picture->setObjectName(QStringLiteral("banner"));
  picture->setPixmap(
      Pictures::Render(QStringLiteral(":/logo.svg"), 48, 48, page->devicePixelRatioF()));
  picture->setAlignment(Qt::AlignTop);
  row->addWidget(picture);
  row->addSpacing(8);
  row->addWidget(heading, 1);
  return row;
}

}  // namespace

CSheetOpt::CSheetOpt(SettingsStore& settings, AutoStart autoStart, std::filesystem::path executable,
                     Notifier& notifier, std::function<void(const QString&)> showHelp,
                     QWidget* parent)
    : QDialog(parent),
      model_(settings, std::move(autoStart), std::move(executable), notifier),
      notifier_(notifier),
      showHelp_(std::move(showHelp)) {
  setWindowTitle(QString::fromLatin1(kOptionsTitle.data()));
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget;
  tabs_->addTab(BuildGeneral(), QStringLiteral("General"));
  tabs_->addTab(BuildSession(), QStringLiteral("Session Display"));
  tabs_->addTab(BuildPacket(), QStringLiteral("Packet Display"));
  layout->addWidget(tabs_);

  auto* buttons = new QHBoxLayout;
  auto* ok = Id(new QPushButton(QStringLiteral("OK")), 1);
  auto* cancel = Id(new QPushButton(QStringLiteral("Cancel")), 2);
  // Apply starts disabled and is enabled only by Modified.
  apply_ = Id(new QPushButton(QStringLiteral("&Apply")), 12321);
  auto* help = Id(new QPushButton(QStringLiteral("Help")), 9);
  ok->setDefault(true);
  buttons->addStretch();
  for (QPushButton* b : {ok, cancel, apply_, help}) buttons->addWidget(b);
  layout->addLayout(buttons);
  apply_->setEnabled(false);

  connect(ok, &QPushButton::clicked, this, &CSheetOpt::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(apply_, &QPushButton::clicked, this, [this] {
    // After a refused apply, Apply stays enabled and the refused control gets focus.
    if (ApplyNow()) apply_->setEnabled(false);
  });
  connect(help, &QPushButton::clicked, this, [this] {
    if (showHelp_) showHelp_(QStringLiteral("OptionsDialog.htm"));
  });
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    // Setting the tab index below emits currentChanged again, and this flag stops that call from
    // re-entering.
    if (refreshing_) return;
    // The controls are copied into the model first, so it judges the page being left with what is
    // shown. The tab index is taken as a Page directly, so the order of the addTab calls must
    // match Page's order.
    TakeControls();
    if (!model_.SwitchTo(static_cast<Page>(index))) {
      refreshing_ = true;
      // On refusal the tab goes back to the model's current page.
      tabs_->setCurrentIndex(static_cast<int>(model_.Current()));
      refreshing_ = false;
      FocusRefused();
      return;
    }
    Refresh();
  });

  // The model loads the settings before the first Refresh shows them.
  model_.Open();
  Refresh();
}

QWidget* CSheetOpt::BuildGeneral() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* heading = new QWidget;
  auto* headingRows = new QVBoxLayout(heading);
  headingRows->setContentsMargins(0, 0, 0, 0);
  auto* name = Heading("Calderwick Tarnwatch\nVersion 2.0");
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  headingRows->addWidget(name);
  headingRows->addWidget(
      Heading("    If you have any questions, please email us\nor visit our website\n"
              "Thank you for using our products!"));
  webLink_ = Id(new CLinkStatic(QString::fromLatin1(kWebPage), &notifier_), 1037);
  mailLink_ = Id(new CLinkStatic(QString::fromLatin1(kMailAddress), &notifier_), 1038);
  // The shown text stays the plain address while the link target gets the mailto: prefix.
  mailLink_->SetTarget(QStringLiteral("mailto:") + QString::fromLatin1(kMailAddress));
  for (CLinkStatic* link : {webLink_, mailLink_}) {
    link->SetUnderline(true);
    headingRows->addWidget(link);
  }
  layout->addLayout(Banner(page, heading));
  auto* startup = new QGroupBox(QStringLiteral("Startup"));
  auto* startupRows = new QVBoxLayout(startup);
  autoStart_ = Id(new QCheckBox(QStringLiteral("Start a&utomatically at log-in")), 1040);
  startWithBlock_ = Id(new QCheckBox(QStringLiteral("Start with &blocking")), 1041);
  startWithRecord_ = Id(new QCheckBox(QStringLiteral("Start with r&ecording")), 1042);
  for (QCheckBox* box : {autoStart_, startWithBlock_, startWithRecord_}) {
    startupRows->addWidget(box);
    // The check boxes only enable Apply; their state is read later by TakeControls.
    connect(box, &QCheckBox::clicked, this, &CSheetOpt::Modified);
  }
  layout->addWidget(startup);

  auto* folder = new QGroupBox(QStringLiteral("Folder"));
  auto* folderRow = new QHBoxLayout(folder);
  folderRow->addWidget(new QLabel(QStringLiteral("Recorded file folder")));
  recordedFolder_ = Id(new QLineEdit, 1043);
  folderRow->addWidget(recordedFolder_, 1);
  auto* browse = Id(new QPushButton(QStringLiteral("Bro&wse...")), 1044);
  folderRow->addWidget(browse);
  layout->addWidget(folder);
  layout->addStretch();
  connect(recordedFolder_, &QLineEdit::textEdited, this, &CSheetOpt::Modified);
  connect(browse, &QPushButton::clicked, this, [this] {
    // Apply is enabled before the chooser opens, so it stays enabled even when the chooser is
    // cancelled. TakeControls runs so the Refresh after a choice keeps the other unapplied edits.
    Modified();
    TakeControls();
    const QString title = QStringLiteral("Choose a folder to store your recorded files.");
    const QString path =
        chooseFolder ? chooseFolder(title) : QFileDialog::getExistingDirectory(this, title);
    if (path.isEmpty()) return;
    // Only the chosen folder is written to the model, and Refresh then shows it in the edit.
    model_.General().recordedFolder = path.toStdString();
    Refresh();
  });
  return page;
}

QWidget* CSheetOpt::BuildSession() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addLayout(Banner(page, Heading("Display configuration in session mode.")));
  auto* count = new QGroupBox(QStringLiteral("Sessions count"));
  auto* countRow = new QHBoxLayout(count);
  maxSessions_ = Id(new QLineEdit, 1076);
  countRow->addWidget(new QLabel(QStringLiteral("Display at most")));
  countRow->addWidget(maxSessions_);
  countRow->addWidget(new QLabel(QStringLiteral("sessions at the same time.")));
  countRow->addStretch();
  layout->addWidget(count);
  auto* remove = new QGroupBox(QStringLiteral("Auto remove"));
  auto* removeRow = new QHBoxLayout(remove);
  autoDelete_ = Id(
      new QCheckBox(QStringLiteral("Auto delete a session when it has been inactive for ")), 1074);
  idleMinutes_ = Id(new QLineEdit, 1075);
  removeRow->addWidget(autoDelete_);
  removeRow->addWidget(idleMinutes_);
  removeRow->addWidget(new QLabel(QStringLiteral("minutes.")));
  removeRow->addStretch();
  for (QLineEdit* edit : {maxSessions_, idleMinutes_}) edit->setFixedWidth(80);
  layout->addWidget(remove);
  layout->addStretch();
  connect(maxSessions_, &QLineEdit::textEdited, this, &CSheetOpt::Modified);
  connect(idleMinutes_, &QLineEdit::textEdited, this, &CSheetOpt::Modified);
  connect(autoDelete_, &QCheckBox::clicked, this, [this](bool on) {
    Modified();
    // The current controls go into the model first, so its auto-delete check sees the minutes now
    // typed.
    TakeControls();
    if (!model_.ClickAutoDelete(on)) FocusRefused();
    // Only the minutes edit is updated from the model, without a full Refresh.
    idleMinutes_->setEnabled(model_.Session().idleMinutesEnabled);
  });
  return page;
}

QWidget* CSheetOpt::BuildPacket() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addLayout(Banner(page, Heading("Display configuration in packet mode.")));
  auto* count = new QGroupBox(QStringLiteral("Packets count"));
  auto* countRow = new QHBoxLayout(count);
  maxPackets_ = Id(new QLineEdit, 1077);
  maxPackets_->setFixedWidth(80);
  countRow->addWidget(new QLabel(QStringLiteral("Display at most")));
  countRow->addWidget(maxPackets_);
  countRow->addWidget(new QLabel(QStringLiteral("packets at the same time.")));
  countRow->addStretch();
  layout->addWidget(count);
  layout->addStretch();
  connect(maxPackets_, &QLineEdit::textEdited, this, &CSheetOpt::Modified);
  return page;
}

void CSheetOpt::Modified() {
  apply_->setEnabled(true);
}

// All three pages are copied whatever tab is shown; number fields stay as text for the model to
// judge.
void CSheetOpt::TakeControls() {
  GeneralControls& g = model_.General();
  g.autoStart = autoStart_->isChecked();
  g.startWithBlock = startWithBlock_->isChecked();
  g.startWithRecord = startWithRecord_->isChecked();
  g.recordedFolder = recordedFolder_->text().toStdString();
  SessionControls& s = model_.Session();
  s.maxSessions = maxSessions_->text().toStdString();
  s.autoDelete = autoDelete_->isChecked();
  s.idleMinutes = idleMinutes_->text().toStdString();
  model_.Packet().maxPackets = maxPackets_->text().toStdString();
}

// setText and setChecked emit neither textEdited nor clicked, so a Refresh never enables Apply.
void CSheetOpt::Refresh() {
  const GeneralControls& g = model_.General();
  autoStart_->setChecked(g.autoStart);
  startWithBlock_->setChecked(g.startWithBlock);
  startWithRecord_->setChecked(g.startWithRecord);
  recordedFolder_->setText(QString::fromStdString(g.recordedFolder));
  const SessionControls& s = model_.Session();
  maxSessions_->setText(QString::fromStdString(s.maxSessions));
  autoDelete_->setChecked(s.autoDelete);
  idleMinutes_->setText(QString::fromStdString(s.idleMinutes));
  idleMinutes_->setEnabled(s.idleMinutesEnabled);
  maxPackets_->setText(QString::fromStdString(model_.Packet().maxPackets));
}

void CSheetOpt::FocusRefused() {
  const auto control = model_.RefusedControl();
  // Nothing happens when the model names no refused control.
  if (!control) return;
  if (auto* widget = findChild<QWidget*>(QStringLiteral("c%1").arg(static_cast<int>(*control)))) {
    widget->setFocus();
    // A refused line edit also gets its text selected, so typing replaces it.
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) edit->selectAll();
  }
}

bool CSheetOpt::ApplyNow() {
  // The controls are copied into the model before it validates and applies.
  TakeControls();
  if (!model_.Apply()) {
    FocusRefused();
    return false;
  }
  return true;
}

void CSheetOpt::accept() {
  // A refused apply keeps the dialog open.
  if (ApplyNow()) QDialog::accept();
}

}  // namespace tw
