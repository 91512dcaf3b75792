#pragma once

#include <cstdint>
#include <memory>

#include "capture/RingConsumer.h"
#include "core/WorkerThread.h"

namespace tw {

// The thread object of a ring consumer: created suspended, wired (which builds the consumer),
// resumed. The consumer and everything it was wired with are shared with the running body, so
// a thread abandoned at shut-down keeps them alive until it returns.
class ConsumerThread {
 public:
  ConsumerThread();
  ConsumerThread(const ConsumerThread&) = delete;
  ConsumerThread& operator=(const ConsumerThread&) = delete;

  // The thread, suspended. False when none could be made.
  [[nodiscard]] bool CreateThread();
  void Resume();
  // Waits up to timeoutMs for the thread to return; true when it has (or never ran).
  [[nodiscard]] bool Join(std::uint32_t timeoutMs);

  // Any thread; null before the consumer is wired.
  [[nodiscard]] std::shared_ptr<const RingConsumer> Consumer() const;

 protected:
  ~ConsumerThread() = default;
  // Before Resume(); the body runs this consumer.
  void SetConsumer(std::shared_ptr<RingConsumer> consumer);

 private:
  struct Holder {
    std::shared_ptr<RingConsumer> consumer;
  };
  std::shared_ptr<Holder> holder_;
  // Declared last: destroyed (joined or abandoned) before the holder reference goes.
  WorkerThread thread_;
};

}  // namespace tw
