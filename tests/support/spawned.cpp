/*
 * Starts a program and collects its stdout and stderr on a reader thread, which also reaps it and
 * records its exit code. The buffers, eof_ and exit_ are guarded by mu_; cv_ wakes the waiting
 * methods after each read and at the exit.
 */
#include "support/spawned.hpp"

#include "support/support.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tarvix::testing {

Spawned::Spawned(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Started p = StartProgram(argv, env);
  pid_ = p.pid;
  out_fd_ = p.out_fd;
  err_fd_ = p.err_fd;
  reader_ = std::thread([this] {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        // An ended stream has its fd set to -1, which poll skips.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[8192];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        std::lock_guard lock(mu_);
        if (n <= 0) {
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        }
        cv_.notify_all();
      }
    }
    // Reached only after both pipes have ended, so the output is complete once exit_ is set.
    int st = 0;
    waitpid(pid_, &st, 0);
    std::lock_guard lock(mu_);
    eof_ = true;
    exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    cv_.notify_all();
  });
}

Spawned::~Spawned() {
  {
    std::lock_guard lock(mu_);
    // The reader leaves its loop only when both pipes end, so a running program is killed before
    // the join.
    if (!exit_) kill(pid_, SIGKILL);
  }
  if (reader_.joinable()) reader_.join();
  close(out_fd_);
  close(err_fd_);
}

bool Spawned::WaitFor(const std::string& text, std::chrono::milliseconds timeout, bool err) {
  std::unique_lock lock(mu_);
  // The text is searched again after the wait, because eof_ ends the wait too.
  return cv_.wait_for(lock, timeout, [&] {
    return (err ? err_ : out_).find(text) != std::string::npos || eof_;
  }) && (err ? err_ : out_).find(text) != std::string::npos;
}

bool Spawned::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(text, timeout, true);
}

bool Spawned::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(text, timeout, false);
}

void Spawned::Signal(int sig) const {
  std::lock_guard lock(mu_);
  if (!exit_) kill(pid_, sig);
}

std::optional<int> Spawned::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return exit_.has_value(); });
  return exit_;
}

std::string Spawned::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Spawned::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace tarvix::testing
