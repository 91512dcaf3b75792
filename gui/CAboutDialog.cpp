/*
 * Builds a fixed-size about box with a logo drawn at 64 by 64 for the screen's pixel ratio, the
 * name and version, a clickable home-page link, and an OK button that accepts the dialog.
 */
#include "gui/CAboutDialog.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>

#include "gui/CLinkStatic.h"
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
  // No notifier is passed, so if the page cannot be opened the link shows its own message box.
  auto* link = new CLinkStatic(QString::fromLatin1(kHomePage), nullptr, this);
  link->setObjectName("homePage");

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

  auto* layout = new QGridLayout(this);
  // The logo spans rows 0 to 2 of column 0. Row 2 holds nothing else, and the button row 3 spans
  // all three columns.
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
