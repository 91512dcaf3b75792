#include "gui/CAboutDialog.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QUrl>

#include "gui/Pictures.h"

namespace tw {

CAboutDialog::CAboutDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About Tarnwatch"));
  auto* picture = new QLabel(this);
  picture->setPixmap(Pictures::Render(":/logo.svg", 64, 64, devicePixelRatioF()));
  picture->setAlignment(Qt::AlignTop);

  auto* name =
      new QLabel(QStringLiteral("<b>Calderwick Tarnwatch 2.0</b><br>Version 2.0.0.1"), this);
  auto* label = new QLabel(QStringLiteral("Calderwick home page:"), this);
  auto* link =
      new QLabel(QStringLiteral("<a href=\"%1\">%1</a>").arg(QString::fromLatin1(kHomePage)), this);
  link->setObjectName("homePage");
  link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  connect(link, &QLabel::linkActivated, this, [this](const QString& url) {
    if (!QDesktopServices::openUrl(QUrl(url))) {
      QMessageBox::warning(this, QStringLiteral("Warning"),
                           QStringLiteral("Unable to open hyperlink:\n\n") +
                               QStringLiteral("There is no application associated\nwith the "
                                              "given filename extension."));
    }
  });

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

  auto* layout = new QGridLayout(this);
  layout->addWidget(picture, 0, 0, 3, 1);
  layout->addWidget(name, 0, 1, 1, 2);
  layout->addWidget(label, 1, 1);
  layout->addWidget(link, 1, 2);
  layout->addWidget(buttons, 3, 0, 1, 3);
  layout->setColumnStretch(2, 1);
  layout->setHorizontalSpacing(12);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace tw
