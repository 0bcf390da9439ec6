// Child processes without a shell. A Child is started from an argument list with the
// inherited environment and working directory, stdin from /dev/null, stdout/stderr as
// close-on-exec pipes (or /dev/null), optionally as leader of a new process group, with an
// empty signal mask, default dispositions for the usual signals, and no descriptors above 2.
// The kernel kills the child (SIGKILL) when the thread that started it ends, so a child never
// outlives the agent, even one killed with SIGKILL. Hence Spawn() (and collect.hpp's
// RunCollect(), which spawns) must be called from a thread that stays alive until the child has
// been reaped: the supervisor starts its children on spawner threads that live as long as it does.
// Owns its pid and pipe ends: the destructor kills (SIGKILL) and reaps a child that was not
// waited for, so nothing leaks. One owner thread moves and destroys it; Signal(),
// SignalGroup(), Wait() and WaitFor() may be called from any thread at the same time (the
// reap is done once, under a lock, so a signal never reaches a recycled pid).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace tarvix::base {

// How a child ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit status when !signaled
  int signal = 0;  // terminating signal when signaled
  bool core_dumped = false;
  bool Success() const { return !signaled && code == 0; }
  // "exit status 1", "signal: killed", "signal: terminated",
  // "signal: segmentation fault (core dumped)".
  std::string Text() const;
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program path; never searched in PATH
  bool new_group = false;         // leader of a new process group (pgid == pid)
  bool pipe_stdout = true;        // false: /dev/null
  bool pipe_stderr = true;
  // true: a connected Unix socket whose other end the Child keeps (StdinFd), to be written with
  // send(MSG_NOSIGNAL); false: /dev/null
  bool pipe_stdin = false;
  std::vector<std::string> env{};  // "NAME=value" entries set over the agent's own environment
};

// Why a start failed. Decisions test the kind, never the message.
enum class SpawnFault {
  kNoPipe,   // the pipes to the child could not be made: "pipe: too many open files"
  kNoStart,  // the program did not start: "fork/exec <path>: <errno text>"
};

class SpawnError final : public ErrorNode {
 public:
  SpawnError(SpawnFault kind, Error cause) : kind_(kind), cause_(std::move(cause)) {}
  SpawnFault Kind() const { return kind_; }
  std::string Text() const override { return cause_.Text(); }
  Error Cause() const override { return cause_; }

 private:
  SpawnFault kind_;
  Error cause_;
};

// Whether err holds, at any level, a start that failed for want of pipes.
bool NoPipe(const Error& err);

class Child {
 public:
  // Start failures are SpawnErrors: no pipe ("pipe: <errno text>"), or no start, exec errors
  // included ("fork/exec <path>: <errno text>"); the failed child has then been reaped.
  static Result<Child> Spawn(const SpawnOptions& opts);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  // The read ends, owned by the Child, or -1; Release* hands one to the caller.
  int StdoutFd() const { return out_fd_.Get(); }
  int StderrFd() const { return err_fd_.Get(); }
  UniqueFd ReleaseStdout() { return std::move(out_fd_); }
  UniqueFd ReleaseStderr() { return std::move(err_fd_); }
  // The write end of the child's standard input when it was asked for (pipe_stdin), or -1.
  int StdinFd() const { return in_fd_.Get(); }
  UniqueFd ReleaseStdin() { return std::move(in_fd_); }

  // A pidfd for the child (readable once it has exited), or -1 when the kernel has none.
  // Owned by the Child.
  int Pidfd() const { return pidfd_.Get(); }

  // Signals the child's process group (falls back to nothing if the group is gone). A no-op
  // once the leader has been reaped, since its id may then be recycled.
  Error SignalGroup(int sig) const;
  // Signals the child itself; a no-op after it has been reaped.
  Error Signal(int sig) const;

  // Blocks until the child exits and reaps it.
  Result<ExitStatus> Wait();
  // Waits at most d; nullopt when the child is still running.
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds d);
  bool Reaped() const { return reaped_.load(); }

 private:
  Child() = default;
  void Destroy();
  // Reaps the child if it has exited (blocking: wait until it has); under mu_.
  bool ReapLocked(bool block);
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd out_fd_;
  UniqueFd err_fd_;
  UniqueFd in_fd_;
  std::atomic<bool> reaped_{false};
  ExitStatus status_;
  Error wait_error_;
  // Guards the reap against signals and other waiters; a pointer so that Child can move.
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
};

}  // namespace tarvix::base
