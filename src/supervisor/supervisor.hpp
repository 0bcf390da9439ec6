// The relay supervisor. Manager owns one task per rule it has been told about and makes the
// running relays follow the rule list: Apply starts new and newly enabled rules, restarts rules
// whose relay settings changed, stops disabled ones and forgets removed ones. Each started task
// runs a relay cycle (probe, decide, run ffmpeg, back off, retry forever) as a coroutine on the
// manager's one event-loop thread, where its ffprobe and ffmpeg children's pipes and timers live
// too, and so do the control channels of on-demand rules (one libcurl multi handle for them all);
// two spawner threads start the children. Apply,
// Shutdown and the destructor wait for relays to stop and so must not be called on that loop
// (no callback the manager makes runs there but the logger's). A run that stops
// making progress is stopped and retried like a failed one; a recent probe is reused when the
// failure was not the source's. Statuses, logs and each rule's
// history of the last day are snapshots safe to read from any thread; the history is fed by the
// task's own state changes and progress blocks, with no thread of its own. Apply and Shutdown
// never overlap; the destructor shuts down what is still running; Shutdown cancels every relay
// first and then waits for them all. Lines handed to the logger, statuses, rule logs and
// histories show URL passwords as "xxxxx" and stream keys masked; only the rules hold them.
// Lock order: manager map lock, task lock, relay status lock; a gate's lock is never held with
// those. None is held while calling out.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/backoff.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "ffmpeg/slate.hpp"
#include "supervisor/check.hpp"
#include "supervisor/history.hpp"
#include "supervisor/state.hpp"

namespace tarvix::supervisor {

struct Status {
  std::string id;
  State state = State::kStopped;
  std::optional<base::SysTime> since;       // nullopt: the zero time
  std::optional<base::SysTime> started_at;  // nullopt: the zero time
  std::int64_t restarts = 0;
  std::string last_error;
  std::string error_code;
  std::string error_detail;
  std::string bitrate;
  std::int64_t bytes = 0;
  std::optional<ffmpeg::VideoPlan> video;  // nullopt until the first decision
  std::optional<ffmpeg::AudioPlan> audio;
  // The slate is on air while the camera is down; the state stays the camera's error.
  bool slate = false;

  // Compact JSON with the keys in field order, empty members left out.
  std::string Json() const;
  friend bool operator==(const Status&, const Status&) = default;
};

// A rule's settings as a reader who may not change them sees them: URL passwords read "xxxxx"
// and the target's stream key is cut to its first characters, as in the status and the log.
config::Rule MaskedSettings(config::Rule rule);

using ProbeFunc =
    std::function<ffmpeg::ProbeResult(std::stop_token, const ffmpeg::Binaries&, const config::Rule&)>;
using WatchFunc =
    std::function<void(std::stop_token, const std::string& url, std::function<void(bool)> on_want,
                       std::function<void(const base::Error&)> on_error)>;
using BackoffFunc = base::BackoffFunc;
// The monotonic clock that times runs (the back-off resets after a run of 60 s).
using ClockFunc = base::ClockFunc;

// The progress watchdog of every ffmpeg run: a run that has printed no progress block this long
// after its start, or none for this long since its last one, is stalled; so is a run on air
// whose ingest has taken nothing new in on the child's connection for the second window
// (read from the kernel, whatever the bitrate). It counts as a failed run ("stream.stalled") as
// soon as it is found and is then stopped like any other run.
inline constexpr std::chrono::seconds kStartStallWindow{30};
inline constexpr std::chrono::seconds kProgressStallWindow{15};

// The source is probed again before the attempt that follows a failure, unless the failed run
// never had trouble with the source (it did not end, and ffmpeg reported no input error) and the
// last probe is younger than this: then its codecs are used again.
inline constexpr std::chrono::seconds kProbeReuseWindow{60};

// While a rule's slate is on air, its camera is probed again this often; the first probe that
// finds it ends the slate and starts the relay at once.
inline constexpr std::chrono::seconds kSlateProbeInterval{5};

// How long ffprobe may take to find a source's codecs.
inline constexpr std::chrono::seconds kProbeLimit{15};

// The hold library installed with the program ("libtarvix_hold.so" beside the executable, or in
// ../lib/tarvix from it), by absolute path; empty when there is none, or when its path holds a
// blank or a colon, which would split it in LD_PRELOAD. With it, an on-demand rule waiting for
// "start" keeps its ffmpeg started and held before main(): most of ffmpeg's start-up is loading
// its libraries, so "start" goes on air that much sooner, for the held process's memory.
std::string HoldLibrary();

// How each ffmpeg run is stopped and watched.
struct RunLimits {
  // Time between SIGTERM to an ffmpeg process group and SIGKILL.
  std::chrono::nanoseconds kill_grace = std::chrono::seconds(5);
  // The watchdog's windows.
  std::chrono::nanoseconds start_stall_window = kStartStallWindow;
  std::chrono::nanoseconds progress_stall_window = kProgressStallWindow;
};

// What tests put in place of the agent's own parts; the agent leaves every one as it is.
struct TestSeams {
  // Set: called on a thread of its own instead of ffprobe on the loop.
  ProbeFunc probe;
  // Set: each started on-demand rule runs this on a thread of its own instead of the control
  // channel over HTTPS on the loop.
  WatchFunc watch;
  // libcurl "connect to" entries for the control channel (see demand::ClientOptions).
  std::vector<std::string> control_connect_to;
  ClockFunc clock = [] { return std::chrono::steady_clock::now(); };
};

class Manager {
 public:
  // How a Manager works, fixed for its lifetime; every member has a working default but bins.
  struct Options {
    ffmpeg::Binaries bins;
    // Set when ffmpeg or ffprobe cannot be found: every attempt of every rule fails with it, and
    // the service stays up.
    base::Error tools_missing;
    // The service log; lines come with secrets masked (see above).
    base::LogFunc logger = [](std::string_view) {};
    BackoffFunc backoff = base::DefaultBackoff;
    RunLimits run;
    // How long a probe is reused after a failure that was not the source's; zero probes before
    // every attempt after a failure.
    std::chrono::nanoseconds probe_reuse = kProbeReuseWindow;
    // Where slate clips are kept (see ffmpeg::SlateCacheDir); empty: each slate is encoded on
    // the fly.
    std::string slate_cache = ffmpeg::SlateCacheDir();
    // While a slate is on air, the camera is probed this often.
    std::chrono::nanoseconds slate_probe_interval = kSlateProbeInterval;
    // The hold library (see HoldLibrary); empty: an on-demand rule's ffmpeg starts at "start".
    std::string hold_library;
    TestSeams seams;
  };

  explicit Manager(Options options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Apply(const std::vector<config::Rule>& rules);
  std::map<std::string, Status> Statuses() const;
  // The status of each of `rules` as Status::Json writes it, in their order; null for a rule the
  // manager has not been given. An encoding is kept and shared while its status stays the same,
  // so that a list of many relays is cheap to serve again and again.
  std::vector<std::shared_ptr<const std::string>> StatusJson(std::span<const config::Rule> rules) const;
  // The rule's log lines, oldest first; nullopt for an unknown rule.
  std::optional<std::vector<std::string>> Log(const std::string& id) const;
  // The rule's bitrate and state history over the window with its state changes; nullopt for
  // an unknown rule. History lives as long as the rule's task, in memory only.
  std::optional<HistoryView> History(const std::string& id, Window w) const;
  // Checks a camera, a target or both without saving anything or starting a relay (check.hpp),
  // on the loop beside the relays; `done` gets the report there, once, and must be quick. A stop
  // of `stop` ends the check early, its children killed and reaped. False, with nothing started,
  // when kMaxChecks checks are running or the manager shuts down. Any thread.
  bool Check(CheckRequest req, std::stop_token stop, std::function<void(CheckReport)> done);
  // Takes one picture of the rule's camera (check.hpp) on the loop beside its relay, which
  // keeps its own session; `done` gets it there, once, and must be quick. A stop of `stop` ends
  // it early. False, with nothing started, when kMaxPictures are being taken or the manager
  // shuts down. Any thread.
  bool Picture(config::Rule rule, std::stop_token stop, std::function<void(PictureReport)> done);
  // Stops every relay, check and picture, and waits for them.
  void Shutdown();
  // True when the manager's own lock can be taken and its event loop runs a handler, both
  // within the deadline, which proves that no call holds either stuck. Relays that probe, run
  // or back off hold neither. Any thread.
  bool Responsive(std::chrono::milliseconds deadline) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvix::supervisor
