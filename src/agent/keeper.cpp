/*
 * Sums up the relay states in one line and sends it, with readiness and keepalive messages, to the
 * notifier. Ready sends the first status before it starts the thread, and Stopping joins the
 * thread before its own message, so last_status_ and send_failing_ need no lock. Loop runs the
 * probes through Alive only when a keepalive is due; a failed probe leaves the due time as it was,
 * so the next pass tries again.
 */
#include "agent/keeper.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/cancel.hpp"

namespace tarvix::agent {

using namespace std::chrono_literals;

std::string StatusLine(const std::map<std::string, supervisor::Status>& statuses,
                       const std::string& panel_url) {
  int running = 0, starting = 0, waiting = 0, failing = 0;
  for (const auto& [id, st] : statuses) {
    if (st.state == supervisor::State::kRunning) ++running;
    if (st.state == supervisor::State::kStarting) ++starting;
    if (st.state == supervisor::State::kWaiting) ++waiting;
    if (st.state == supervisor::State::kError) ++failing;
  }
  // One relay running and two starting give "1 relay on air, 2 starting, 0 waiting, 0 failing;
  // panel on ...".
  std::string line = fmt::format("{} relay{} on air", running, running == 1 ? "" : "s");
  if (starting > 0) line += fmt::format(", {} starting", starting);
  line += fmt::format(", {} waiting, {} failing; panel on {}", waiting, failing, panel_url);
  return line;
}

Keeper::Keeper(base::Notifier notifier, std::function<std::string()> status, std::vector<Check> checks,
               base::LogFunc log, std::chrono::milliseconds tick)
    : notifier_(std::move(notifier)),
      status_(std::move(status)),
      checks_(std::move(checks)),
      failing_(checks_.size(), false),
      log_(std::move(log)),
      tick_(tick) {}

Keeper::~Keeper() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Keeper::Send(const std::string& state) {
  // A service manager that went away would otherwise fill the log at every keepalive.
  auto err = notifier_.Notify(state);
  if (err && !send_failing_ && log_) log_(base::Level::kWarning, err.Text());
  send_failing_ = static_cast<bool>(err);
}

void Keeper::Ready() {
  if (!notifier_.Enabled()) return;
  last_status_ = status_();
  Send("READY=1\nSTATUS=" + last_status_);
  thread_ = std::jthread([this](std::stop_token token) { Loop(token); });
}

void Keeper::Stopping() {
  if (!notifier_.Enabled()) return;
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  Send("STOPPING=1\nSTATUS=stopping the service");
}

bool Keeper::Alive() {
  // Each probe gets a share of the half period, so that all of them fit in it.
  auto half = std::chrono::duration_cast<std::chrono::milliseconds>(*notifier_.Watchdog() / 2);
  // With two probes and a period of 30 s, half is 15000 ms and each probe gets 15000 / (2 + 2) =
  // 3750 ms, which leaves half of that time spare. Loop calls this only when Watchdog() has a
  // value.
  auto deadline = std::clamp(half / static_cast<long>(checks_.size() + 2), 1ms, 5000ms);
  bool all = true;
  for (std::size_t i = 0; i < checks_.size(); ++i) {
    bool ok = checks_[i].probe(deadline);
    if (!ok && !failing_[i] && log_) {
      log_(base::Level::kWarning,
           fmt::format("watchdog: {} did not answer within {} ms; the keepalive is withheld", checks_[i].name,
                       deadline.count()));
    }
    if (ok && failing_[i] && log_)
      log_(base::Level::kInfo, fmt::format("watchdog: {} answers again", checks_[i].name));
    failing_[i] = !ok;
    all = all && ok;
  }
  return all;
}

void Keeper::Loop(std::stop_token token) {
  const auto watchdog = notifier_.Watchdog();
  // Looking often (an eighth of the period) keeps the keepalive close to half the period, and
  // retries soon after a probe that failed once.
  auto step = tick_;
  if (watchdog) {
    // A period of 8 s shortens the default tick of 2 s to 1 s; one of 30 s leaves it alone. The
    // floor of 1 ms prevents a wait of zero length.
    step =
        std::max(1ms, std::min(step, std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog / 8)));
  }
  auto next_keepalive = std::chrono::steady_clock::now();
  while (!token.stop_requested()) {
    std::string st = status_();
    if (st != last_status_) {
      last_status_ = st;
      Send("STATUS=" + st);
    }
    auto now = std::chrono::steady_clock::now();
    if (watchdog && now >= next_keepalive && Alive() && !token.stop_requested()) {
      Send("WATCHDOG=1");
      // Counted from the time taken before the probes ran, so slow answers do not push the next
      // keepalive back.
      next_keepalive = now + *watchdog / 2;
    }
    if (!base::WaitFor(token, step)) break;
  }
}

}  // namespace tarvix::agent
