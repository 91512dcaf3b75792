/*
 * A dialog around WizardModel: the buttons forward to the model, and Refresh copies its state back
 * to the controls after each step (whether Back and Next are enabled, the Next text, the start-up
 * box). The model loads pictures through LoadPicture, a callback into this dialog, so the picture
 * label must exist before the model shows a page. Finishing with Next, Cancel and a stray Enter
 * all close the dialog by reject.
 */
#include "gui/CWizardDialog.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace tw {

CWizardDialog::CWizardDialog(std::filesystem::path imagesFolder, SettingsStore& settings,
                             Notifier& notifier, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint),
      model_(
          std::move(imagesFolder),
          [this](const std::filesystem::path& path) { return LoadPicture(path); }, settings,
          notifier) {
  setWindowTitle(QString::fromLatin1(kWizardTitle.data()));
  auto* layout = new QVBoxLayout(this);
  picture_ = new QLabel;
  picture_->setObjectName(QStringLiteral("c1056"));
  picture_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(picture_, 1);
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  layout->addWidget(line);

  auto* row = new QHBoxLayout;
  showAtStartup_ = new QCheckBox(QStringLiteral("&Show wizard at startup"));
  showAtStartup_->setObjectName(QStringLiteral("c1057"));
  back_ = new QPushButton(QStringLiteral("< &Back"));
  back_->setObjectName(QStringLiteral("c1058"));
  next_ = new QPushButton(QString::fromLatin1(kWizardNext.data()));
  next_->setObjectName(QStringLiteral("c1060"));
  auto* cancel = new QPushButton(QStringLiteral("&Cancel"));
  cancel->setObjectName(QStringLiteral("c2"));
  // With auto-default off, Enter is handled by keyPressEvent instead of going to a default button.
  for (QPushButton* b : {back_, next_, cancel}) b->setAutoDefault(false);
  row->addWidget(showAtStartup_);
  row->addStretch();
  row->addWidget(back_);
  row->addWidget(next_);
  row->addWidget(cancel);
  layout->addLayout(row);

  connect(showAtStartup_, &QCheckBox::clicked, this,
          [this](bool on) { model_.SetShowAtStartup(on); });
  connect(back_, &QPushButton::clicked, this, [this] {
    model_.Back();
    Refresh();
  });
  connect(next_, &QPushButton::clicked, this, [this] {
    // A true result from Next means the last page is done, and the dialog closes by reject.
    if (model_.Next()) {
      reject();
      return;
    }
    Refresh();
  });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  // The first page is loaded only once every control exists.
  model_.Show();
  Refresh();
}

bool CWizardDialog::LoadPicture(const std::filesystem::path& path) {
  // The old picture goes first, so a failed load leaves the control empty.
  picture_->clear();
  QPixmap pixmap;
  // A picture that fails to load returns false to the model, leaving the label cleared.
  if (!pixmap.load(QString::fromStdString(path.string()))) return false;
  picture_->setPixmap(pixmap);
  return true;
}

void CWizardDialog::Refresh() {
  back_->setEnabled(model_.BackEnabled());
  next_->setEnabled(model_.NextEnabled());
  // NextText is a view with no trailing zero guaranteed, so its size is passed explicitly.
  next_->setText(QString::fromLatin1(model_.NextText().data(),
                                     static_cast<qsizetype>(model_.NextText().size())));
  showAtStartup_->setChecked(model_.ShowAtStartup());
}

void CWizardDialog::keyPressEvent(QKeyEvent* event) {
  // Enter presses the button that has the focus; elsewhere it ends the wizard, as the hidden
  // default button does.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    auto* focused = qobject_cast<QPushButton*>(focusWidget());
    // A focused button that is disabled or hidden counts as no button, and the wizard ends.
    if (focused != nullptr && focused->isEnabled() && focused->isVisible())
      focused->click();
    else
      reject();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace tw
