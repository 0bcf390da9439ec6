// Inside the supervisor: one task per rule. Not part of the library's interface.
//
// Task: the relay cycle of one rule, with its status record (RelayStatus). The task's lock guards
// the rule and the cycle's own fields and is held for their work alone (Start also moves the
// status to "starting" under it); it is never held while calling out (log function, probe,
// ffmpeg, gate).
// Start() and Stop() must not overlap for one task (the Manager serialises them); Started(),
// Relay() and the status record's operations may run from any thread. A task owns every thread
// it starts and joins them all before it is destroyed; the destructor stops a task that is still
// started.
#pragma once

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
#include "config/config.hpp"
#include "supervisor/gate.hpp"
#include "supervisor/relay_status.hpp"
#include "supervisor/run.hpp"
#include "supervisor/supervisor.hpp"

namespace tarvix::supervisor::detail {

class Task {
 public:
  // `options` must outlive the task.
  Task(const Manager::Options& options, config::Rule rule);
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::string& Id() const { return id_; }

  // The relay's status, log and history.
  RelayStatus& Relay() { return status_; }
  const RelayStatus& Relay() const { return status_; }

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
  // One ffmpeg run with its output going to the status record; on_log also sees every line the
  // run writes to its standard error, on a reader thread that has ended when Run returns.
  base::Error Run(std::stop_token token, const std::vector<std::string>& args,
                  const std::function<void(std::string_view)>& on_log);

  const Manager::Options& options_;
  const std::string id_;

  RelayStatus status_;

  mutable std::mutex mu_;
  config::Rule rule_;
  std::stop_source cancel_;
  std::shared_ptr<OneShot> done_;
  bool running_ = false;
  std::shared_ptr<Gate> gate_;

  // Touched only by Start(), Stop() and the destructor, which never overlap.
  std::jthread loop_thread_;
  std::jthread watch_thread_;
};

}  // namespace tarvix::supervisor::detail
