// Helpers shared by the test suites: temporary directories, running a program and capturing
// its output, free loopback ports, small files.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tarvix::testing {

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A small tmpfs mounted on the new directory `dir` (needs root), unmounted on destruction: a
// disk that can be filled up. Declare it after the TempDir that holds `dir`.
class Tmpfs {
 public:
  Tmpfs(std::filesystem::path dir, std::size_t bytes);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  // Empty when mounted, else why not.
  const std::string& Error() const { return error_; }
  const std::filesystem::path& Path() const { return dir_; }
  // Writes the file "filler" until the disk has no space left; false if it never filled up.
  bool Fill() const;

 private:
  std::filesystem::path dir_;
  std::string error_;
  bool mounted_ = false;
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  std::string out, err;
};

// Runs argv (argv[0] a path) with extra environment variables (an empty value unsets one),
// waits at most `timeout`, and captures both outputs.
RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                     std::chrono::seconds timeout = std::chrono::seconds(30));

// Starts argv (argv[0] a path) with the current environment plus `env` (an empty value unsets a
// variable), stdin from /dev/null, an empty signal mask and default dispositions; stdout and
// stderr go to the returned read ends. Throws std::runtime_error when it cannot start.
struct Started {
  int pid;
  int out_fd;
  int err_fd;
};
Started StartProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Moves the calling thread into a network namespace of its own with only loopback, up (needs
// root): a fixed port such as the agent's default one is then free whatever the machine runs.
// Threads and programs started afterwards from this thread share it; earlier ones keep the
// machine's. Empty when done, else why not.
std::string EnterOwnNetwork();

// A blocking TCP connection to 127.0.0.1:port (close-on-exec), or -1 when it is refused.
int ConnectLoopback(int port);
// True when a TCP connection to 127.0.0.1:port is accepted.
bool Accepts(int port);

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, std::string_view content, unsigned mode = 0644);

// `promtool check metrics` (Debian's prometheus package) run over a text exposition: its exit
// code (0: valid, lint included) and what it printed.
RunResult PromtoolCheckMetrics(std::string_view exposition);

// Path of the built tarvix binary and of tests/fixtures.
std::string TarvixBinary();
std::string FixturesDir();

}  // namespace tarvix::testing
