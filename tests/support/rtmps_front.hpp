// TLS in front of an RTMP ingest for end-to-end tests: stunnel in the foreground on a free
// loopback port with a server certificate for 127.0.0.1 signed by a test CA made with the openssl
// CLI (tests/fixtures/make_test_pki.sh). Stopped and reaped on destruction. One owner.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/poll.hpp"
#include "support/spawned.hpp"
#include "support/support.hpp"

namespace tarvix::testing {

class RtmpsFront {
 public:
  explicit RtmpsFront(int ingest_port) : port_(FreePort()) {
    RunResult pki =
        RunProgram({"/bin/sh", FixturesDir() + "/make_test_pki.sh", dir_.Path().string(), "rtmps"});
    if (pki.exit_code != 0) {
      failure_ = "make_test_pki.sh: " + pki.err;
      return;
    }
    WriteFile(dir_ / "stunnel.conf",
              "foreground = yes\npid =\noutput = /dev/stderr\ndebug = notice\n[rtmps]\n"
              "accept = 127.0.0.1:" +
                  std::to_string(port_) + "\nconnect = 127.0.0.1:" + std::to_string(ingest_port) +
                  "\ncert = " + (dir_ / "rtmps-server.pem") + "\nkey = " + (dir_ / "rtmps-server.key") +
                  "\n");
    proc_ = std::make_unique<Spawned>(std::vector<std::string>{"/usr/bin/stunnel4", dir_ / "stunnel.conf"});
    ok_ = Eventually([&] { return Accepts(port_); }, std::chrono::seconds(10));
  }
  bool Ok() const { return ok_; }
  std::string Log() const { return failure_ + (proc_ ? proc_->Err() : ""); }
  std::string Url(const std::string& key) const {
    return "rtmps://127.0.0.1:" + std::to_string(port_) + "/live/" + key;
  }
  // The test CA that signed the front's certificate.
  std::string Ca() const { return dir_ / "rtmps-ca.pem"; }

 private:
  TempDir dir_;
  int port_;
  bool ok_ = false;
  std::string failure_;
  std::unique_ptr<Spawned> proc_;
};

}  // namespace tarvix::testing
