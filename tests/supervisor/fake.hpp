// A scripted stand-in for ffmpeg, steered through files in its own temporary directory:
//   progress     present: print a progress block every 50 ms, or every N ticks of 50 ms if it holds N
//   exit         holds a status: exit with it (at once, or after the current block)
//   ignore_term  present: SIGTERM is only noted in "terms" (otherwise it is noted and the script
//                exits 255, as ffmpeg does)
//   stderr       copied to standard error at start
// Every start appends the child's pid to "pids".
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/poll.hpp"
#include "support/proc.hpp"
#include "support/support.hpp"

namespace tarvix::supervisor::test {

using testing::Eventually;

class FakeFFmpeg {
 public:
  FakeFFmpeg() {
    std::string script = R"(#!/bin/sh
d=')" + dir_.Path().string() +
                         R"('
echo $$ >> "$d/pids"
[ -f "$d/stderr" ] && cat "$d/stderr" >&2
if [ -f "$d/ignore_term" ]; then trap 'echo $$ >> "$d/terms"' TERM; else trap 'echo $$ >> "$d/terms"; exit 255' TERM; fi
i=0
t=0
while :; do
  if [ -f "$d/progress" ]; then
    every=
    read -r every < "$d/progress"
    t=$((t+1))
    if [ $((t % ${every:-1})) -eq 0 ]; then
      i=$((i+1))
      printf 'frame=%d\ntotal_size=%d\nbitrate= 100.0kbits/s\nprogress=continue\n' $i $((i*1000))
    fi
  fi
  if [ -f "$d/exit" ]; then read code < "$d/exit"; exit "$code"; fi
  sleep 0.05
done
)";
    testing::WriteFile(dir_ / "ffmpeg", script, 0755);
  }

  std::string Path() const { return dir_ / "ffmpeg"; }
  void Set(const std::string& name, const std::string& content = "") const {
    testing::WriteFile(dir_ / (name + ".tmp"), content);
    std::filesystem::rename(dir_ / (name + ".tmp"), dir_ / name);
  }
  void Clear(const std::string& name) const { std::filesystem::remove(dir_ / name); }

  std::vector<pid_t> Pids() const {
    std::vector<pid_t> out;
    std::ifstream in(dir_ / "pids");
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  std::size_t Starts() const { return Pids().size(); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_.Path() / name); }

 private:
  testing::TempDir dir_;
};

// True while a process with this id exists in any state, zombies included.
inline bool ProcessExists(pid_t pid) {
  return testing::ProcState(pid) != 0;
}

inline std::size_t OpenFds() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

inline std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace tarvix::supervisor::test
