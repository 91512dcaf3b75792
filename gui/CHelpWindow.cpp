#include "gui/CHelpWindow.h"

#include <QAction>
#include <QFileInfo>
#include <QTextBrowser>
#include <QToolBar>
#include <QUrl>

#include "gui/Pictures.h"

namespace tw {

CHelpWindow::CHelpWindow(std::filesystem::path helpFolder, QWidget* parent)
    : QMainWindow(parent), helpFolder_(std::move(helpFolder)), browser_(new QTextBrowser(this)) {
  setWindowTitle(QStringLiteral("Tarnwatch Help"));
  setWindowIcon(Pictures::AppIcon());
  browser_->setOpenExternalLinks(true);
  browser_->setSearchPaths({QString::fromStdString(helpFolder_.string())});
  setCentralWidget(browser_);

  QToolBar* bar = addToolBar(QStringLiteral("Navigation"));
  bar->setMovable(false);
  QAction* back = bar->addAction(QStringLiteral("Back"), browser_, &QTextBrowser::backward);
  QAction* forward = bar->addAction(QStringLiteral("Forward"), browser_, &QTextBrowser::forward);
  bar->addAction(QStringLiteral("Contents"), this, [this] { ShowTopic("Welcome.htm"); });
  back->setEnabled(false);
  forward->setEnabled(false);
  connect(browser_, &QTextBrowser::backwardAvailable, back, &QAction::setEnabled);
  connect(browser_, &QTextBrowser::forwardAvailable, forward, &QAction::setEnabled);
  connect(browser_, &QTextBrowser::sourceChanged, this, [this] {
    const QString title = browser_->documentTitle();
    setWindowTitle(title.isEmpty() ? QStringLiteral("Tarnwatch Help")
                                   : QStringLiteral("Tarnwatch Help - ") + title);
  });
  resize(760, 620);
}

void CHelpWindow::ShowTopic(const QString& page) {
  const QString file = QString::fromStdString((helpFolder_ / page.toStdString()).string());
  if (QFileInfo::exists(file)) {
    browser_->setSource(QUrl::fromLocalFile(file));
  } else {
    browser_->setHtml(
        QStringLiteral("<h2>Help page not found</h2><p>The page <b>%1</b> is not installed in "
                       "%2.</p>")
            .arg(page.toHtmlEscaped(),
                 QString::fromStdString(helpFolder_.string()).toHtmlEscaped()));
  }
  show();
  raise();
  activateWindow();
}

}  // namespace tw
