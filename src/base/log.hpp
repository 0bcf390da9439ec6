// The process logger: "YYYY/MM/DD HH:MM:SS message\n" in local time, one write(2) per line so
// lines from different threads never interleave. Thread-safe.
//
// When its descriptor is the journal's stream (JOURNAL_STREAM names that descriptor's device
// and inode), the journal stamps each line itself: the date and time are left out and every
// line starts with its syslog priority instead, "<3>" for errors, "<4>" for warnings, "<6>" for
// the rest. Anywhere else the level is not shown and the format stays as above.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace tarvix::base {

enum class Level { kError, kWarning, kInfo };

// What subsystems log through: one call, one line, with its level (info when not given).
// Built from any callable taking (Level, text), or from one taking the text alone, which then
// sees every line alike.
class LogFunc {
 public:
  LogFunc() = default;
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, LogFunc> && std::invocable<F&, Level, std::string_view>)
      LogFunc(F f)
      : f_(std::move(f)) {}
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, LogFunc> && !std::invocable<F&, Level, std::string_view> &&
           std::invocable<F&, std::string_view>) LogFunc(F f)
      : f_([f = std::move(f)](Level, std::string_view line) mutable { f(line); }) {}

  void operator()(std::string_view line) const { f_(Level::kInfo, line); }
  void operator()(Level level, std::string_view line) const { f_(level, line); }
  explicit operator bool() const { return static_cast<bool>(f_); }

 private:
  std::function<void(Level, std::string_view)> f_;
};

// True when fd is the stream the journal reads for this service (JOURNAL_STREAM holds
// "device:inode" of that stream, as fstat reports them).
bool IsJournalStream(int fd);

// The syslog priority prefix of a level in the journal: "<3>", "<4>" or "<6>".
std::string_view JournalPriority(Level level);

class Logger {
 public:
  // Looks at the descriptor once, here: a logger made before JOURNAL_STREAM changes keeps its form.
  explicit Logger(int fd = 2);
  // Writes one line; a final line feed is added when missing.
  void Print(std::string_view msg) const { Print(Level::kInfo, msg); }
  void Print(Level level, std::string_view msg) const;
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    Print(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Printf(Level level, fmt::format_string<A...> f, A&&... a) const {
    Print(level, fmt::format(f, std::forward<A>(a)...));
  }
  LogFunc Func() const {
    return [this](Level level, std::string_view m) { Print(level, m); };
  }
  bool Journal() const { return journal_; }

 private:
  int fd_;
  bool journal_;
};

// Thrown for the few faults that must stop the process (no randomness, missing panel files).
// At start-up main prints what() and exits; inside a request the HTTP server ends that request
// without a reply, logs it and goes on.
struct Fatal {
  std::string what;
};

}  // namespace tarvix::base
