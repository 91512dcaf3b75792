#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

namespace tw {

// The notification-area icon with its menu: Block, Record, a separator, Restore (the bold
// default item) and Shutdown. A left click or a double click restores the window; the right
// button opens the menu. The frame supplies the four actions and keeps their texts current.
class CTrayIcon2 final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kIconId = 154;

  CTrayIcon2(QAction* block, QAction* record, QAction* restore, QAction* shutdown,
             QObject* parent = nullptr);

  // Shows the icon with the tooltip "Tarnwatch"; false when the desktop has no notification
  // area.
  bool Show(const QIcon& icon);
  [[nodiscard]] QMenu* Menu() { return &menu_; }
  [[nodiscard]] QSystemTrayIcon* Icon() { return &icon_; }

  // What a click on the icon does: true (and the restore command is run) for a left click or
  // a double click; other activations are left to the menu or ignored.
  bool OnTrayNotification(QSystemTrayIcon::ActivationReason reason);

 signals:
  // The menu is about to open; the frame sets the item texts from its flags.
  void menuAboutToShow();

 private:
  QMenu menu_;
  QAction* restore_;
  QSystemTrayIcon icon_;
};

}  // namespace tw
