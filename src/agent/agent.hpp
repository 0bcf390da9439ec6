// The running service. MakeAgent assembles it in a fixed order: settings (loaded, normalised and
// rewritten; a file that cannot be rewritten is used as read, with a warning), the media tools,
// the supervisor, then the admin side (listening socket, authentication manager, web server,
// HTTP server). Run relays every enabled rule and serves the admin panel until the token stops
// or the HTTP server fails, then shuts down in order: HTTP gracefully (at most 10 s), then every
// relay. With HTTPS on, the certificate and key are made or read before the socket is opened;
// one that cannot be used stops the start with the reason. One Agent per process; MakeAgent and Run are
// called from the main thread. The Agent owns everything it built; the logger is borrowed and must outlive
// it.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"

namespace tarvix::config {
class Store;
}
namespace tarvix::supervisor {
class Manager;
}
namespace tarvix::auth {
class Manager;
}
namespace tarvix::web {
class Server;
}
namespace tarvix::http {
class Server;
}

namespace tarvix::agent {

class Agent;

// Loads the settings at path, prepares the supervisor and listens for the panel.
// Errors: the settings load ("config %s: %w" or the save's error), or "cannot listen on %s: %w".
base::Result<std::unique_ptr<Agent>> MakeAgent(const std::string& path, const std::string& version,
                                               const base::Logger& logger);

class Agent {
 public:
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Returns no error after an orderly shutdown, the HTTP server's error when serving failed.
  // Under a service manager (NOTIFY_SOCKET) it reports readiness once the panel is served and
  // the rules are applied, keeps the status current, answers the watchdog and reports the stop.
  base::Error Run(std::stop_token token);

  // Reads the HTTPS certificate and key again (on SIGHUP) and serves new connections with them;
  // a pair that cannot be used is refused with a log line and the one in use stays. Logs that
  // there is nothing to read when HTTPS is off. Any thread may call it while Run has not
  // returned; calls are not concurrent.
  void ReloadTls();

 private:
  friend base::Result<std::unique_ptr<Agent>> MakeAgent(const std::string& path, const std::string& version,
                                                        const base::Logger& logger);
  Agent(const base::Logger& logger);

  // Liveness probes for the watchdog: each asks a part that serves to answer now. They name
  // what they prove, so they can be pointed elsewhere when the parts move.
  bool HttpAnswers(std::chrono::milliseconds deadline) const;
  bool RelaysAnswer(std::chrono::milliseconds deadline) const;

  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<supervisor::Manager> sup_;
  std::unique_ptr<auth::Manager> auth_;
  std::unique_ptr<web::Server> web_;
  std::unique_ptr<http::Server> http_;
  const base::Logger& logger_;
  std::string addr_;
  std::string scheme_ = "http";
  // The HTTPS pair in use: its mode and files, as read at the start.
  std::string tls_mode_, tls_cert_, tls_key_;
};

// "host:port", with an IPv6 host in square brackets.
std::string ListenAddress(const std::string& bind, int port);

}  // namespace tarvix::agent
