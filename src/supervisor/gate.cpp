// The one-shot signal and the on-demand gate the control channel opens and closes.
#include "supervisor/gate.hpp"

namespace tarvix::supervisor::detail {

void OneShot::Fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

void OneShot::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_; });
}

bool Gate::Value() const {
  std::lock_guard lock(mu_);
  return want_;
}

void Gate::Set(bool v) {
  std::lock_guard lock(mu_);
  want_ = v;
}

}  // namespace tarvix::supervisor::detail
