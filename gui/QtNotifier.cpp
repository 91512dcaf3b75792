/*
 * Shows engine messages as modal Qt boxes on the UI thread: Show runs ShowHere through
 * UiThreadCall's Send and falls back to a default answer when Send reports it did not run the
 * call.
 */
#include "gui/QtNotifier.h"

#include <QMessageBox>
#include <memory>

namespace tw {
namespace {

QMessageBox::Icon ToQt(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Error:
      return QMessageBox::Critical;
    case MessageIcon::Warning:
      return QMessageBox::Warning;
    case MessageIcon::Information:
      return QMessageBox::Information;
    case MessageIcon::Question:
      return QMessageBox::Question;
  }
  return QMessageBox::NoIcon;
}

MessageAnswer Unanswered(const Message& message) {
  // An unanswered question counts as No, so a released caller never gets a confirmation; other
  // messages default to Ok.
  return message.buttons == MessageButtons::YesNo ? MessageAnswer::No : MessageAnswer::Ok;
}

}  // namespace

MessageAnswer QtNotifier::Show(const Message& message) {
  // The box may still be open when Close() releases the caller, so it owns what it writes.
  auto answer = std::make_shared<MessageAnswer>(Unanswered(message));
  const bool answered = calls_.Send([this, message, answer] { *answer = ShowHere(message); });
  return answered ? *answer : Unanswered(message);
}

MessageAnswer QtNotifier::ShowHere(const Message& message) {
  QWidget* owner = message.ownedByFrame ? frame_.data() : nullptr;
  const QMessageBox::StandardButtons buttons = message.buttons == MessageButtons::YesNo
                                                   ? QMessageBox::Yes | QMessageBox::No
                                                   : QMessageBox::StandardButtons(QMessageBox::Ok);
  QMessageBox box(ToQt(message.icon), QString::fromStdString(message.caption),
                  QString::fromStdString(message.text), buttons, owner);
  // Plain text keeps message texts from being drawn as markup.
  box.setTextFormat(Qt::PlainText);
  const int pressed = box.exec();
  // An Ok box reports Ok however it closed; a Yes/No box closed any other way than Yes, e.g. by
  // Escape, reports No.
  if (message.buttons == MessageButtons::Ok) return MessageAnswer::Ok;
  return pressed == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
}

}  // namespace tw
