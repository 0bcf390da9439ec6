// The run command: the process logger, SIGINT/SIGTERM/SIGHUP handling and running the agent.
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "agent/agent.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace tarvix {
namespace {

// Watches SIGINT and SIGTERM while alive: the first stops the token, later ones are absorbed.
// SIGHUP runs the hang-up action, if one is set, on the watching thread.
// The signals are blocked in every thread (the mask is set before any thread starts, and
// children get an empty mask), and restored to their default handling afterwards.
class SignalWatch {
 public:
  SignalWatch() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    // Sleeps in sigwaitinfo until a signal comes: an idle service should not wake up on a tick.
    thread_ = std::jthread([this](std::stop_token own) {
      while (true) {
        const int sig = sigwaitinfo(&set_, nullptr);
        if (own.stop_requested()) return;
        if (sig == SIGHUP) {
          std::lock_guard lk(hangup_mu_);
          if (hangup_) hangup_();
        } else if (sig > 0) {
          source_.request_stop();
        }
      }
    });
  }
  ~SignalWatch() {
    thread_.request_stop();
    // A signal aimed at the watcher itself ends its wait; it is one of the blocked ones, so it
    // cannot end the process.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
    // Absorb what arrived during shutdown so that unblocking does not end the process.
    timespec zero{0, 0};
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  std::stop_token Token() const { return source_.get_token(); }
  // Sets the SIGHUP action (empty: none); returns once a call of the previous one has ended.
  void OnHangup(std::function<void()> action) {
    std::lock_guard lk(hangup_mu_);
    hangup_ = std::move(action);
  }

 private:
  std::mutex hangup_mu_;
  std::function<void()> hangup_;
  sigset_t set_{}, old_{};
  std::stop_source source_;
  std::jthread thread_;
};

// Every connection, pipe and file takes a descriptor; the default soft limit (often 1024) is a
// small share of what the system allows the service. Raised to the hard limit, quietly: a
// failure leaves the limit as it was.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

base::Error RunAgent(const std::string& config_path, const std::string& version) {
  static const base::Logger kLogger(2);
  RaiseOpenFileLimit();
  SignalWatch signals;
  auto agent = agent::MakeAgent(config_path, version, kLogger);
  if (!agent) return agent.error();
  signals.OnHangup([a = agent->get()] { a->ReloadTls(); });
  base::Error err = (*agent)->Run(signals.Token());
  signals.OnHangup({});
  return err;
}

}  // namespace tarvix
