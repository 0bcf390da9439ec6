// Inside the supervisor: one task per rule, its on-demand gate and the settings the tasks share
// with their Manager. Not part of the library's interface; the supervisor's own tests use it.
//
// Task: every status and log operation takes the task's lock for its own duration and never
// holds it while calling out (log function, probe, ffmpeg, gate). Start() and Stop() must not
// overlap for one task (the Manager serialises them); Status(), LogSnapshot() and the recording
// operations may run from any thread. A task owns every thread it starts and joins them all
// before it is destroyed; the destructor stops a task that is still started.
//
// Gate: the on-demand switch. get/set hold its lock briefly; await blocks outside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "config/config.hpp"
#include "supervisor/history.hpp"
#include "supervisor/supervisor.hpp"

namespace tarvix::supervisor::detail {

// A signal that fires once and stays fired; any number of waiters.
class OneShot {
 public:
  void Fire();
  bool Fired() const;
  // True once fired; false when the token stops first.
  bool Wait(std::stop_token token) const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
};

class Gate {
 public:
  Gate();
  // The wanted value and the signal that fires at its next change.
  std::pair<bool, std::shared_ptr<OneShot>> Get() const;
  bool Value() const { return Get().first; }
  void Set(bool v);
  // True as soon as the wanted value equals v; false when the token stops first.
  bool Await(std::stop_token token, bool v) const;

 private:
  mutable std::mutex mu_;
  bool want_ = false;
  std::shared_ptr<OneShot> changed_;
};

// What the tasks take from their Manager. Written only before the first start.
struct Env {
  ffmpeg::Binaries bins;
  ProbeFunc probe;
  WatchFunc watch;
  BackoffFunc backoff;
  base::LogFunc logf;
  // From the stop request to SIGKILL for an ffmpeg that does not end on SIGTERM.
  std::chrono::nanoseconds kill_grace = std::chrono::seconds(5);
  // No progress block this long after the start, or this long since the last one: stalled.
  std::chrono::nanoseconds start_stall_window = kStartStallWindow;
  std::chrono::nanoseconds progress_stall_window = kProgressStallWindow;
  // A probe this recent is reused after a run that failed through no fault of the source.
  std::chrono::nanoseconds probe_reuse = kProbeReuseWindow;
  ClockFunc clock;
};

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

class Task {
 public:
  Task(const Env& env, config::Rule rule);
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::string& Id() const { return id_; }

  // Status and log.
  void SetStateLocked(State s);  // caller holds mu_
  void SetState(State s);
  supervisor::Status Status() const;
  void ClearRunStats();
  void NoteError(const base::Error& err);
  void Fail(const base::Error& err);
  void AppendLog(const std::string& line);
  std::vector<std::string> LogSnapshot() const;
  // The rule's history over the window, its intervals closed up to now.
  HistoryView History(Window w) const;

  // One ffmpeg run and its output; on_log, when given, sees every line the run writes to its
  // standard error, on a reader thread that has ended when run returns.
  base::Error Run(std::stop_token token, const std::vector<std::string>& args,
                  const std::function<void(std::string_view)>& on_log = nullptr);
  void ReadProgress(int fd);
  // Also calls on_block (outside the task's lock) at every progress block.
  void ReadProgress(int fd, const std::function<void()>& on_block);
  void ReadLog(int fd);
  // Also hands each logged line to on_line (outside the task's lock).
  void ReadLog(int fd, const std::function<void(std::string_view)>& on_line);
  base::Error DescribeExit(const base::Error& err) const;

  // The relay cycle.
  bool UpdateRule(const config::Rule& r);
  void Start();
  void Stop();
  // Asks the current loop to end without waiting; Stop() still has to follow.
  void Cancel();
  bool Started() const;

 private:
  bool StartWatcher(std::stop_token token, const config::Rule& rule, std::shared_ptr<Gate> gate);
  void Loop(std::stop_token token, config::Rule rule, std::shared_ptr<Gate> gate);
  void Record(const base::Error& err, bool failure);
  // Writes one line to the process log with secrets masked.
  void LogLine(std::string line, base::Level level = base::Level::kInfo) const;

  const Env& env_;
  const std::string id_;

  mutable std::mutex mu_;
  config::Rule rule_;
  supervisor::Status st_;
  std::vector<std::string> log_;
  // Fed by every state change, failure and progress block; reading it closes intervals.
  mutable supervisor::History history_;
  std::stop_source cancel_;
  std::shared_ptr<OneShot> done_;
  bool running_ = false;
  std::shared_ptr<Gate> gate_;
  // The target's stream key, masked in the process log, and the key before the last change of
  // target: lines of the run that is being stopped for the change may still carry it.
  std::string key_;
  std::string previous_key_;

  // Touched only by Start(), Stop() and the destructor, which never overlap.
  std::jthread loop_thread_;
  std::jthread watch_thread_;
};

}  // namespace tarvix::supervisor::detail
