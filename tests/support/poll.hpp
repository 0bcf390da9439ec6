// Waiting in tests for what another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tarvix::testing {

// Asks pred every `step` until it holds or `limit` has passed; then its last answer. The limit
// only bounds a failing wait, so it is generous.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace tarvix::testing
