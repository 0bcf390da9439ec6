// The rule the supervisor's end-to-end tests relay: enabled, RTSP over TCP, audio left to the
// probe, as the panel saves a new rule; and the options of a supervisor on Debian's ffmpeg.
#pragma once

#include <string>
#include <utility>

#include "config/config.hpp"
#include "supervisor/supervisor.hpp"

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

// Debian's ffmpeg and the given ffprobe, everything else as the service has it.
inline Manager::Options DebianOptions(std::string ffprobe = "/usr/bin/ffprobe") {
  Manager::Options o;
  o.bins = ffmpeg::Binaries{"/usr/bin/ffmpeg", std::move(ffprobe)};
  return o;
}

}  // namespace tarvix::supervisor
