// The on-demand gate of a relay and the one-shot signal the relay's end is told by. Not part
// of the library's interface.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tarvix::supervisor::detail {

// A signal that fires once and stays fired; any number of waiters, any thread.
class OneShot {
 public:
  void Fire();
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// The on-demand switch: what the control channel last said ("start": true). Any thread; the
// relay cycle is told of a change separately, on its loop.
class Gate {
 public:
  bool Value() const;
  void Set(bool v);

 private:
  mutable std::mutex mu_;
  bool want_ = false;
};

}  // namespace tarvix::supervisor::detail
