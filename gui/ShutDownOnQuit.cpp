/*
 * Installs an application-wide event filter, parented to the frame so it is deleted with it, that
 * runs the frame's Shutdown when a Quit event reaches the application.
 */
#include "gui/ShutDownOnQuit.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include "gui/CMainFrame.h"

namespace tw {
namespace {

class QuitFilter final : public QObject {
 public:
  QuitFilter(QCoreApplication& application, CMainFrame& frame)
      : QObject(&frame), application_(application), frame_(frame) {
    // main connects shutDown to quit, so the Quit that Shutdown itself causes would otherwise call
    // Shutdown a second time.
    connect(&frame, &CMainFrame::shutDown, this, [this] { done_ = true; });
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &application_ && event->type() == QEvent::Quit && !done_) frame_.Shutdown();
    // False lets the Quit go on to end the event loop.
    return false;
  }

 private:
  QCoreApplication& application_;
  CMainFrame& frame_;
  bool done_ = false;
};

}  // namespace

void ShutDownOnQuit(QCoreApplication& application, CMainFrame& frame) {
  application.installEventFilter(new QuitFilter(application, frame));
}

}  // namespace tw
