// Keeps the service manager informed while the agent runs (see base::Notifier): READY=1 once
// the agent serves, STATUS= whenever the summary of the relays changes, WATCHDOG=1 at half the
// watchdog period but only when every liveness probe has just answered, and STOPPING=1 when
// shutdown begins. A probe that fails withholds the keepalive, so a hung agent is restarted;
// the keeper logs a warning naming it, once per failing streak, and likewise when a message
// cannot be sent.
//
// Without a notify socket the Keeper does nothing and starts no thread. Ready and Stopping are
// called from one thread, Ready before Stopping; the probes and the status function run on the
// keeper's own thread and must be safe there. The destructor stops and joins that thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/notify.hpp"
#include "supervisor/supervisor.hpp"

namespace tarvix::agent {

// "2 relays on air, 1 waiting, 0 failing; panel on http://127.0.0.1:8787", with ", N starting"
// after the relays on air while any are starting. Stopped relays are not counted.
std::string StatusLine(const std::map<std::string, supervisor::Status>& statuses,
                       const std::string& panel_url);

class Keeper {
 public:
  // True when the part it checks answers within the deadline.
  using Probe = std::function<bool(std::chrono::milliseconds deadline)>;
  struct Check {
    std::string name;  // as the warning names it: "the HTTP server"
    Probe probe;
  };

  // status: the current status line. tick: how often the status is looked at (and the
  // watchdog, when its half period is shorter).
  Keeper(base::Notifier notifier, std::function<std::string()> status, std::vector<Check> checks,
         base::LogFunc log, std::chrono::milliseconds tick = std::chrono::seconds(2));
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // READY=1 with the status, then the keeper's thread.
  void Ready();
  // Ends the keeper's thread, then STOPPING=1 with the status "stopping the service".
  void Stopping();

 private:
  void Loop(std::stop_token token);
  // Runs every check; true when all answered. Logs a check that starts or stops failing.
  bool Alive();
  void Send(const std::string& state);

  const base::Notifier notifier_;
  const std::function<std::string()> status_;
  std::vector<Check> checks_;
  std::vector<bool> failing_;
  const base::LogFunc log_;
  const std::chrono::milliseconds tick_;
  std::string last_status_;
  bool send_failing_ = false;
  std::jthread thread_;
};

}  // namespace tarvix::agent
