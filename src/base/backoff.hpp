// The retry delay of a loop that tries again after every failure: a ladder of delays by the
// number of earlier consecutive attempts, started over after an attempt that lasted a while.
// A Backoff belongs to one loop and is not shared between threads.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace tarvix::base {

// The delay before the next attempt after `attempt` earlier consecutive ones.
using BackoffFunc = std::function<std::chrono::nanoseconds(int attempt)>;
// The monotonic clock that times the attempts (a test seam where a loop takes one).
using ClockFunc = std::function<std::chrono::steady_clock::time_point()>;

// 1 s doubled `attempt` times while that is at most 30 s and attempt at most 5; else 30 s:
// 1, 2, 4, 8, 16, 30, 30, ... seconds.
std::chrono::nanoseconds DefaultBackoff(int attempt);

// An attempt that lasted this long was a success: the ladder starts over.
inline constexpr std::chrono::seconds kBackoffResetAfter{60};

class Backoff {
 public:
  // `delay` empty: DefaultBackoff.
  explicit Backoff(BackoffFunc delay = nullptr);

  // Waits the delay of the current attempt and counts it; false, at once, when the token stops.
  bool Wait(std::stop_token token);
  // The delay of the current attempt, counted, for a caller that waits by other means.
  std::chrono::nanoseconds Next() { return delay_(attempt_++); }
  // Starts the ladder over.
  void Reset() { attempt_ = 0; }
  // Starts the ladder over when the attempt that just ended lasted kBackoffResetAfter or more.
  void NoteAttempt(std::chrono::nanoseconds lasted);

 private:
  BackoffFunc delay_;
  int attempt_ = 0;
};

}  // namespace tarvix::base
