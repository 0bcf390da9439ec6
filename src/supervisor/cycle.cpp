// The relay cycle of one task: probe, decide, wait for the on-demand gate, run ffmpeg, record
// the failure, back off, again; and the gate the control channel opens and closes.
#include <fmt/format.h>

#include <utility>

#include "base/backoff.hpp"
#include "base/cancel.hpp"
#include "demand/demand.hpp"
#include "faults/faults.hpp"
#include "supervisor/task.hpp"

namespace tarvix::supervisor {

namespace detail {

Gate::Gate() : changed_(std::make_shared<OneShot>()) {}

std::pair<bool, std::shared_ptr<OneShot>> Gate::Get() const {
  std::lock_guard lock(mu_);
  return {want_, changed_};
}

void Gate::Set(bool v) {
  std::lock_guard lock(mu_);
  if (v == want_) return;
  want_ = v;
  changed_->Fire();
  changed_ = std::make_shared<OneShot>();
}

bool Gate::Await(std::stop_token token, bool v) const {
  for (;;) {
    auto [want, changed] = Get();
    if (want == v) return true;
    if (!changed->Wait(token)) return false;
  }
}

bool Task::UpdateRule(const config::Rule& r) {
  std::lock_guard lock(mu_);
  bool changed = !r.SameRelaySettings(rule_);
  if (r.target != rule_.target) previous_key_ = std::exchange(key_, demand::StreamKey(r.target));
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
    SetStateLocked(State::kStarting);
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
  std::lock_guard lock(mu_);
  SetStateLocked(State::kStopped);
  st_.started_at.reset();
  st_.bitrate.clear();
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
    Fail(url.error());
    return false;
  }
  LogLine(fmt::format("rule {}: on-demand control channel {}", id_, demand::MaskControlURL(*url)));
  watch_thread_ = std::jthread([this, token, url = *url, gate] {
    auto on_want = [this, gate](bool w) {
      LogLine(fmt::format("rule {}: control channel says {}", id_, w ? "start" : "stop"));
      gate->Set(w);
    };
    auto on_error = [this, token](const base::Error& err) {
      // A stop is under way: what the channel says now no longer matters.
      if (token.stop_requested()) return;
      NoteError(err);
    };
    env_.watch(token, url, on_want, on_error);
  });
  return true;
}

void Task::Loop(std::stop_token token, config::Rule rule, std::shared_ptr<Gate> gate) {
  base::Backoff backoff(env_.backoff);
  std::optional<ffmpeg::Streams> cached;
  std::chrono::steady_clock::time_point probed_at;  // when `cached` was found
  // Back-off after a failure; false when the task was stopped meanwhile. The next attempt probes
  // the source again unless the failure was not the source's (`reuse`) and the probe is recent.
  auto back_off = [&](bool reuse = false) {
    if (!backoff.Wait(token)) return false;
    if (!reuse || env_.clock() - probed_at >= env_.probe_reuse) cached.reset();
    return true;
  };
  while (!token.stop_requested()) {
    if (!cached) {
      SetState(State::kStarting);
      auto probed = env_.probe(token, env_.bins, rule);
      if (probed.error) {
        if (token.stop_requested()) return;
        Fail(probed.error);
        if (!back_off()) return;
        continue;
      }
      cached = probed.streams;
      probed_at = env_.clock();
    }

    auto video = ffmpeg::ResolveVideo(cached->video, rule.transcode_hevc);
    if (!video) {
      Fail(video.error());
      if (!back_off()) return;
      continue;
    }
    ffmpeg::AudioPlan audio = ffmpeg::ResolveAudio(rule.audio, cached->audio);
    {
      std::lock_guard lock(mu_);
      st_.video = *video;
      st_.audio = audio;
    }

    if (gate && !gate->Value()) {
      SetState(State::kWaiting);
      if (!gate->Await(token, true)) return;
    }
    SetState(State::kStarting);

    base::Error err;
    bool closed_by_gate = false;
    bool source_trouble = false;  // the run's readers are joined before it returns
    auto note = [&](std::string_view line) {
      if (ffmpeg::IsInputError(line, rule.source)) source_trouble = true;
    };
    auto t0 = env_.clock();
    std::chrono::steady_clock::time_point t1;
    if (gate) {
      base::DerivedStop run_stop(token);
      std::jthread gate_thread([&] {
        if (gate->Await(run_stop.Token(), false)) run_stop.Stop();
      });
      err = Run(run_stop.Token(), ffmpeg::Args(rule, *video, audio), note);
      t1 = env_.clock();
      closed_by_gate = run_stop.Stopped();
      run_stop.Stop();
    } else {
      err = Run(token, ffmpeg::Args(rule, *video, audio), note);
      t1 = env_.clock();
    }

    if (token.stop_requested()) return;
    if (closed_by_gate) {
      // The control channel said "stop" and we ended the run: no failure, no back-off. Should it
      // have said "start" again meanwhile, the next round goes straight back on air.
      if (!gate->Value()) SetState(State::kWaiting);
      ClearRunStats();
      backoff.Reset();
      continue;
    }
    Fail(err ? DescribeExit(err) : faults::StreamSourceEnded());
    backoff.NoteAttempt(t1 - t0);
    // A source that ended or that ffmpeg could not read is probed again; one that did nothing
    // wrong (the target went away, ffmpeg stalled or could not start) need not be.
    if (!back_off(err && !source_trouble)) return;
  }
}

}  // namespace detail
}  // namespace tarvix::supervisor
