// The running service. New assembles it in a fixed order (settings, tools, supervisor, admin
// side); Run relays every enabled rule and serves until the token stops, then shuts down in
// order. One Agent per process; New and Run are called from the main thread.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"

namespace tarvix::agent {

class Agent {
 public:
  static base::Result<std::unique_ptr<Agent>> New(const std::string& path, const std::string& version,
                                                  const base::Logger& logger);
  ~Agent();
  // Returns no error after an orderly shutdown.
  base::Error Run(std::stop_token token);

 private:
  Agent(std::unique_ptr<config::Store> cfg, const base::Logger& logger);
  std::unique_ptr<config::Store> cfg_;
  const base::Logger& logger_;
};

}  // namespace tarvix::agent
