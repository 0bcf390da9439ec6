// The run command: the process logger, SIGINT/SIGTERM handling and running the agent.
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <stop_token>
#include <thread>

#include "agent/agent.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace tarvix {
namespace {

// Watches SIGINT and SIGTERM while alive: the first stops the token, later ones are absorbed.
// The signals are blocked in every thread (the mask is set before any thread starts, and
// children get an empty mask), and restored to their default handling afterwards.
class SignalWatch {
 public:
  SignalWatch() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    // Sleeps in sigwaitinfo until a signal comes: an idle service should not wake up on a tick.
    thread_ = std::jthread([this](std::stop_token own) {
      while (true) {
        const int sig = sigwaitinfo(&set_, nullptr);
        if (own.stop_requested()) return;
        if (sig > 0) source_.request_stop();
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

 private:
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
  return (*agent)->Run(signals.Token());
}

}  // namespace tarvix
