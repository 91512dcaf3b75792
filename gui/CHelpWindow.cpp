/*
 * Shows the help pages in a text browser whose search path is the help folder. The toolbar's Back
 * and Forward actions are enabled only while the browser's history allows them, and Contents goes
 * to the welcome page. ShowTopic loads a page file, or an inline not-found page, and brings the
 * window to the front. SetOwner reparents the window to a modal dialog so it can still be used,
 * keeping its geometry and visibility. PlaceBeside then fits the window next to that dialog, on
 * the side of its screen with more room.
 */
#include "gui/CHelpWindow.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QScreen>
#include <QTextBrowser>
#include <QToolBar>
#include <QUrl>
#include <algorithm>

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
  // The window title follows the loaded page's title, and falls back to the plain title for pages
  // without one.
  connect(browser_, &QTextBrowser::sourceChanged, this, [this] {
    const QString title = browser_->documentTitle();
    setWindowTitle(title.isEmpty() ? QStringLiteral("Tarnwatch Help")
                                   : QStringLiteral("Tarnwatch Help - ") + title);
  });
  resize(760, 620);
}

void CHelpWindow::SetOwner(QWidget* owner) {
  // Re-owning to the same widget returns early, so it never adds a second finished connection for
  // the same dialog.
  if (parentWidget() == owner) return;
  const bool wasVisible = isVisible();
  const QRect was = geometry();
  // Qt::Window keeps the help a top-level window that belongs to the owner, not a child widget
  // drawn inside it.
  setParent(owner, Qt::Window);  // hides the window
  setGeometry(was);
  if (auto* dialog = qobject_cast<QDialog*>(owner)) {
    // When the dialog ends, the help passes to whichever modal widget is active then, or to none.
    // The check skips this if another owner has been set in the meantime.
    connect(dialog, &QDialog::finished, this, [this, dialog] {
      if (parentWidget() == dialog) SetOwner(QApplication::activeModalWidget());
    });
  }
  // A window that was hidden is always placed beside the new owner. A visible window is moved only
  // if it overlaps the owner.
  if (owner != nullptr && (!wasVisible || frameGeometry().intersects(owner->frameGeometry())))
    PlaceBeside(*owner);
  if (wasVisible) show();
}

void CHelpWindow::PlaceBeside(const QWidget& owner) {
  const QScreen* screen = owner.screen();
  if (screen == nullptr) return;
  const QRect room = screen->availableGeometry();
  const QRect dialog = owner.frameGeometry();
  // Before the window is first shown its frame is not known and counts as none.
  const QMargins frame(
      geometry().left() - frameGeometry().left(), geometry().top() - frameGeometry().top(),
      frameGeometry().right() - geometry().right(), frameGeometry().bottom() - geometry().bottom());
  const int right = room.right() - dialog.right();
  const int left = dialog.left() - room.left();
  // Example: on a screen from x 0 to 1919, with the dialog from x 400 to 1200, right is 719 and
  // left is 400. With 8-pixel side frames, space is 719 - 16 = 703.
  const int space = std::max(right, left) - frame.left() - frame.right();
  // As wide as the room beside the dialog allows, but never narrower than kNarrowest: on a small
  // screen the window then overlaps the dialog's edge a little instead of covering it.
  constexpr int kNarrowest = 320;
  // The window never grows past its current width. With width 760 and space 703, w is 703; with
  // space 200, w is raised to 320.
  const int w = std::clamp(space, std::min(kNarrowest, width()), width());
  const int h = std::min(height(), room.height() - frame.top() - frame.bottom());
  // On the right, the window starts just past the dialog's right edge, but is pulled left so its
  // frame ends at the screen's right edge. On the left, it ends just before the dialog, but not
  // past the screen's left edge.
  const int x =
      right >= left
          ? std::min(dialog.right() + 1 + frame.left(), room.right() - frame.right() - w + 1)
          : std::max(dialog.left() - frame.right() - w, room.left() + frame.left());
  const int top = room.top() + frame.top();
  // The max keeps the upper bound at or above top, so clamp stays valid when the window is taller
  // than the room; the window is then aligned with the top of the room.
  const int y = std::clamp(dialog.top() + frame.top(), top,
                           std::max(top, room.bottom() - frame.bottom() - h));
  setGeometry(x, y, w, h);
}

void CHelpWindow::ShowTopic(const QString& page) {
  // A missing page does not raise an error; it is shown as an inline note with the page name and
  // folder escaped as HTML.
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
