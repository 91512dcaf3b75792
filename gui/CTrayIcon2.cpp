/*
 * Joins the notification-area icon to a context menu built from the caller's actions, and turns
 * left and double clicks into the restore action. The icon appears only once Show is called.
 */
#include "gui/CTrayIcon2.h"

namespace tw {

CTrayIcon2::CTrayIcon2(QAction* block, QAction* record, QAction* restore, QAction* shutdown,
                       QObject* parent)
    : QObject(parent), menu_(QStringLiteral("Tray")), restore_(restore) {
  menu_.addAction(block);
  menu_.addAction(record);
  menu_.addSeparator();
  menu_.addAction(restore);
  menu_.addAction(shutdown);
  // As the default action, Restore is the menu's bold item.
  menu_.setDefaultAction(restore);
  connect(&menu_, &QMenu::aboutToShow, this, &CTrayIcon2::menuAboutToShow);
  icon_.setContextMenu(&menu_);
  connect(&icon_, &QSystemTrayIcon::activated, this, &CTrayIcon2::OnTrayNotification);
}

bool CTrayIcon2::Show(const QIcon& icon) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  icon_.setIcon(icon);
  icon_.setToolTip(QStringLiteral("Tarnwatch"));
  icon_.show();
  // The result says whether the icon actually became visible, not just that show was asked for.
  return icon_.isVisible();
}

bool CTrayIcon2::OnTrayNotification(QSystemTrayIcon::ActivationReason reason) {
  // Context-menu and middle clicks return false and run nothing.
  if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return false;
  restore_->trigger();
  return true;
}

}  // namespace tw
