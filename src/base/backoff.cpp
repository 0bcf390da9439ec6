/*
 * Spaces out retries: Wait() sleeps the delay for the current count and raises the count only if
 * the sleep ran its full length.
 */
#include "base/backoff.hpp"

#include <algorithm>
#include <utility>

#include "base/cancel.hpp"

namespace tarvix::base {

std::chrono::nanoseconds DefaultBackoff(int attempt) {
  constexpr std::chrono::nanoseconds kMax = std::chrono::seconds(30);
  // Tested before the shift, which a negative or huge count would make undefined; 5 gives 32 s,
  // cut to 30.
  if (attempt < 0 || attempt > 5) return kMax;
  return std::min<std::chrono::nanoseconds>(std::chrono::seconds(1LL << attempt), kMax);
}

Backoff::Backoff(BackoffFunc delay) : delay_(delay ? std::move(delay) : BackoffFunc(DefaultBackoff)) {}

bool Backoff::Wait(std::stop_token token) {
  if (!WaitFor(std::move(token), delay_(attempt_))) return false;
  ++attempt_;
  return true;
}

void Backoff::NoteAttempt(std::chrono::nanoseconds lasted) {
  if (lasted >= kBackoffResetAfter) attempt_ = 0;
}

}  // namespace tarvix::base
