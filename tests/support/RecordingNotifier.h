#pragma once

#include <mutex>
#include <vector>

#include "core/Notifier.h"

namespace tw::test {

// Keeps every message shown and answers questions as told.
class RecordingNotifier final : public Notifier {
 public:
  MessageAnswer Show(const Message& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    return message.buttons == MessageButtons::YesNo ? answer_ : MessageAnswer::Ok;
  }
  void AnswerWith(MessageAnswer answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
  }
  std::vector<Message> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& m : messages_) texts.push_back(m.text);
    return texts;
  }

 private:
  std::mutex mutex_;
  std::vector<Message> messages_;
  MessageAnswer answer_ = MessageAnswer::Yes;
};

}  // namespace tw::test
