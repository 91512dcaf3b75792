#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Notifier.h"

namespace tw::test {

// Keeps every message shown and answers questions as told.
class RecordingNotifier final : public Notifier {
 public:
  MessageAnswer Show(const Message& message) override {
    if (onShow_) onShow_(message);
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    return message.buttons == MessageButtons::YesNo ? answer_ : MessageAnswer::Ok;
  }
  // Runs as each message is shown, on the showing thread, before it is kept (set it before
  // anything can show a message).
  void OnShow(std::function<void(const Message&)> hook) { onShow_ = std::move(hook); }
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
  std::function<void(const Message&)> onShow_;
};

// Whether another thread could take `lock` now. A real message box runs the window's events,
// whose handlers take the list locks on the showing thread: a box shown under one of them
// waits on itself for ever.
template <typename Lockable>
bool FreeForAnotherThread(Lockable& lock) {
  bool free = false;
  std::thread probe([&] {
    if (lock.try_lock()) {
      free = true;
      lock.unlock();
    }
  });
  probe.join();
  return free;
}

}  // namespace tw::test
