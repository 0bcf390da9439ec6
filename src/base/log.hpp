// The process logger: "YYYY/MM/DD HH:MM:SS message\n" in local time, one write(2) per line so
// lines from different threads never interleave. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarvix::base {

// What subsystems log through: one call, one line.
using LogFunc = std::function<void(std::string_view)>;

class Logger {
 public:
  explicit Logger(int fd = 2) : fd_(fd) {}
  // Writes one line; a final line feed is added when missing.
  void print(std::string_view msg) const;
  template <class... A>
  void printf(fmt::format_string<A...> f, A&&... a) const {
    print(fmt::format(f, std::forward<A>(a)...));
  }
  LogFunc func() const {
    return [this](std::string_view m) { print(m); };
  }

 private:
  int fd_;
};

// Thrown for the few faults that must stop the process (no randomness, missing panel files).
// At start-up main prints what() and exits; inside a request the HTTP server ends that request
// without a reply, logs it and goes on.
struct Fatal {
  std::string what;
};

}  // namespace tarvix::base
