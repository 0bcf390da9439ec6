// A relay's state. The program decides by the enum; the words ("stopped", "starting",
// "waiting", "running", "error") appear only where a state is written out: the status and
// history JSON, the metrics labels and the log.
#pragma once

#include <string_view>

namespace tarvix::supervisor {

enum class State { kStopped, kStarting, kWaiting, kRunning, kError };

inline constexpr State kAllStates[] = {State::kStopped, State::kStarting, State::kWaiting, State::kRunning,
                                       State::kError};

// Indexed by State.
inline constexpr std::string_view kStateNames[] = {"stopped", "starting", "waiting", "running", "error"};

constexpr std::string_view StateName(State s) {
  return kStateNames[static_cast<int>(s)];
}

}  // namespace tarvix::supervisor
