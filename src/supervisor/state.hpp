// A relay's state. The program decides by the enum; the words ("stopped", "starting",
// "waiting", "running", "error") appear only where a state is written out: the status and
// history JSON, the metrics labels and the log.
#pragma once

#include <string_view>

namespace tarvix::supervisor {

enum class State { kStopped, kStarting, kWaiting, kRunning, kError };

inline constexpr State kAllStates[] = {State::kStopped, State::kStarting, State::kWaiting, State::kRunning,
                                       State::kError};

constexpr std::string_view StateName(State s) {
  switch (s) {
    case State::kStopped:
      return "stopped";
    case State::kStarting:
      return "starting";
    case State::kWaiting:
      return "waiting";
    case State::kRunning:
      return "running";
    case State::kError:
      return "error";
  }
  return "stopped";
}

}  // namespace tarvix::supervisor
