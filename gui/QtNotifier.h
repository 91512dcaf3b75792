#pragma once

#include <QPointer>
#include <QWidget>

#include "core/Notifier.h"
#include "gui/UiThreadCall.h"

namespace tw {

// Message boxes for the engine: a QMessageBox with the message's exact text, caption, icon and
// buttons, shown modally on the user-interface thread. A worker thread's call waits for the
// answer; after Close() (shut-down) a waiting worker is released with No (Yes/No boxes) or Ok.
class QtNotifier final : public Notifier {
 public:
  QtNotifier() = default;

  // The owner of the boxes whose message is owned by the frame; none until the frame exists.
  void SetFrame(QWidget* frame) { frame_ = frame; }
  void Close() { calls_.Close(); }

  MessageAnswer Show(const Message& message) override;

 private:
  MessageAnswer ShowHere(const Message& message);

  QPointer<QWidget> frame_;
  UiThreadCall calls_;
};

}  // namespace tw
