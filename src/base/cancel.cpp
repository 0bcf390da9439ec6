#include "base/cancel.hpp"

#include <condition_variable>
#include <mutex>

namespace tarvix::base {

bool WaitFor(std::stop_token token, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // wait_for returns the predicate's value; it is false only when the time ran out.
  return !cv.wait_for(lock, token, d, [] { return false; }) && !token.stop_requested();
}

DerivedStop::DerivedStop(std::stop_token parent) {
  if (parent.stop_possible()) link_.emplace(parent, Forward{&source_});
}

DeadlineStop::DeadlineStop(std::stop_token parent, std::chrono::nanoseconds limit) : derived_(parent) {
  timer_ = std::jthread([this, limit](std::stop_token own) {
    // Wakes when the derived token stops, when this object is destroyed, or at the deadline.
    std::stop_source both;
    std::stop_callback a(own, [&] { both.request_stop(); });
    std::stop_callback b(derived_.Token(), [&] { both.request_stop(); });
    if (WaitFor(both.get_token(), limit)) {
      expired_ = true;
      derived_.Stop();
    }
  });
}

DeadlineStop::~DeadlineStop() {
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
}

}  // namespace tarvix::base
