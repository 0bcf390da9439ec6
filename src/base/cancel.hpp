// Cancellation tokens are std::stop_token. Derived tokens end with their parent; a deadline
// token also ends when its time is up. Objects here are not copyable and must outlive every
// use of the token they hand out; destroying them releases the parent link and the timer.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

namespace tarvix::base {

// Returns true after d has passed, false as soon as the token is stopped (at once when it
// already is).
bool WaitFor(std::stop_token token, std::chrono::nanoseconds d);

// A child token that is stopped when the parent is, or by Stop().
class DerivedStop {
 public:
  explicit DerivedStop(std::stop_token parent);
  DerivedStop(const DerivedStop&) = delete;
  DerivedStop& operator=(const DerivedStop&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  void Stop() { source_.request_stop(); }
  bool Stopped() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
  struct Forward {
    std::stop_source* target;
    void operator()() const { target->request_stop(); }
  };
  std::optional<std::stop_callback<Forward>> link_;
};

// A derived token that also stops when `limit` has passed; Expired() tells which happened.
class DeadlineStop {
 public:
  DeadlineStop(std::stop_token parent, std::chrono::nanoseconds limit);
  ~DeadlineStop();
  DeadlineStop(const DeadlineStop&) = delete;
  DeadlineStop& operator=(const DeadlineStop&) = delete;

  std::stop_token Token() const { return derived_.Token(); }
  bool Expired() const { return expired_.load(); }

 private:
  DerivedStop derived_;
  std::atomic<bool> expired_{false};
  std::jthread timer_;
};

}  // namespace tarvix::base
