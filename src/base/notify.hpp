// The service manager's readiness protocol: one datagram per message to the AF_UNIX socket
// named by NOTIFY_SOCKET (a path, or an abstract name written with a leading "@"), holding
// newline-separated assignments such as "READY=1" or "STATUS=...". Without NOTIFY_SOCKET every
// call does nothing, so a program started by hand behaves as before.
//
// Notifier reads the environment once, at construction, and is immutable afterwards: Notify()
// may be called from any thread. Each call opens, uses and closes its own socket, so nothing
// is left open for child processes to inherit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarvix::base {

class Notifier {
 public:
  // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID of this process's environment.
  Notifier();
  // An explicit socket address ("" disables) and watchdog period (for tests).
  Notifier(std::string socket, std::optional<std::chrono::microseconds> watchdog);

  // True when messages go somewhere.
  bool Enabled() const { return !socket_.empty(); }
  // Sends state as one datagram. No error when disabled; a socket error otherwise.
  Error Notify(std::string_view state) const;
  // The period within which WATCHDOG=1 must arrive: WATCHDOG_USEC, when it is a positive
  // number and WATCHDOG_PID (if set) names this process. nullopt when no watchdog is asked for.
  std::optional<std::chrono::microseconds> Watchdog() const { return watchdog_; }

 private:
  std::string socket_;
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace tarvix::base
