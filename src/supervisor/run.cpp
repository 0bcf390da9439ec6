// One ffmpeg run and its readers.
#include "supervisor/run.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/collect.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "faults/faults.hpp"
#include "supervisor/ack_watch.hpp"

namespace tarvix::supervisor::detail {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 8 * 1024;
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kPipeBuffer = 1024;  // per pipe of a running relay

// Cuts a byte stream into lines without their LF (and one CR before it). A line longer than
// kMaxLine is skipped, but the stream is still read on so that the child never blocks on a full
// pipe. A last line without LF counts too (Finish).
class LineSplitter {
 public:
  // The buffer grows only for a line that arrives in pieces.
  explicit LineSplitter(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}

  void Feed(std::string_view data) {
    while (!data.empty()) {
      std::size_t lf = data.find('\n');
      if (skipping_) {
        if (lf == std::string_view::npos) return;
        skipping_ = false;
        data.remove_prefix(lf + 1);
        continue;
      }
      if (lf == std::string_view::npos) {
        buf_.append(data);
        if (buf_.size() > kMaxLine) {
          buf_.clear();
          skipping_ = true;
        }
        return;
      }
      if (buf_.size() + lf <= kMaxLine) {
        if (buf_.empty()) {
          Deliver(data.substr(0, lf));
        } else {
          buf_.append(data.substr(0, lf));
          Deliver(buf_);
        }
      }
      buf_.clear();
      data.remove_prefix(lf + 1);
    }
  }

  void Finish() {
    if (!skipping_ && !buf_.empty()) Deliver(buf_);
    buf_.clear();
  }

 private:
  void Deliver(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line_(line);
  }

  std::function<void(std::string_view)> on_line_;
  std::string buf_;
  bool skipping_ = false;  // inside an over-long line, up to its LF
};

// Reads fd to its end, line by line.
void ReadLines(int fd, const std::function<void(std::string_view)>& on_line) {
  LineSplitter lines(on_line);
  char chunk[kChunk];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.Feed(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  lines.Finish();
}

// The progress stream's lines as key and value: trimmed, split at the first "=", others dropped.
void SplitProgress(std::string_view raw,
                   const std::function<void(std::string_view, std::string_view)>& on_line) {
  std::string line = base::Trim(raw);
  auto eq = line.find('=');
  if (eq == std::string::npos) return;
  on_line(std::string_view(line.data(), eq), std::string_view(line.data() + eq + 1, line.size() - eq - 1));
}

// The warnings stream's lines that have text, without their line ends.
void PassLogLine(std::string_view line, const std::function<void(std::string_view)>& on_line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (base::Trim(line).empty()) return;
  on_line(line);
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

// One run on the loop. It ends once both pipes have reached their end and the child has exited;
// until then the handlers it has pending keep it alive. Loop thread only.
class Run final : public RunHandle, public std::enable_shared_from_this<Run> {
 public:
  Run(asio::io_context& loop, const RunOptions& opts, base::Child child, RunCallbacks callbacks,
      std::function<void(base::Error)> done)
      : loop_(loop),
        opts_(opts),
        callbacks_(std::move(callbacks)),
        done_(std::move(done)),
        child_(std::move(child)),
        out_(loop, child_.ReleaseStdout().Release()),
        err_(loop, child_.ReleaseStderr().Release()),
        exit_(loop),
        timer_(loop),
        started_(Clock::now()),
        out_lines_([this](std::string_view raw) {
          SplitProgress(raw,
                        [this](std::string_view key, std::string_view value) { OnProgress(key, value); });
        }),
        err_lines_([this](std::string_view raw) {
          PassLogLine(raw, [this](std::string_view line) {
            if (callbacks_.on_log_line) callbacks_.on_log_line(line);
          });
        }) {}

  ~Run() override {
    // The pidfd belongs to the Child; the descriptor only watched it.
    if (exit_.is_open()) exit_.release();
  }

  void Begin() {
    Read(out_, out_lines_, out_buf_);
    Read(err_, err_lines_, err_buf_);
    AwaitExit();
    Watch();
  }

  // The stop action: whichever asked first decides. Once our own stop is under way the
  // watchdog no longer looks, and a stall that a stop overtakes is still that stop (the stop is
  // checked before the stall when the run ends).
  void Stop() override {
    if (exited_ || stop_requested_) return;
    stop_requested_ = true;
    if (!stopping_) BeginStop();
  }

 private:
  // Reads the pipe into its small buffer: ffmpeg's progress block fits one read, and a read that
  // finds data at once needs no trip through the reactor's registration.
  void Read(asio::posix::stream_descriptor& pipe, LineSplitter& lines, std::array<char, kPipeBuffer>& buf) {
    pipe.async_read_some(asio::buffer(buf), [self = shared_from_this(), &pipe, &lines, &buf](
                                                boost::system::error_code ec, std::size_t n) {
      if (n > 0) lines.Feed(std::string_view(buf.data(), n));
      if (!ec) {
        self->Read(pipe, lines, buf);
        return;
      }
      lines.Finish();
      pipe.close();
      self->MaybeFinish();
    });
  }

  void AwaitExit() {
    base::AwaitChildExit(child_, exit_, [self = shared_from_this()] {
      self->exit_seen_ = true;
      self->MaybeFinish();
    });
  }

  Clock::time_point Deadline() const {
    return last_block_ ? *last_block_ + opts_.progress_stall_window : started_ + opts_.start_stall_window;
  }

  // The progress watchdog: wakes at the deadline and looks again, since blocks move it on.
  void Watch() {
    timer_.expires_at(Deadline());
    timer_.async_wait([self = shared_from_this(), gen = ++gen_](boost::system::error_code ec) {
      if (ec || gen != self->gen_ || self->stopping_ || self->exited_) return;
      if (Clock::now() < self->Deadline()) {
        self->Watch();
        return;
      }
      const bool at_start = !self->last_block_;
      self->Stalled(faults::StreamStalled(
          Seconds(at_start ? self->opts_.start_stall_window : self->opts_.progress_stall_window), at_start));
    });
  }

  // On air: the ingest's acknowledgements are watched too, with the progress window.
  void WatchAcks() {
    if (opts_.ingest_port == 0 || child_.Pid() <= 0) return;
    ack_watch_ = AckWatch::Of(loop_).Add(
        child_.Pid(), opts_.ingest_port, opts_.progress_stall_window, [weak = weak_from_this()] {
          auto self = weak.lock();
          if (!self || self->stopping_ || self->exited_) return;
          self->ack_watch_ = 0;
          const std::string window = Seconds(self->opts_.progress_stall_window);
          self->Stalled(faults::With(faults::StreamStalled(window, false),
                                     fmt::format("the ingest took in nothing for {} s", window)));
        });
  }

  void UnwatchAcks() {
    if (ack_watch_ == 0) return;
    AckWatch::Of(loop_).Remove(ack_watch_);
    ack_watch_ = 0;
  }

  void Stalled(base::Error stalled) {
    stalled_ = std::move(stalled);
    if (callbacks_.on_stall) {
      callbacks_.on_stall(fmt::format("ffmpeg stalled ({}), stopping it", faults::Of(stalled_)->Detail()),
                          stalled_);
    }
    BeginStop();
  }

  // SIGTERM now, SIGKILL when the child outlives the grace.
  void BeginStop() {
    stopping_ = true;
    UnwatchAcks();
    Terminate(child_);
    timer_.expires_after(opts_.kill_grace);
    timer_.async_wait([self = shared_from_this(), gen = ++gen_](boost::system::error_code ec) {
      if (ec || gen != self->gen_ || self->exited_) return;
      base::KillGroup(self->child_);
    });
  }

  void OnProgress(std::string_view key, std::string_view value) {
    // A stalled run is no longer on air, whatever ffmpeg still says while it is being stopped.
    if (stalled_) return;
    if (key == "progress") {
      // The first block switches to the other window, which may end before the start's: wait
      // anew. Later blocks only move the deadline on.
      const bool first = !last_block_;
      last_block_ = Clock::now();
      if (first && !stopping_ && !exited_) {
        Watch();
        WatchAcks();
      }
    }
    if (callbacks_.on_progress) callbacks_.on_progress(key, value);
  }

  void MaybeFinish() {
    if (out_.is_open() || err_.is_open() || !exit_seen_ || exited_) return;
    auto status = child_.Wait();  // it has exited: this only reaps it
    exited_ = true;
    timer_.cancel();
    UnwatchAcks();
    // Every descriptor of the run is closed before its caller hears of the end, not when the
    // last handler lets go of the run.
    if (exit_.is_open()) exit_.release();
    { base::Child gone = std::move(child_); }
    auto done = std::move(done_);
    done(Result(status));
  }

  base::Error Result(const base::Result<base::ExitStatus>& status) const {
    if (!status) return status.error();
    // ffmpeg ends with 255 on SIGTERM: a stop we asked for is not the child's failure.
    if (stop_requested_) return Cancelled();
    if (stalled_) return stalled_;
    if (status->Success()) return {};
    return base::Error(std::make_shared<ExitError>(*status));
  }

  asio::io_context& loop_;
  const RunOptions opts_;
  RunCallbacks callbacks_;
  std::function<void(base::Error)> done_;
  base::Child child_;
  asio::posix::stream_descriptor out_, err_, exit_;
  asio::steady_timer timer_;     // the watchdog, then the kill grace
  std::uint64_t gen_ = 0;        // the timer's current wait; older ones are stale
  std::uint64_t ack_watch_ = 0;  // the acknowledgement watch's handle while on air
  const Clock::time_point started_;
  std::optional<Clock::time_point> last_block_;
  std::array<char, kPipeBuffer> out_buf_{}, err_buf_{};
  LineSplitter out_lines_, err_lines_;
  bool exit_seen_ = false;
  bool exited_ = false;  // reaped; nothing more happens
  bool stop_requested_ = false;
  bool stopping_ = false;  // SIGTERM sent, by a stop or by the watchdog
  base::Error stalled_;
};

}  // namespace

std::uint16_t IngestPort(std::string_view target) {
  auto u = base::ParseUrl(base::Trim(target));
  if (!u) return 0;
  std::uint16_t fallback = 0;
  if (u->scheme == "rtmp") {
    fallback = 1935;
  } else if (u->scheme == "rtmps") {
    fallback = 443;
  } else {
    return 0;
  }
  const std::string port = u->Port();
  if (port.empty()) return fallback;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) return 0;
  return static_cast<std::uint16_t>(v);
}

const base::Error& Cancelled() {
  static const base::Error kE = base::Error::Plain("the relay was stopped");
  return kE;
}

base::Result<base::Child> SpawnFFmpeg(const RunOptions& opts, const std::vector<std::string>& args,
                                      const std::string& hold) {
  base::SpawnOptions spawn;
  spawn.argv.reserve(args.size() + 1);
  spawn.argv.push_back(opts.ffmpeg);
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.new_group = true;  // a Ctrl-C at the agent's terminal must not reach ffmpeg
  if (!hold.empty()) {
    spawn.pipe_stdin = true;
    spawn.env = {"LD_PRELOAD=" + hold, "TARVIX_HOLD=1"};
  }
  auto spawned = base::Child::Spawn(spawn);
  if (spawned) return spawned;
  // No pipe: the platform's error as it is; no start: the coded error with its text.
  if (base::NoPipe(spawned.error())) return std::unexpected(spawned.error());
  return std::unexpected(faults::With(faults::StreamSpawnFailed(), spawned.error().Text()));
}

bool Release(base::Child& held) {
  if (held.WaitFor(std::chrono::milliseconds(0))) return false;
  base::UniqueFd in = held.ReleaseStdin();
  const char go = 1;
  ssize_t n = 0;
  do {
    n = ::send(in.Get(), &go, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

std::shared_ptr<RunHandle> BeginRun(asio::io_context& loop, const RunOptions& opts, base::Child child,
                                    RunCallbacks callbacks, std::function<void(base::Error)> done) {
  if (callbacks.on_start) callbacks.on_start(child.Pid());
  auto run = std::make_shared<Run>(loop, opts, std::move(child), std::move(callbacks), std::move(done));
  run->Begin();
  return run;
}

base::Error RunFFmpeg(std::stop_token token, const RunOptions& opts, const std::vector<std::string>& args,
                      const RunCallbacks& callbacks) {
  if (token.stop_requested()) return faults::With(faults::StreamSpawnFailed(), Cancelled().Text());
  auto child = SpawnFFmpeg(opts, args);
  if (!child) return child.error();
  asio::io_context loop;
  base::Error result;
  auto run = BeginRun(loop, opts, std::move(*child), callbacks,
                      [&result](base::Error err) { result = std::move(err); });
  std::stop_callback on_stop(token, [&loop, run] { asio::post(loop, [run] { run->Stop(); }); });
  loop.run();
  return result;
}

void ReadProgress(int fd, const std::function<void(std::string_view key, std::string_view value)>& on_line) {
  ReadLines(fd, [&on_line](std::string_view raw) { SplitProgress(raw, on_line); });
}

void ReadLog(int fd, const std::function<void(std::string_view line)>& on_line) {
  ReadLines(fd, [&on_line](std::string_view line) { PassLogLine(line, on_line); });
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
