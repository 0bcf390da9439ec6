#include "support/spawned.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace tarvix::testing {

Spawned::Spawned(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> envs, args = argv;
  for (const auto& [k, v] : merged) envs.push_back(k + "=" + v);
  std::vector<char*> envp, argp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t empty, def;
  sigemptyset(&empty);
  sigemptyset(&def);
  for (int s : {SIGPIPE, SIGTERM, SIGINT}) sigaddset(&def, s);
  posix_spawnattr_setsigmask(&at, &empty);
  posix_spawnattr_setsigdefault(&at, &def);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&pid_, argp[0], &fa, &at, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  out_fd_ = out[0];
  err_fd_ = err[0];
  reader_ = std::thread([this] {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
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
    if (!exit_) kill(pid_, SIGKILL);
  }
  if (reader_.joinable()) reader_.join();
  close(out_fd_);
  close(err_fd_);
}

bool Spawned::wait_for(const std::string& text, std::chrono::milliseconds timeout, bool err) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return (err ? err_ : out_).find(text) != std::string::npos || eof_;
  }) && (err ? err_ : out_).find(text) != std::string::npos;
}

bool Spawned::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(text, timeout, true);
}

bool Spawned::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(text, timeout, false);
}

void Spawned::signal(int sig) const {
  std::lock_guard lock(mu_);
  if (!exit_) kill(pid_, sig);
}

std::optional<int> Spawned::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return exit_.has_value(); });
  return exit_;
}

std::string Spawned::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Spawned::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace tarvix::testing
