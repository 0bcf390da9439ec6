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

bool OneShot::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool OneShot::Wait(std::stop_token token) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, token, [this] { return fired_; });
}

void OneShot::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_; });
}

Gate::Gate() : changed_(std::make_shared<OneShot>()) {}

std::pair<bool, std::shared_ptr<OneShot>> Gate::Get() const {
  std::lock_guard lock(mu_);
  return {want_, changed_};
}

void Gate::Set(bool v) {
  std::lock_guard lock(mu_);
  if (v == want_) return;
  want_ = v;
  changed_->Fire();
  changed_ = std::make_shared<OneShot>();
}

bool Gate::Await(std::stop_token token, bool v) const {
  for (;;) {
    auto [want, changed] = Get();
    if (want == v) return true;
    if (!changed->Wait(token)) return false;
  }
}

}  // namespace tarvix::supervisor::detail
