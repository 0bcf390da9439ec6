// A program started by a test and watched while it runs: its output is collected by a
// background thread, the test can wait for a text to appear, send signals and wait for the
// exit. The destructor kills (SIGKILL) and reaps a program that is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvix::testing {

class Spawned {
 public:
  // env: extra variables; an empty value unsets one.
  Spawned(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits until stderr (or stdout) holds `text`; false on timeout or exit.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int sig) const;
  // Exit code (-1 when killed by a signal); nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string Out() const;
  std::string Err() const;

 private:
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout, bool err);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool eof_ = false;
  std::optional<int> exit_;
  std::thread reader_;
};

}  // namespace tarvix::testing
