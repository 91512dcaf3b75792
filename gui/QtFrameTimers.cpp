/*
 * Gives each engine timer id its own QTimer, created on first start and reused afterwards, whose
 * timeout calls onTick_ with that id; stopping or querying an id never started does nothing or
 * reports false.
 */
#include "gui/QtFrameTimers.h"

namespace tw {

QtFrameTimers::QtFrameTimers(std::function<void(int)> onTick, QObject* parent)
    : QObject(parent), onTick_(std::move(onTick)) {}

void QtFrameTimers::StartTimer(int id, int intervalMs) {
  auto& timer = timers_[id];
  if (!timer) {
    timer = std::make_unique<QTimer>();
    connect(timer.get(), &QTimer::timeout, this, [this, id] {
      if (onTick_) onTick_(id);
    });
  }
  timer->start(intervalMs);
}

void QtFrameTimers::StopTimer(int id) {
  const auto found = timers_.find(id);
  if (found != timers_.end()) found->second->stop();
}

bool QtFrameTimers::Running(int id) const {
  const auto found = timers_.find(id);
  return found != timers_.end() && found->second->isActive();
}

}  // namespace tw
