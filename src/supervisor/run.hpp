// One ffmpeg run: start the child in its own process group, read its progress (stdout) and its
// warnings (stderr) to the end, stop it on request (SIGTERM to the group, SIGKILL after the
// grace) or when it stops printing progress blocks or its ingest stops acknowledging what it
// sends (ack_watch.hpp), reap it when its pidfd turns readable, and
// tell how it ended. The run is a set of completion handlers on one event loop: no thread of
// its own. What it reads and notices goes to the caller's callbacks; it keeps no state of its
// own between runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/error.hpp"
#include "base/process.hpp"
#include "supervisor/supervisor.hpp"

namespace tarvix::supervisor::detail {

// How a child ended, as an error value ("exit status 1", "signal: killed").
class ExitError final : public base::ErrorNode {
 public:
  explicit ExitError(base::ExitStatus st) : st_(st) {}
  std::string Text() const override { return st_.Text(); }
  const base::ExitStatus& Status() const { return st_; }

 private:
  base::ExitStatus st_;
};

// The error of a run that our own token ended.
const base::Error& Cancelled();

// The program and the limits of one run: kill_grace from the stop request to SIGKILL for an
// ffmpeg that does not end on SIGTERM; stalled after no progress block for start_stall_window
// after the start, or for progress_stall_window since the last one.
struct RunOptions : RunLimits {
  std::string ffmpeg;  // the program
  // The ingest's TCP port. Once on air, a run whose ingest has taken nothing new in on the
  // child's connection to this port for progress_stall_window is stalled too (AckWatch); 0
  // watches no connection.
  std::uint16_t ingest_port = 0;
};

// The TCP port ffmpeg connects to for an rtmp:// (1935) or rtmps:// (443) target; 0 for
// anything else.
std::uint16_t IngestPort(std::string_view target);

// Each may be empty. All run on the loop's thread, none after the run has ended.
struct RunCallbacks {
  // The child started with this pid.
  std::function<void(int pid)> on_start;
  // Each "key=value" line of the progress stream; a "progress" key ends a block.
  std::function<void(std::string_view key, std::string_view value)> on_progress;
  // Each line of the warnings stream that has text, without its line end.
  std::function<void(std::string_view line)> on_log_line;
  // The run stalled: no progress block came in time, or the ingest took nothing new in.
  // `line` says so, `stalled` is the "stream.stalled" error the run ends with, and the child is
  // stopped next; no progress is handed on after this.
  std::function<void(const std::string& line, const base::Error& stalled)> on_stall;
};

// A run under way on a loop. Stop() asks it to end (the token's stop); loop thread only.
class RunHandle {
 public:
  virtual ~RunHandle() = default;
  virtual void Stop() = 0;
};

// Starts ffmpeg with these arguments and waits until it runs: a blocking call, for a thread
// that lives at least as long as the child (the child's life is tied to it). Fails with the
// start errors RunFFmpeg names. With a hold library at `hold` (see HoldLibrary), the ffmpeg is
// held before its main() until Release: its libraries are loaded, it has opened nothing. It
// ends by itself, before main(), when the Child's standard input closes unreleased.
base::Result<base::Child> SpawnFFmpeg(const RunOptions& opts, const std::vector<std::string>& args,
                                      const std::string& hold = {});
// Lets a held child go on into main(); false when it is gone (it ended, or was killed).
bool Release(base::Child& held);

// Runs the started child on the loop (call on the loop's thread): `done` gets there, exactly
// once, what RunFFmpeg would return. The run keeps itself alive until then.
std::shared_ptr<RunHandle> BeginRun(boost::asio::io_context& loop, const RunOptions& opts, base::Child child,
                                    RunCallbacks callbacks, std::function<void(base::Error)> done);

// Runs ffmpeg with these arguments until it ends, on a loop of its own on the calling thread. Returns no
// error for an exit with status 0, Cancelled() when the token ended it, the "stream.stalled" error when the
// watchdog did, the "stream.spawn_failed" error when it could not start, and an ExitError otherwise.
base::Error RunFFmpeg(std::stop_token token, const RunOptions& opts, const std::vector<std::string>& args,
                      const RunCallbacks& callbacks);

// The readers the run uses, on their own: each reads fd to its end and skips lines over 64 KiB.
// ReadProgress hands over every line with a "=", trimmed and split at its first "=".
void ReadProgress(int fd, const std::function<void(std::string_view key, std::string_view value)>& on_line);
// ReadLog hands over every line that has text, without its line end.
void ReadLog(int fd, const std::function<void(std::string_view line)>& on_line);

// A failed run as the coded error a relay shows: a coded error as it is, otherwise
// "stream.exited" with the exit code (-1 for a signal) or the error's text, then `last_line`,
// the newest line of the rule's log, when there is one.
base::Error DescribeExit(const base::Error& err, std::string_view last_line);

}  // namespace tarvix::supervisor::detail
