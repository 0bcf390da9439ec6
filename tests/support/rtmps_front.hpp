// TLS termination in front of an RTMP ingest, for rtmps:// targets: Debian's stunnel in the
// foreground on a free loopback port, with a server certificate for 127.0.0.1 signed by a test CA
// made with the openssl CLI (tests/fixtures/make_test_pki.sh). Stopped and reaped on destruction;
// it can also be stopped and started again on the same port. Not thread-safe; one owner.
#pragma once

#include <memory>
#include <string>

#include "support/spawned.hpp"
#include "support/support.hpp"

namespace tarvix::testing {

class RtmpsFront {
 public:
  // Starts stunnel in front of 127.0.0.1:ingest_port and waits until it accepts connections.
  explicit RtmpsFront(int ingest_port);
  bool Ok() const { return ok_; }
  std::string Log() const;
  int Port() const { return port_; }
  // "rtmps://127.0.0.1:PORT/live/KEY".
  std::string Url(const std::string& key) const;
  // The test CA that signed the front's certificate.
  std::string Ca() const { return dir_ / "rtmps-ca.pem"; }
  // The front stops: every connection through it drops and new ones are refused.
  void Stop();
  // Starts it again on the same port; false when it does not accept connections within 10 s.
  bool Start();

 private:
  TempDir dir_;
  int port_;
  bool ok_ = false;
  std::string failure_;
  std::unique_ptr<Spawned> proc_;
};

}  // namespace tarvix::testing
