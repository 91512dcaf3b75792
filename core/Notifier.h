#pragma once

#include <string>

namespace tw {

enum class MessageIcon { Error, Warning, Information, Question };
enum class MessageButtons { Ok, YesNo };
enum class MessageAnswer { Ok, Yes, No };

// One message box: exact text and caption. ownedByFrame is false for the boxes that have no
// owner window (thread construction failures, the single-instance notice).
struct Message {
  std::string text;
  std::string caption;
  MessageIcon icon = MessageIcon::Error;
  MessageButtons buttons = MessageButtons::Ok;
  bool ownedByFrame = true;
};

// Shows message boxes for the engine. Any thread may call it; the window's implementation
// moves the call to the user-interface thread and waits for the answer.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual MessageAnswer Show(const Message& message) = 0;

  // The common case: an error box with an OK button.
  void Error(std::string text, std::string caption = "Error") {
    Show({std::move(text), std::move(caption), MessageIcon::Error, MessageButtons::Ok, true});
  }
};

}  // namespace tw
