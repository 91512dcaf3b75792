#pragma once

#include <chrono>
#include <thread>

namespace tw::test {

// Polls a condition that another thread makes true; false if it is still false after
// timeoutMs. Tests wait for conditions this way instead of sleeping a fixed time.
template <typename Condition>
[[nodiscard]] bool Eventually(Condition condition, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tw::test
