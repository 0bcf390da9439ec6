// A history's states as the words the JSON shows, so that expectations read as they are served.
#pragma once

#include <string>

#include "supervisor/history.hpp"

namespace tarvix::supervisor {

inline std::string Name(State s) {
  return std::string(StateName(s));
}

// The point's worst state; empty when nothing is known of its time.
inline std::string Worst(const HistoryPoint& p) {
  return p.worst ? Name(*p.worst) : std::string();
}

}  // namespace tarvix::supervisor
