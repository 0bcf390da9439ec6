// The relay cycle of one task: probe, decide, wait for the on-demand gate, run ffmpeg, record
// the failure, back off, again.
#include <fmt/format.h>

#include <utility>

#include "base/backoff.hpp"
#include "base/cancel.hpp"
#include "demand/demand.hpp"
#include "faults/faults.hpp"
#include "supervisor/task.hpp"

namespace tarvix::supervisor {

namespace detail {

Task::Task(const Manager::Options& options, config::Rule rule)
    : options_(options),
      id_(rule.id),
      status_(rule.id, options.logger, rule.target),
      rule_(std::move(rule)) {}

Task::~Task() {
  Stop();
  // The watcher of the last start ends with its token; wait for it here.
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
  std::stop_token token;
  std::shared_ptr<OneShot> done;
  std::shared_ptr<Gate> gate;
  config::Rule rule;
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    cancel_ = std::stop_source();
    done_ = std::make_shared<OneShot>();
    running_ = true;
    gate_ = rule_.on_demand ? std::make_shared<Gate>() : nullptr;
    status_.SetState(State::kStarting);
    rule = rule_;
    token = cancel_.get_token();
    done = done_;
    gate = gate_;
  }
  // The threads of the previous start have ended (their token was cancelled); collect them.
  if (watch_thread_.joinable()) watch_thread_.join();
  if (loop_thread_.joinable()) loop_thread_.join();
  if (gate && !StartWatcher(token, rule, gate)) {
    done->Fire();
    return;
  }
  loop_thread_ = std::jthread([this, token, rule = std::move(rule), gate, done] {
    Loop(token, rule, gate);
    done->Fire();
  });
}

void Task::Stop() {
  std::stop_source cancel;
  std::shared_ptr<OneShot> done;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    cancel = cancel_;
    done = done_;
    running_ = false;
  }
  cancel.request_stop();
  done->Wait();
  if (loop_thread_.joinable()) loop_thread_.join();
  status_.SetStopped();
}

void Task::Cancel() {
  std::stop_source cancel;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    cancel = cancel_;
  }
  cancel.request_stop();
}

bool Task::StartWatcher(std::stop_token token, const config::Rule& rule, std::shared_ptr<Gate> gate) {
  auto url = demand::ControlURL(rule.target);
  if (!url) {
    status_.Fail(url.error());
    return false;
  }
  status_.LogLine(fmt::format("rule {}: on-demand control channel {}", id_, demand::MaskControlURL(*url)));
  watch_thread_ = std::jthread([this, token, url = *url, gate] {
    auto on_want = [this, gate](bool w) {
      status_.LogLine(fmt::format("rule {}: control channel says {}", id_, w ? "start" : "stop"));
      gate->Set(w);
    };
    auto on_error = [this, token](const base::Error& err) {
      // A stop is under way: what the channel says now no longer matters.
      if (token.stop_requested()) return;
      status_.NoteError(err);
    };
    options_.watch(token, url, on_want, on_error);
  });
  return true;
}

void Task::Loop(std::stop_token token, config::Rule rule, std::shared_ptr<Gate> gate) {
  base::Backoff backoff(options_.backoff);
  std::optional<ffmpeg::Streams> cached;
  std::chrono::steady_clock::time_point probed_at;  // when `cached` was found
  // Back-off after a failure; false when the task was stopped meanwhile. The next attempt probes
  // the source again unless the failure was not the source's (`reuse`) and the probe is recent.
  auto back_off = [&](bool reuse = false) {
    if (!backoff.Wait(token)) return false;
    if (!reuse || options_.clock() - probed_at >= options_.probe_reuse) cached.reset();
    return true;
  };
  while (!token.stop_requested()) {
    if (!cached) {
      status_.SetState(State::kStarting);
      auto probed = options_.probe(token, options_.bins, rule);
      if (probed.error) {
        if (token.stop_requested()) return;
        status_.Fail(probed.error);
        if (!back_off()) return;
        continue;
      }
      cached = probed.streams;
      probed_at = options_.clock();
    }

    auto video = ffmpeg::ResolveVideo(cached->video, rule.transcode_hevc);
    if (!video) {
      status_.Fail(video.error());
      if (!back_off()) return;
      continue;
    }
    ffmpeg::AudioPlan audio = ffmpeg::ResolveAudio(rule.audio, cached->audio);
    status_.SetPlans(*video, audio);

    if (gate && !gate->Value()) {
      status_.SetState(State::kWaiting);
      if (!gate->Await(token, true)) return;
    }
    status_.SetState(State::kStarting);

    base::Error err;
    bool closed_by_gate = false;
    bool source_trouble = false;  // the run's readers are joined before it returns
    auto note = [&](std::string_view line) {
      if (ffmpeg::IsInputError(line, rule.source)) source_trouble = true;
    };
    auto t0 = options_.clock();
    std::chrono::steady_clock::time_point t1;
    if (gate) {
      base::DerivedStop run_stop(token);
      std::jthread gate_thread([&] {
        if (gate->Await(run_stop.Token(), false)) run_stop.Stop();
      });
      err = Run(run_stop.Token(), ffmpeg::Args(rule, *video, audio), note);
      t1 = options_.clock();
      closed_by_gate = run_stop.Stopped();
      run_stop.Stop();
    } else {
      err = Run(token, ffmpeg::Args(rule, *video, audio), note);
      t1 = options_.clock();
    }

    if (token.stop_requested()) return;
    if (closed_by_gate) {
      // The control channel said "stop" and we ended the run: no failure, no back-off. Should it
      // have said "start" again meanwhile, the next round goes straight back on air.
      if (!gate->Value()) status_.SetState(State::kWaiting);
      status_.ClearRunStats();
      backoff.Reset();
      continue;
    }
    status_.Fail(err ? DescribeExit(err, status_.LastLogLine()) : faults::StreamSourceEnded());
    backoff.NoteAttempt(t1 - t0);
    // A source that ended or that ffmpeg could not read is probed again; one that did nothing
    // wrong (the target went away, ffmpeg stalled or could not start) need not be.
    if (!back_off(err && !source_trouble)) return;
  }
}

base::Error Task::Run(std::stop_token token, const std::vector<std::string>& args,
                      const std::function<void(std::string_view)>& on_log) {
  RunOptions opts;
  opts.ffmpeg = options_.bins.ffmpeg;
  opts.kill_grace = options_.kill_grace;
  opts.start_stall_window = options_.start_stall_window;
  opts.progress_stall_window = options_.progress_stall_window;
  RunCallbacks callbacks;
  callbacks.on_start = [this](int pid) {
    status_.LogLine(fmt::format("rule {}: ffmpeg started (pid {})", id_, pid));
  };
  callbacks.on_progress = [this](std::string_view key, std::string_view value) {
    status_.NoteProgress(key, value);
  };
  callbacks.on_log_line = [this, &on_log](std::string_view line) {
    status_.AppendLog(line);
    if (on_log) on_log(line);
  };
  callbacks.on_stall = [this](const std::string& line) {
    status_.LogLine(fmt::format("rule {}: {}", id_, line));
    status_.AppendLog(line);
  };
  return RunFFmpeg(token, opts, args, callbacks);
}

}  // namespace detail
}  // namespace tarvix::supervisor
