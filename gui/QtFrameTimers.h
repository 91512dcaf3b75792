#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>

#include "engine/CaptureEngine.h"

namespace tw {

// The engine's frame timers on Qt timers of the user-interface thread: each tick calls
// `onTick` with the timer's id. Starting an id that runs restarts it with the new period.
class QtFrameTimers final : public QObject, public FrameTimers {
  Q_OBJECT

 public:
  explicit QtFrameTimers(std::function<void(int)> onTick, QObject* parent = nullptr);

  void StartTimer(int id, int intervalMs) override;
  void StopTimer(int id) override;
  [[nodiscard]] bool Running(int id) const;

 private:
  std::function<void(int)> onTick_;
  std::map<int, std::unique_ptr<QTimer>> timers_;
};

}  // namespace tw
