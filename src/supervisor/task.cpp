// The relay cycle of one task: probe, decide, wait for the on-demand gate, run ffmpeg, record
// the failure, back off, again; a coroutine on the supervisor's loop.
#include "supervisor/task.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/backoff.hpp"
#include "base/collect.hpp"
#include "demand/channel.hpp"
#include "demand/demand.hpp"
#include "demand/trust.hpp"
#include "faults/faults.hpp"
#include "supervisor/child.hpp"
#include "supervisor/gate.hpp"
#include "supervisor/slate.hpp"

namespace tarvix::supervisor {

namespace detail {

namespace asio = boost::asio;

// One start of the task, from Start() to the end of its cycle.
struct Task::Cycle {
  std::stop_source cancel;     // the start's stop; any thread
  OneShot done;                // the cycle has ended; any thread
  std::shared_ptr<Gate> gate;  // on-demand rules only; any thread
  // The on-demand control channel, made and ended on the loop; loop thread only.
  std::unique_ptr<demand::Channel> channel;
  // The wait under way, ended by a stop or by a change of the gate; loop thread only.
  std::function<void()> on_stop;
  std::function<void()> on_gate;
};

namespace {

using Handler = std::function<void()>;

// Sets a hook of the cycle for one wait and clears it when the wait is over.
class Hook {
 public:
  Hook(Handler& slot, Handler fn) : slot_(slot) { slot_ = std::move(fn); }
  ~Hook() { slot_ = nullptr; }
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

 private:
  Handler& slot_;
};

// Sleeps on the loop until `timer` expires or is cancelled.
asio::awaitable<void> Sleep(asio::steady_timer& timer) {
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Runs fn on a thread of its own and resumes on the loop with its result. For the calls that
// can only block (the probe); the thread is joined before this returns.
template <class T, class Fn>
asio::awaitable<T> OnThread(const Fn& fn) {
  auto loop = co_await asio::this_coro::executor;
  std::jthread worker;
  auto start = [&worker, &fn, loop](auto handler) {
    worker = std::jthread([fn, loop, handler = std::move(handler)]() mutable {
      T value = fn();
      asio::post(loop, [handler = std::move(handler), value = std::move(value)]() mutable {
        std::move(handler)(std::move(value));
      });
    });
  };
  T result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(start, asio::use_awaitable);
  worker.join();
  co_return result;
}

// Starts a child on a spawner thread, so that the loop never waits for an exec, and hands the
// outcome to `then` on the loop.
template <class Spawn, class Then>
void SpawnThen(asio::thread_pool& spawner, asio::io_context& loop, Spawn spawn, Then then) {
  asio::post(spawner, [&loop, spawn = std::move(spawn), then = std::move(then)]() mutable {
    base::Result<base::Child> child = spawn();
    asio::post(loop,
               [then = std::move(then), child = std::move(child)]() mutable { then(std::move(child)); });
  });
}

// Runs fn on a spawner thread (for the disk work of a slate) and resumes on the loop with its
// result.
template <class T>
asio::awaitable<T> OnSpawner(asio::thread_pool& spawner, asio::io_context& loop,
                             const std::function<T()>& fn) {
  auto start = [&spawner, &loop, fn](auto handler) mutable {
    asio::post(spawner, [&loop, fn, handler = std::move(handler)]() mutable {
      T value = fn();
      asio::post(loop, [handler = std::move(handler), value = std::move(value)]() mutable {
        std::move(handler)(std::move(value));
      });
    });
  };
  T result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(start, asio::use_awaitable);
  co_return result;
}

}  // namespace

Task::Task(const Manager::Options& options, asio::io_context& loop, asio::thread_pool& spawner,
           demand::Multi& channels, config::Rule rule)
    : options_(options),
      loop_(loop),
      spawner_(spawner),
      channels_(channels),
      id_(rule.id),
      status_(rule.id, options.logger, rule.target),
      rule_(std::move(rule)) {}

Task::~Task() {
  Stop();
  // A test watcher of the last start ends with its token; its jthread waits for it here.
}

bool Task::UpdateRule(const config::Rule& r) {
  std::lock_guard lock(mu_);
  bool changed = !r.SameRelaySettings(rule_);
  if (r.target != rule_.target) status_.SetTarget(r.target);
  rule_ = r;
  return changed;
}

bool Task::Started() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Task::Start() {
  std::shared_ptr<Cycle> cycle;
  config::Rule rule;
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    cycle_ = std::make_shared<Cycle>();
    running_ = true;
    if (rule_.on_demand) cycle_->gate = std::make_shared<Gate>();
    status_.SetState(State::kStarting);
    rule = rule_;
    cycle = cycle_;
  }
  // A test watcher of the previous start has ended (its token was cancelled); collect it.
  if (watch_thread_.joinable()) watch_thread_.join();
  if (cycle->gate && !StartWatcher(cycle, rule)) {
    cycle->done.Fire();
    return;
  }
  asio::co_spawn(loop_, Loop(cycle, std::move(rule)), [this, cycle](std::exception_ptr failure) {
    if (failure) {
      // Nothing in the cycle throws by design; should it, the relay stops and says why.
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        status_.LogLine(fmt::format("rule {}: relay cycle failed: {}", id_, e.what()), base::Level::kError);
      }
    }
    // The control channel ends with the cycle: after this, it calls nothing.
    cycle->channel.reset();
    cycle->done.Fire();
  });
}

void Task::Stop() {
  std::shared_ptr<Cycle> cycle;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    cycle = cycle_;
    running_ = false;
  }
  cycle->cancel.request_stop();
  cycle->done.Wait();
  status_.SetStopped();
}

void Task::Cancel() {
  std::shared_ptr<Cycle> cycle;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    cycle = cycle_;
  }
  cycle->cancel.request_stop();
}

bool Task::StartWatcher(const std::shared_ptr<Cycle>& cycle, const config::Rule& rule) {
  auto url = demand::ControlURL(rule.target);
  if (!url) {
    status_.Fail(url.error());
    return false;
  }
  status_.LogLine(fmt::format("rule {}: on-demand control channel {}", id_, demand::MaskControlURL(*url)));
  const std::stop_token token = cycle->cancel.get_token();
  auto on_want = [this, weak = std::weak_ptr<Cycle>(cycle)](bool w) {
    auto alive = weak.lock();
    if (!alive) return;
    status_.LogLine(fmt::format("rule {}: control channel says {}", id_, w ? "start" : "stop"));
    alive->gate->Set(w);
    asio::post(loop_, [alive] {
      if (alive->on_gate) alive->on_gate();
    });
  };
  auto on_error = [this, token](const base::Error& err) {
    // A stop is under way: what the channel says now no longer matters.
    if (token.stop_requested()) return;
    status_.NoteError(err);
  };
  if (options_.seams.watch) {
    watch_thread_ = std::jthread([this, cycle, token, url = *url, on_want, on_error] {
      options_.seams.watch(token, url, on_want, on_error);
    });
    return true;
  }
  // The trust pool is read here, off the loop, before the first connection needs it.
  demand::RootCAs();
  demand::Channel::Options opts{
      .url = *url, .on_want = on_want, .on_error = on_error, .backoff = {}, .now = {}};
  // Posted before the cycle is spawned, so the channel exists by the time the cycle can end.
  asio::post(loop_, [this, cycle, opts = std::move(opts)]() mutable {
    cycle->channel = std::make_unique<demand::Channel>(channels_, std::move(opts));
  });
  return true;
}

asio::awaitable<void> Task::Loop(std::shared_ptr<Cycle> cycle, config::Rule rule) {
  const std::stop_token token = cycle->cancel.get_token();
  // The stop reaches the loop as a call of the wait's hook, on the loop's thread.
  std::stop_callback bridge(token, [this, cycle] {
    asio::post(loop_, [cycle] {
      if (cycle->on_stop) cycle->on_stop();
    });
  });
  asio::steady_timer timer(loop_);
  // Sleeps for d, or until the stop; false when the task was stopped.
  auto nap = [&](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
    Hook on_stop(cycle->on_stop, [&timer] { timer.cancel(); });
    if (token.stop_requested()) co_return false;
    timer.expires_after(d);
    co_await Sleep(timer);
    co_return !token.stop_requested();
  };
  // Waits until the gate wants v; false when the task was stopped first.
  auto await_gate = [&](bool v) -> asio::awaitable<bool> {
    Hook on_stop(cycle->on_stop, [&timer] { timer.cancel(); });
    Hook on_gate(cycle->on_gate, [&timer] { timer.cancel(); });
    for (;;) {
      if (token.stop_requested()) co_return false;
      if (cycle->gate->Value() == v) co_return true;
      timer.expires_at(asio::steady_timer::time_point::max());
      co_await Sleep(timer);
    }
  };

  const std::shared_ptr<Gate>& gate = cycle->gate;
  base::Backoff backoff(options_.backoff);
  std::optional<ffmpeg::Streams> cached;
  ffmpeg::SlateSize slate_size = ffmpeg::kSlateDefaultSize;  // the camera's picture, once seen
  std::chrono::steady_clock::time_point probed_at;           // when `cached` was found
  // Back-off after a failure; false when the task was stopped meanwhile. The next attempt probes
  // the source again unless the failure was not the source's (`reuse`) and the probe is recent.
  // (No temporaries in the co_await expressions of this loop: g++ 12 can destroy them twice.)
  auto back_off = [&](bool reuse) -> asio::awaitable<bool> {
    const std::chrono::nanoseconds delay = backoff.Next();
    const bool waited = co_await nap(delay);
    if (!waited) co_return false;
    if (!reuse || options_.seams.clock() - probed_at >= options_.probe_reuse) cached.reset();
    co_return true;
  };
  // With the rule's slate on, a camera that cannot be reached has the slate go on air until it
  // answers a probe again; the relay then starts at once. The camera's error stays the state.
  // Returns whether the cycle goes on; `camera_back` tells that it found the camera.
  bool camera_back = false;
  auto slate_while_down = [&]() -> asio::awaitable<bool> {
    camera_back = false;
    ffmpeg::Streams found;
    base::Error failure;
    const SlateEnd end = co_await Slate(*cycle, rule, slate_size, found, failure);
    if (end == SlateEnd::kStopped || token.stop_requested()) co_return false;
    if (end == SlateEnd::kCameraBack) {
      camera_back = true;
      cached = found;
      probed_at = options_.seams.clock();
      co_return true;
    }
    // The slate failed as any run can (the ingest refuses): a failure with its back-off. A gate
    // that closed goes back to the usual round.
    if (end == SlateEnd::kFailed) status_.Fail(failure);
    const bool waited = co_await back_off(false);
    co_return waited;
  };
  while (!token.stop_requested()) {
    if (!cached) {
      status_.SetState(State::kStarting);
      ffmpeg::ProbeResult probed = co_await Probe(*cycle, rule);
      if (probed.error) {
        if (token.stop_requested()) co_return;
        status_.Fail(probed.error);
        if (rule.slate && (!gate || gate->Value())) {
          if (const bool go_on = co_await slate_while_down(); !go_on) co_return;
          if (!camera_back) continue;
        } else {
          if (const bool go_on = co_await back_off(false); !go_on) co_return;
          continue;
        }
      } else {
        cached = probed.streams;
        probed_at = options_.seams.clock();
      }
    }
    if (cached->width > 0) slate_size = ffmpeg::SlateSizeFor(cached->width, cached->height);

    auto video = ffmpeg::ResolveVideo(cached->video, rule.transcode_hevc);
    if (!video) {
      status_.Fail(video.error());
      if (const bool go_on = co_await back_off(false); !go_on) co_return;
      continue;
    }
    ffmpeg::AudioPlan audio = ffmpeg::ResolveAudio(rule.audio, cached->audio, rule.silent_audio);
    status_.SetPlans(*video, audio);

    const std::vector<std::string> args = ffmpeg::Args(rule, *video, audio);
    const std::uint16_t ingest_port = IngestPort(rule.target);
    // While the gate is closed, the ffmpeg it will open for waits with its libraries loaded.
    std::unique_ptr<base::Child> held;
    if (gate && !gate->Value()) {
      status_.SetState(State::kWaiting);
      held = co_await Hold(args, ingest_port);
      const bool opened = co_await await_gate(true);
      if (!opened) {
        Drop(held);
        co_return;
      }
    }
    status_.SetState(State::kStarting);

    bool closed_by_gate = false;
    bool stall_shown = false;
    bool source_trouble = false;  // the run's output has all been read when it returns
    const std::function<void(std::string_view)> note = [&](std::string_view line) {
      if (ffmpeg::IsInputError(line, rule.source)) source_trouble = true;
    };
    auto t0 = options_.seams.clock();
    base::Error err = co_await Run(*cycle, args, ingest_port, note, closed_by_gate, stall_shown, true, &held);
    auto t1 = options_.seams.clock();

    if (token.stop_requested()) co_return;
    if (closed_by_gate) {
      // The control channel said "stop" and we ended the run: no failure, no back-off. Should it
      // have said "start" again meanwhile, the next round goes straight back on air.
      if (!gate->Value()) status_.SetState(State::kWaiting);
      status_.ClearRunStats();
      backoff.Reset();
      continue;
    }
    // A stall is shown as it is found, before the child is gone.
    if (!stall_shown) {
      status_.Fail(err ? DescribeExit(err, status_.LastLogLine()) : faults::StreamSourceEnded());
    }
    backoff.NoteAttempt(t1 - t0);
    if (rule.slate && (!err || source_trouble) && (!gate || gate->Value())) {
      if (const bool go_on = co_await slate_while_down(); !go_on) co_return;
      if (!camera_back) cached.reset();
      continue;
    }
    // A source that ended or that ffmpeg could not read is probed again; one that did nothing
    // wrong (the target went away, ffmpeg stalled or could not start) need not be.
    const bool reuse = err && !source_trouble;
    const bool go_on = co_await back_off(reuse);
    if (!go_on) co_return;
  }
}

asio::awaitable<base::Error> Task::Run(Cycle& cycle, const std::vector<std::string>& args,
                                       std::uint16_t ingest_port,
                                       const std::function<void(std::string_view)>& on_log,
                                       bool& closed_by_gate, bool& stall_shown, bool relay,
                                       std::unique_ptr<base::Child>* held_by_caller) {
  std::unique_ptr<base::Child> held = held_by_caller ? std::move(*held_by_caller) : nullptr;
  if (cycle.cancel.stop_requested()) {
    Drop(held);
    co_return faults::With(faults::StreamSpawnFailed(), Cancelled().Text());
  }
  const RunOptions opts{options_.run, options_.bins.ffmpeg, ingest_port};
  RunCallbacks callbacks;
  callbacks.on_start = [this](int pid) {
    status_.LogLine(fmt::format("rule {}: ffmpeg started (pid {})", id_, pid));
  };
  // Only a relay's progress moves the status; a slate clip's build feeds the watchdog alone.
  if (relay) {
    callbacks.on_progress = [this](std::string_view key, std::string_view value) {
      status_.NoteProgress(key, value);
    };
  }
  callbacks.on_log_line = [this, &on_log](std::string_view line) {
    status_.AppendLog(line);
    if (on_log) on_log(line);
  };
  callbacks.on_stall = [this, &stall_shown, relay](const std::string& line, const base::Error& stalled) {
    status_.LogLine(fmt::format("rule {}: {}", id_, line));
    status_.AppendLog(line);
    if (!relay) return;
    // The relay is off the air now, not only once the child is gone after the kill grace.
    status_.Fail(stalled);
    stall_shown = true;
  };

  std::shared_ptr<RunHandle> run;
  // A closing gate ends the run as a stop would, and says so.
  auto gate_closed = [&cycle, &run, &closed_by_gate] {
    if (!run || !cycle.gate || cycle.gate->Value()) return;
    closed_by_gate = true;
    run->Stop();
  };
  Hook on_stop(cycle.on_stop, [&run] {
    if (run) run->Stop();
  });
  Hook on_gate(cycle.on_gate, gate_closed);
  // The child is started on a spawner thread (or released, when one is held); the run itself is
  // the loop's.
  auto start = [&](auto handler) {
    auto resume = std::make_shared<decltype(handler)>(std::move(handler));
    auto begin = [&, resume](base::Result<base::Child> child) {
      if (!child) {
        std::move (*resume)(child.error());
        return;
      }
      run = BeginRun(loop_, opts, std::move(*child), std::move(callbacks),
                     [resume](base::Error err) { std::move (*resume)(std::move(err)); });
      // A stop or a gate change that came while the child was starting had no run to end.
      if (cycle.cancel.stop_requested()) {
        run->Stop();
      } else {
        gate_closed();
      }
    };
    if (held && Release(*held)) {
      asio::post(loop_, [begin, child = std::move(held)]() mutable { begin(std::move(*child)); });
      return;
    }
    // Gone while it waited (killed from outside): a new one.
    Drop(held);
    SpawnThen(
        spawner_, loop_, [&] { return SpawnFFmpeg(opts, args); }, begin);
  };
  base::Error err = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(base::Error)>(
      start, asio::use_awaitable);
  co_return err;
}

asio::awaitable<std::unique_ptr<base::Child>> Task::Hold(const std::vector<std::string>& args,
                                                         std::uint16_t ingest_port) {
  if (options_.hold_library.empty()) co_return nullptr;
  const RunOptions opts{options_.run, options_.bins.ffmpeg, ingest_port};
  auto start = [&](auto handler) {
    SpawnThen(
        spawner_, loop_, [&] { return SpawnFFmpeg(opts, args, options_.hold_library); },
        [handler = std::move(handler)](base::Result<base::Child> child) mutable {
          std::move(handler)(child ? std::make_unique<base::Child>(std::move(*child)) : nullptr);
        });
  };
  std::unique_ptr<base::Child> held =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::unique_ptr<base::Child>)>(
          start, asio::use_awaitable);
  co_return held;
}

void Task::Drop(std::unique_ptr<base::Child>& held) {
  if (!held) return;
  // Closing its input ends it before main(); the kill in its destructor makes sure.
  held->ReleaseStdin();
  asio::post(spawner_, [child = std::move(held)] {});
}

asio::awaitable<ffmpeg::ProbeResult> Task::Probe(Cycle& cycle, const config::Rule& rule,
                                                 bool until_gate_closes) {
  if (options_.tools_missing) co_return ffmpeg::ProbeResult{{}, options_.tools_missing};
  // Ended by the cycle's stop, and when asked by the gate closing too.
  auto gate_closed = [&cycle, until_gate_closes] {
    return until_gate_closes && cycle.gate && !cycle.gate->Value();
  };
  if (options_.seams.probe) {
    std::stop_source stop;
    std::stop_callback relay_stop(cycle.cancel.get_token(), [&stop] { stop.request_stop(); });
    Hook on_gate(cycle.on_gate, [&] {
      if (gate_closed()) stop.request_stop();
    });
    const std::function<ffmpeg::ProbeResult()> probe = [this, token = stop.get_token(), &rule] {
      return options_.seams.probe(token, options_.bins, rule);
    };
    ffmpeg::ProbeResult probed = co_await OnThread<ffmpeg::ProbeResult>(probe);
    co_return probed;
  }
  if (cycle.cancel.stop_requested() || gate_closed()) co_return ffmpeg::ProbeResult{{}, Cancelled()};
  const std::vector<std::string> argv = ffmpeg::ProbeArgv(options_.bins, rule);
  // The child ends at the cycle's stop, and at the gate's closing when asked.
  std::stop_source stop;
  std::stop_callback relay_stop(cycle.cancel.get_token(), [&stop] { stop.request_stop(); });
  std::function<void()> end_child;
  Hook on_stop(cycle.on_stop, [&] {
    stop.request_stop();
    if (end_child) end_child();
  });
  Hook on_gate(cycle.on_gate, [&] {
    if (!gate_closed()) return;
    stop.request_stop();
    if (end_child) end_child();
  });
  ChildRun got = co_await CollectChild(loop_, spawner_, argv, kProbeLimit, stop.get_token(), end_child);
  co_return ffmpeg::ProbeOutcome(got.run, got.expired, kProbeLimit);
}

asio::awaitable<Task::SlateEnd> Task::Slate(Cycle& cycle, const config::Rule& rule, ffmpeg::SlateSize size,
                                            ffmpeg::Streams& found, base::Error& failure) {
  const std::stop_token token = cycle.cancel.get_token();
  auto gate_open = [&cycle] { return !cycle.gate || cycle.gate->Value(); };
  if (token.stop_requested()) co_return SlateEnd::kStopped;

  // (No temporaries in these co_await expressions: g++ 12 can destroy them twice.)
  const std::function<SlatePlan()> prepare = [dir = options_.slate_cache, id = id_, name = rule.name, size,
                                              target = rule.target] {
    return PrepareSlate(dir, id, name, size, target);
  };
  SlatePlan plan = co_await OnSpawner<SlatePlan>(spawner_, loop_, prepare);
  if (!plan.warning.empty() && !slate_cache_warned_) {
    slate_cache_warned_ = true;
    status_.LogLine(fmt::format("rule {}: {}: the slate is encoded on the fly", id_, plan.warning),
                    base::Level::kWarning);
  }
  if (plan.error) {
    failure = plan.error;
    co_return SlateEnd::kFailed;
  }
  if (!plan.build.empty()) {
    status_.LogLine(fmt::format("rule {}: building the slate clip ({}x{})", id_, size.width, size.height));
    bool closed_by_gate = false, stall_shown = false;
    const std::function<void(std::string_view)> no_log;
    const std::uint16_t no_ingest = 0;
    base::Error built =
        co_await Run(cycle, plan.build, no_ingest, no_log, closed_by_gate, stall_shown, false, nullptr);
    if (token.stop_requested()) co_return SlateEnd::kStopped;
    if (closed_by_gate) co_return SlateEnd::kGateClosed;
    if (built) {
      failure = DescribeExit(built, status_.LastLogLine());
      co_return SlateEnd::kFailed;
    }
    const std::function<std::vector<std::string>()> finish = [plan] { return FinishSlate(plan); };
    plan.air = co_await OnSpawner<std::vector<std::string>>(spawner_, loop_, finish);
  }
  if (token.stop_requested()) co_return SlateEnd::kStopped;
  if (!gate_open()) co_return SlateEnd::kGateClosed;

  // The slate's ffmpeg runs beside this coroutine, which probes the camera meanwhile; `wake`
  // ends each wait early when the run ends, the task stops or the gate moves.
  struct OnAir {
    std::shared_ptr<RunHandle> run;
    bool ended = false;
    bool stop = false;  // asked to end before the child had started
    base::Error err;
  };
  auto air = std::make_shared<OnAir>();
  auto wake = std::make_shared<asio::steady_timer>(loop_);
  const RunOptions opts{options_.run, options_.bins.ffmpeg, IngestPort(rule.target)};
  RunCallbacks callbacks;
  callbacks.on_start = [this](int pid) {
    status_.LogLine(fmt::format("rule {}: slate on air (ffmpeg pid {})", id_, pid));
  };
  callbacks.on_progress = [this](std::string_view key, std::string_view value) {
    status_.NoteSlateProgress(key, value);
  };
  callbacks.on_log_line = [this](std::string_view line) { status_.AppendLog(line); };
  callbacks.on_stall = [this](const std::string& line, const base::Error&) {
    status_.LogLine(fmt::format("rule {}: slate {}", id_, line));
    status_.AppendLog(line);
  };
  auto ended = [air, wake](base::Error err) {
    air->ended = true;
    air->err = std::move(err);
    wake->cancel();
  };
  SpawnThen(
      spawner_, loop_, [opts, args = plan.air] { return SpawnFFmpeg(opts, args); },
      [this, air, opts, callbacks = std::move(callbacks), ended](base::Result<base::Child> child) mutable {
        if (!child) {
          ended(child.error());
          return;
        }
        air->run = BeginRun(loop_, opts, std::move(*child), std::move(callbacks), ended);
        if (air->stop) air->run->Stop();
      });

  SlateEnd end = SlateEnd::kFailed;
  for (;;) {
    {
      Hook on_stop(cycle.on_stop, [wake] { wake->cancel(); });
      Hook on_gate(cycle.on_gate, [wake] { wake->cancel(); });
      if (!token.stop_requested() && !air->ended && gate_open()) {
        wake->expires_after(options_.slate_probe_interval);
        co_await Sleep(*wake);
      }
    }
    if (token.stop_requested()) {
      end = SlateEnd::kStopped;
      break;
    }
    if (air->ended) break;
    if (!gate_open()) {
      end = SlateEnd::kGateClosed;
      break;
    }
    // A gate that closes meanwhile ends the probe too: the slate must not stay on air after a
    // stop for as long as a camera that does not answer takes to time out.
    ffmpeg::ProbeResult probed = co_await Probe(cycle, rule, true);
    if (token.stop_requested()) {
      end = SlateEnd::kStopped;
      break;
    }
    if (!probed.error) {
      found = probed.streams;
      status_.LogLine(fmt::format("rule {}: the camera answers again, ending the slate", id_));
      end = SlateEnd::kCameraBack;
      break;
    }
  }
  // Off air before the relay (or a stop) goes on: the ingest takes one publisher per stream.
  if (!air->ended) {
    air->stop = true;
    if (air->run) air->run->Stop();
    while (!air->ended) {
      wake->expires_at(asio::steady_timer::time_point::max());
      co_await Sleep(*wake);
    }
  } else if (end == SlateEnd::kFailed) {
    failure =
        DescribeExit(air->err ? air->err : base::Error::Plain("the slate ended"), status_.LastLogLine());
  }
  status_.EndSlate();
  co_return end;
}

}  // namespace detail
}  // namespace tarvix::supervisor
