// Inside the supervisor: one task per rule. Not part of the library's interface.
//
// Task: the relay cycle of one rule, with its status record (RelayStatus). The cycle is a
// coroutine on the supervisor's event loop: its ffprobe and ffmpeg children are started on the
// supervisor's spawner threads (a start waits for the exec); their output and exit, the gate, the
// back-off and the control channel of an on-demand rule, which ends with the cycle, are waits on
// the loop. Only the test seams (a probe or watch function set in Options::seams) run on threads
// of their own. The task's lock guards the rule and the current start and is held for their work
// alone (Start also moves the status to "starting" under it); it is never held while calling out
// (log function, probe, ffmpeg, gate).
// Start() and Stop() must not overlap for one task (the Manager serialises them) and must never
// run on the loop's thread, since Stop() waits for the cycle there; Started(), Relay() and the
// status record's operations may run from any thread. A task joins every thread it starts before
// it is destroyed; the destructor stops a task that is still started.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/config.hpp"
#include "supervisor/relay_status.hpp"
#include "supervisor/run.hpp"
#include "supervisor/supervisor.hpp"

namespace tarvix::demand {
class Multi;
}  // namespace tarvix::demand

namespace tarvix::supervisor::detail {

class Gate;

class Task {
 public:
  // `options`, `loop`, `spawner` and `channels` must outlive the task, and the loop must be
  // running on its thread. ffmpeg children are started on the spawner's threads and live no
  // longer than they; control channels live in `channels`, the loop's multi handle.
  Task(const Manager::Options& options, boost::asio::io_context& loop, boost::asio::thread_pool& spawner,
       demand::Multi& channels, config::Rule rule);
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
  // Asks the current cycle to end without waiting; Stop() still has to follow.
  void Cancel();
  bool Started() const;

 private:
  struct Cycle;
  bool StartWatcher(const std::shared_ptr<Cycle>& cycle, const config::Rule& rule);
  boost::asio::awaitable<void> Loop(std::shared_ptr<Cycle> cycle, config::Rule rule);
  // The source's codecs: the missing tools' error when there is one; through the probe seam on a
  // thread of its own when it is set; otherwise ffprobe started on the spawners and read on the
  // loop. Ended early by a stop.
  // The camera probed as the relay runs it; ended early by the cycle's stop, and by the gate
  // closing when until_gate_closes (the probes made while the slate is on air).
  boost::asio::awaitable<ffmpeg::ProbeResult> Probe(Cycle& cycle, const config::Rule& rule,
                                                    bool until_gate_closes = false);
  // One ffmpeg run with its output going to the status record, ended early by a stop or, for an
  // on-demand rule, by the gate closing (`closed_by_gate`); on_log also sees every line the run
  // writes to its standard error. A stall fails the status as soon as it is found
  // (`stall_shown`), while the child is still being stopped; `ingest_port` is watched for
  // acknowledgements (RunOptions), 0 for none. Only a `relay` run's progress and stall move the
  // relay's status. A held child started with the same arguments (Hold; `held_by_caller`, or
  // null) is taken, released and run in place of a new one while it is still there.
  boost::asio::awaitable<base::Error> Run(Cycle& cycle, const std::vector<std::string>& args,
                                          std::uint16_t ingest_port,
                                          const std::function<void(std::string_view)>& on_log,
                                          bool& closed_by_gate, bool& stall_shown, bool relay,
                                          std::unique_ptr<base::Child>* held_by_caller);
  // An on-demand rule's ffmpeg started with `args` while its gate is closed, held before main()
  // until Run releases it (run.hpp); null without a hold library or when it cannot start (the
  // start at "start" then reports why).
  boost::asio::awaitable<std::unique_ptr<base::Child>> Hold(const std::vector<std::string>& args,
                                                            std::uint16_t ingest_port);
  // Ends a held child that will not be released, its reaping on a spawner thread.
  void Drop(std::unique_ptr<base::Child>& held);

  // How a slate spell ended: the camera answered a probe (`found` holds its streams), the task
  // was stopped, the on-demand gate closed, or the slate itself failed (`failure`).
  enum class SlateEnd { kCameraBack, kStopped, kGateClosed, kFailed };
  // Puts the rule's slate on air (building its clip first when the cache lacks it) and probes
  // the camera every slate_probe_interval until it answers; the slate is off air again, its
  // ffmpeg ended, when this returns.
  boost::asio::awaitable<SlateEnd> Slate(Cycle& cycle, const config::Rule& rule, ffmpeg::SlateSize size,
                                         ffmpeg::Streams& found, base::Error& failure);

  const Manager::Options& options_;
  boost::asio::io_context& loop_;
  boost::asio::thread_pool& spawner_;
  demand::Multi& channels_;
  const std::string id_;

  RelayStatus status_;

  mutable std::mutex mu_;
  config::Rule rule_;
  std::shared_ptr<Cycle> cycle_;  // the current start's
  bool running_ = false;

  // The cache's trouble is logged once; loop thread only.
  bool slate_cache_warned_ = false;

  // The `watch` test seam's thread. Touched only by Start(), Stop() and the destructor, which
  // never overlap.
  std::jthread watch_thread_;
};

}  // namespace tarvix::supervisor::detail
