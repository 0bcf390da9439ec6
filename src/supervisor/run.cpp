// One ffmpeg run: start the child in its own process group, read its progress (stdout) and its
// warnings (stderr) on two threads to the end, stop it through the token (SIGTERM to the group,
// SIGKILL after the grace) or when it stops printing progress blocks, reap it and tell how it
// ended.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "faults/faults.hpp"
#include "supervisor/task.hpp"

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

base::Error Task::Run(std::stop_token token, const std::vector<std::string>& args,
                      const std::function<void(std::string_view)>& on_log) {
  base::SpawnOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(env_.bins.ffmpeg);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.new_group = true;  // a Ctrl-C at the agent's terminal must not reach ffmpeg
  if (token.stop_requested()) return faults::With(faults::StreamSpawnFailed(), Cancelled().Text());
  auto spawned = base::Child::Spawn(opts);
  if (!spawned) {
    // No pipe: the platform's error as it is; no start: the coded error with its text.
    if (base::NoPipe(spawned.error())) return spawned.error();
    return faults::With(faults::StreamSpawnFailed(), spawned.error().Text());
  }
  base::Child& child = *spawned;
  LogLine(fmt::format("rule {}: ffmpeg started (pid {})", id_, child.Pid()));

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
      return last_block ? *last_block + env_.progress_stall_window : started + env_.start_stall_window;
    };
    for (;;) {
      const auto until = deadline();
      cv.wait_until(lock, token, until, [&] { return exited || deadline() < until; });
      if (exited) return;
      if (token.stop_requested()) break;
      if (Clock::now() < deadline()) continue;
      const bool at_start = !last_block;
      stalled = faults::StreamStalled(
          Seconds(at_start ? env_.start_stall_window : env_.progress_stall_window), at_start);
      break;
    }
    lock.unlock();
    if (stalled) {
      std::string line = fmt::format("ffmpeg stalled ({}), stopping it", faults::Of(stalled)->Detail());
      LogLine(fmt::format("rule {}: {}", id_, line));
      AppendLog(line);
    }
    Terminate(child);
    lock.lock();
    if (cv.wait_for(lock, env_.kill_grace, [&] { return exited; })) return;
    lock.unlock();
    Kill(child);
  });

  {
    std::jthread out([&] {
      ReadProgress(child.StdoutFd(), [&] {
        std::lock_guard lock(mu);
        // The first block switches to the other window, which may end before the start's: wake
        // the stopper to wait anew. Later blocks only move the deadline on.
        if (!last_block) cv.notify_all();
        last_block = Clock::now();
      });
    });
    std::jthread err([&] { ReadLog(child.StderrFd(), on_log); });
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

void Task::ReadProgress(int fd) {
  ReadProgress(fd, nullptr);
}

void Task::ReadProgress(int fd, const std::function<void()>& on_block) {
  ReadLines(fd, [this, &on_block](std::string_view raw) {
    std::string line = base::Trim(raw);
    auto eq = line.find('=');
    if (eq == std::string::npos) return;
    std::string_view key(line.data(), eq);
    std::string_view value(line.data() + eq + 1, line.size() - eq - 1);
    if (key == "progress" && on_block) on_block();
    auto t = std::chrono::system_clock::now();
    std::lock_guard lock(mu_);
    if (key == "progress") {
      if (st_.state != State::kRunning) {
        history_.NoteState(t, State::kRunning);
        st_.state = State::kRunning;
        st_.since = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
        st_.started_at = st_.since;
        st_.last_error.clear();
        st_.error_code.clear();
        st_.error_detail.clear();
      }
    } else if (key == "total_size") {
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n, 10);
      if (ec == std::errc() && p == value.data() + value.size()) st_.bytes = n;
    } else if (key == "bitrate") {
      if (value != "N/A") st_.bitrate = std::string(value);
      if (auto kbps = ParseBitrate(value)) history_.NoteBitrate(t, *kbps);
    }
  });
}

void Task::ReadLog(int fd) {
  ReadLog(fd, nullptr);
}

void Task::ReadLog(int fd, const std::function<void(std::string_view)>& on_line) {
  ReadLines(fd, [this, &on_line](std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (base::Trim(line).empty()) return;
    AppendLog(std::string(line));
    if (on_line) on_line(line);
  });
}

base::Error Task::DescribeExit(const base::Error& err) const {
  if (faults::Of(err)) return err;
  std::string reason;
  if (const auto* exit = err.Find<ExitError>()) {
    reason = fmt::format("exit {}", exit->Status().signaled ? -1 : exit->Status().code);
  } else {
    reason = err.Text();
  }
  std::string last;
  {
    std::lock_guard lock(mu_);
    for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
      auto blank = it->find(' ');
      if (blank != std::string::npos && blank + 1 < it->size()) {
        last = it->substr(blank + 1);
        break;
      }
    }
  }
  std::string detail = last.empty() ? reason : fmt::format("{}, {}", reason, last);
  return faults::With(faults::StreamExited(), std::move(detail));
}

}  // namespace tarvix::supervisor::detail
