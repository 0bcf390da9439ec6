// The rule the supervisor's end-to-end tests relay: enabled, RTSP over TCP, audio left to the
// probe, as the panel saves a new rule.
#pragma once

#include <string>
#include <utility>

#include "config/config.hpp"

namespace tarvix::supervisor {

inline config::Rule RelayRule(std::string id, std::string name, std::string source, std::string target) {
  config::Rule r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.source = std::move(source);
  r.target = std::move(target);
  r.enabled = true;
  r.transport = "tcp";
  r.audio = "auto";
  return r;
}

}  // namespace tarvix::supervisor
