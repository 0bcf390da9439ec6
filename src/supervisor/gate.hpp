// The on-demand gate of a relay and the one-shot signal it is built from. Not part of the
// library's interface.
//
// Gate: the on-demand switch. Get and Set hold its lock briefly (Set fires the signal under
// it); Await blocks outside it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

namespace tarvix::supervisor::detail {

// A signal that fires once and stays fired; any number of waiters.
class OneShot {
 public:
  void Fire();
  bool Fired() const;
  // True once fired; false when the token stops first.
  bool Wait(std::stop_token token) const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
};

class Gate {
 public:
  Gate();
  // The wanted value and the signal that fires at its next change.
  std::pair<bool, std::shared_ptr<OneShot>> Get() const;
  bool Value() const { return Get().first; }
  void Set(bool v);
  // True as soon as the wanted value equals v; false when the token stops first.
  bool Await(std::stop_token token, bool v) const;

 private:
  mutable std::mutex mu_;
  bool want_ = false;
  std::shared_ptr<OneShot> changed_;
};

}  // namespace tarvix::supervisor::detail
