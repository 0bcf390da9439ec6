// Test fixtures for the control channel: certificate authorities made with the openssl CLI and
// the scripted HTTPS server tests/fixtures/sse_server.py run on a loopback port.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/spawned.hpp"
#include "support/support.hpp"

namespace tarvix::demand::test {

// Process-wide temporary directory with two authorities, "good" and "other", each with a
// server certificate for 127.0.0.1 (files NAME-ca.pem, NAME-server.pem, NAME-server.key).
class Pki {
 public:
  static const Pki& Get();
  std::string Dir() const { return tmp_.Path().string(); }
  std::string File(const std::string& name) const { return tmp_ / name; }
  // An empty directory, for an SSL_CERT_DIR that holds nothing.
  std::string EmptyDir() const { return tmp_ / "empty"; }

 private:
  Pki();
  testing::TempDir tmp_;
};

// Makes this process trust exactly the "good" authority through the platform's store
// variables. Call before the first client of the process is made.
void TrustGoodCA();  // also keeps loopback off any proxy

class SseServer {
 public:
  // script: the JSON script (see sse_server.py); pki: "good" or "other".
  explicit SseServer(const std::string& script, const std::string& pki = "good", int port = 0);
  bool Started() const { return port_ > 0; }
  int Port() const { return port_; }
  // The "connect to" entry that sends 127.0.0.1:443 to this server.
  std::string ConnectTo() const;
  // One line per request: "PATH accept=... cache-control=...".
  std::string Requests() const;

 private:
  testing::TempDir tmp_;
  std::unique_ptr<testing::Spawned> proc_;
  int port_ = 0;
};

}  // namespace tarvix::demand::test
