#include "capture/ConsumerThread.h"

#include <utility>

namespace tw {

ConsumerThread::ConsumerThread() : holder_(std::make_shared<Holder>()) {}

bool ConsumerThread::CreateThread() {
  // The body holds the holder, never this object, which may be gone when it runs.
  return thread_.Create([holder = holder_] {
    if (holder->consumer) holder->consumer->Run();
  });
}

void ConsumerThread::SetConsumer(std::shared_ptr<RingConsumer> consumer) {
  holder_->consumer = std::move(consumer);
}

void ConsumerThread::Resume() {
  thread_.Resume();
}

bool ConsumerThread::Join(std::uint32_t timeoutMs) {
  return thread_.Join(timeoutMs);
}

std::shared_ptr<const RingConsumer> ConsumerThread::Consumer() const {
  return holder_->consumer;
}

}  // namespace tw
