/*
 * Runs stunnel so that a plain RTMP port can also be reached over TLS. The constructor makes the
 * certificates with a script, writes stunnel.conf and calls Start(). A failed script sets
 * failure_, which keeps Start() from launching anything. Start() and Stop() share proc_, null
 * while stopped, and ok_, the result of the last start.
 */
#include "support/rtmps_front.hpp"

#include <signal.h>

#include "support/poll.hpp"

namespace tarvix::testing {

using namespace std::chrono_literals;

RtmpsFront::RtmpsFront(int ingest_port) : port_(FreePort()) {
  RunResult pki = RunProgram({"/bin/sh", FixturesDir() + "/make_test_pki.sh", dir_.Path().string(), "rtmps"});
  if (pki.exit_code != 0) {
    failure_ = "make_test_pki.sh: " + pki.err;
    return;
  }
  // Foreground mode keeps stunnel as the spawned process, and logging to /dev/stderr lets Log()
  // return its messages.
  WriteFile(dir_ / "stunnel.conf",
            "foreground = yes\npid =\noutput = /dev/stderr\ndebug = notice\n[rtmps]\n"
            "accept = 127.0.0.1:" +
                std::to_string(port_) + "\nconnect = 127.0.0.1:" + std::to_string(ingest_port) +
                "\ncert = " + (dir_ / "rtmps-server.pem") + "\nkey = " + (dir_ / "rtmps-server.key") + "\n");
  Start();
}

bool RtmpsFront::Start() {
  if (proc_ || !failure_.empty()) return ok_;
  proc_ = std::make_unique<Spawned>(std::vector<std::string>{"/usr/bin/stunnel4", dir_ / "stunnel.conf"});
  ok_ = Eventually([&] { return Accepts(port_); }, 10s);
  return ok_;
}

void RtmpsFront::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  proc_->Wait(5s);  // the Spawned destructor kills and reaps it if it is still there
  // Discards this run's stderr as well, so Log() covers only the current process.
  proc_.reset();
  ok_ = false;
}

std::string RtmpsFront::Log() const {
  return failure_ + (proc_ ? proc_->Err() : "");
}

std::string RtmpsFront::Url(const std::string& key) const {
  return "rtmps://127.0.0.1:" + std::to_string(port_) + "/live/" + key;
}

}  // namespace tarvix::testing
