// One ffmpeg run and its readers.
#include "supervisor/run.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "faults/faults.hpp"

namespace tarvix::supervisor::detail {

namespace {

constexpr std::size_t kFirstBuffer = 8 * 1024;
constexpr std::size_t kMaxLine = 64 * 1024;

// Reads fd to its end and hands over each line without its LF (and one CR before it). A line
// longer than kMaxLine is skipped, but the stream is still read on so that the child never
// blocks on a full pipe. A last line without LF counts too.
void ReadLines(int fd, const std::function<void(std::string_view)>& on_line) {
  std::string buf;
  buf.reserve(kFirstBuffer);
  bool skipping = false;  // inside an over-long line, up to its LF
  char chunk[kFirstBuffer];
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  };
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      std::size_t lf = data.find('\n');
      if (skipping) {
        if (lf == std::string_view::npos) break;
        skipping = false;
        data.remove_prefix(lf + 1);
        continue;
      }
      if (lf == std::string_view::npos) {
        buf.append(data);
        if (buf.size() > kMaxLine) {
          buf.clear();
          skipping = true;
        }
        break;
      }
      if (buf.size() + lf <= kMaxLine) {
        if (buf.empty()) {
          deliver(data.substr(0, lf));
        } else {
          buf.append(data.substr(0, lf));
          deliver(buf);
        }
      }
      buf.clear();
      data.remove_prefix(lf + 1);
    }
  }
  if (!skipping && !buf.empty()) deliver(buf);
}

// A window as the stall's detail writes it: "15", "0.5".
std::string Seconds(std::chrono::nanoseconds d) {
  return fmt::format("{:g}", std::chrono::duration<double>(d).count());
}

// SIGTERM to the child's whole group; SIGKILL to the child itself when that cannot be sent.
base::Error Terminate(const base::Child& child) {
  if (child.Pid() <= 0) return {};
  if (!child.SignalGroup(SIGTERM)) return {};
  return child.Signal(SIGKILL);
}

// The group first, so that nothing the child started keeps the pipes open.
void Kill(const base::Child& child) {
  if (child.SignalGroup(SIGKILL)) child.Signal(SIGKILL);
}

// Blocks until the child has exited, without holding anything a signal sender needs.
void AwaitExit(const base::Child& child) {
  int fd = child.Pidfd();
  if (fd < 0) return;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

const base::Error& Cancelled() {
  static const base::Error kE = base::Error::Plain("the relay was stopped");
  return kE;
}

base::Error RunFFmpeg(std::stop_token token, const RunOptions& opts, const std::vector<std::string>& args,
                      const RunCallbacks& callbacks) {
  base::SpawnOptions spawn;
  spawn.argv.reserve(args.size() + 1);
  spawn.argv.push_back(opts.ffmpeg);
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.new_group = true;  // a Ctrl-C at the agent's terminal must not reach ffmpeg
  if (token.stop_requested()) return faults::With(faults::StreamSpawnFailed(), Cancelled().Text());
  auto spawned = base::Child::Spawn(spawn);
  if (!spawned) {
    // No pipe: the platform's error as it is; no start: the coded error with its text.
    if (base::NoPipe(spawned.error())) return spawned.error();
    return faults::With(faults::StreamSpawnFailed(), spawned.error().Text());
  }
  base::Child& child = *spawned;
  if (callbacks.on_start) callbacks.on_start(child.Pid());

  // The stop action and the progress watchdog: SIGTERM when the token stops or when no progress
  // block came within its window, SIGKILL when the child outlives the grace. Whichever asked
  // first decides: once our own stop is under way the watchdog no longer looks, and a stall
  // that a stop overtakes is still that stop (the token is checked before the stall below).
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable_any cv;
  bool exited = false;
  const Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> last_block;  // guarded by mu
  base::Error stalled;                          // the stopper's own until it is joined
  std::jthread stopper([&] {
    std::unique_lock lock(mu);
    auto deadline = [&] {
      return last_block ? *last_block + opts.progress_stall_window : started + opts.start_stall_window;
    };
    for (;;) {
      const auto until = deadline();
      cv.wait_until(lock, token, until, [&] { return exited || deadline() < until; });
      if (exited) return;
      if (token.stop_requested()) break;
      if (Clock::now() < deadline()) continue;
      const bool at_start = !last_block;
      stalled = faults::StreamStalled(
          Seconds(at_start ? opts.start_stall_window : opts.progress_stall_window), at_start);
      break;
    }
    lock.unlock();
    if (stalled && callbacks.on_stall) {
      callbacks.on_stall(fmt::format("ffmpeg stalled ({}), stopping it", faults::Of(stalled)->Detail()));
    }
    Terminate(child);
    lock.lock();
    if (cv.wait_for(lock, opts.kill_grace, [&] { return exited; })) return;
    lock.unlock();
    Kill(child);
  });

  {
    std::jthread out([&] {
      ReadProgress(child.StdoutFd(), [&](std::string_view key, std::string_view value) {
        if (key == "progress") {
          std::lock_guard lock(mu);
          // The first block switches to the other window, which may end before the start's:
          // wake the stopper to wait anew. Later blocks only move the deadline on.
          if (!last_block) cv.notify_all();
          last_block = Clock::now();
        }
        if (callbacks.on_progress) callbacks.on_progress(key, value);
      });
    });
    std::jthread err([&] {
      ReadLog(child.StderrFd(), [&](std::string_view line) {
        if (callbacks.on_log_line) callbacks.on_log_line(line);
      });
    });
  }
  AwaitExit(child);
  auto status = child.Wait();
  {
    std::lock_guard lock(mu);
    exited = true;
  }
  cv.notify_all();
  stopper.join();

  if (!status) return status.error();
  // ffmpeg ends with 255 on SIGTERM: a stop we asked for is not the child's failure.
  if (token.stop_requested()) return Cancelled();
  if (stalled) return stalled;
  if (status->Success()) return {};
  return base::Error(std::make_shared<ExitError>(*status));
}

void ReadProgress(int fd, const std::function<void(std::string_view key, std::string_view value)>& on_line) {
  ReadLines(fd, [&on_line](std::string_view raw) {
    std::string line = base::Trim(raw);
    auto eq = line.find('=');
    if (eq == std::string::npos) return;
    std::string_view key(line.data(), eq);
    std::string_view value(line.data() + eq + 1, line.size() - eq - 1);
    on_line(key, value);
  });
}

void ReadLog(int fd, const std::function<void(std::string_view line)>& on_line) {
  ReadLines(fd, [&on_line](std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (base::Trim(line).empty()) return;
    on_line(line);
  });
}

base::Error DescribeExit(const base::Error& err, std::string_view last_line) {
  if (faults::Of(err)) return err;
  std::string reason;
  if (const auto* exit = err.Find<ExitError>()) {
    reason = fmt::format("exit {}", exit->Status().signaled ? -1 : exit->Status().code);
  } else {
    reason = err.Text();
  }
  std::string detail = last_line.empty() ? reason : fmt::format("{}, {}", reason, last_line);
  return faults::With(faults::StreamExited(), std::move(detail));
}

}  // namespace tarvix::supervisor::detail
