// The soak's rig: the built agent between real parts from tests/support (two GStreamer test
// cameras, one with passwords; an nginx RTMP ingest with statistics and a stunnel RTMPS front;
// the HTTPS control-channel server; a camera that accepts connections and never answers), all on
// loopback in the soak's own network and mount namespaces. Every process is a child of the soak
// and is stopped and reaped by the destructors.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/camera.hpp"
#include "support/rtmp_ingest.hpp"
#include "support/rtmps_front.hpp"
#include "support/spawned.hpp"
#include "support/sse_server.hpp"
#include "support/support.hpp"

namespace tarvix::soak {

// Secrets of the rig that must never appear in the agent's log.
inline constexpr const char* kCameraUser = "soakcam";
inline constexpr const char* kCameraPassword = "cam-Pw-7q2x";
inline constexpr const char* kAdminPassword = "soak admin password";

// A camera that takes TCP connections and never says a word: a rule pointed at it never gets
// on air. Connections are held until their client leaves.
class MuteCamera {
 public:
  MuteCamera();
  ~MuteCamera();
  MuteCamera(const MuteCamera&) = delete;
  MuteCamera& operator=(const MuteCamera&) = delete;
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One answer of the agent's API.
struct Answer {
  int status = 0;  // 0: no answer (refused, dropped, timed out)
  std::string body;
  boost::json::value Json() const;
};

// The built agent, restarted by the soak as systemd would restart it, and a session-keeping
// client of its API. Thread-safe.
class Agent {
 public:
  Agent(std::string config_path, int port);
  ~Agent();

  // Starts the agent and waits until the panel answers; false (with the reason) when it does not.
  bool Start(std::string* why);
  // Sends `sig` and waits (at most `limit`) for the exit; its status (-1: killed by a signal),
  // nullopt when it did not end in time (it is then killed).
  std::optional<int> Stop(int sig, std::chrono::seconds limit);
  pid_t Pid() const;
  bool Running() const;
  int Port() const { return port_; }
  // Everything the agent has written to its standard error, over all its runs.
  std::string Log() const;

  // One request with the session cookie; signs in again (or sets the password up) when the
  // session is not known. Bodies are JSON.
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "");
  // One request without a session, on a fresh connection.
  Answer Raw(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& cookie = "") const;

 private:
  bool SignIn();

  const std::string config_path_;
  const int port_;
  mutable std::mutex mu_;
  std::unique_ptr<testing::Spawned> proc_;
  std::string old_logs_;
  std::string cookie_;
};

// What a relay of the rig is and where it comes from.
struct Relay {
  // Its stream key at the ingest and its name in the soak: long enough that the agent shows only
  // its first four characters, so the whole key in the log is a leak.
  std::string key;
  std::string mount;  // the camera's mount
  int camera = -1;    // index of its camera in Rig::cameras; -1 for the mute camera
  bool tls = false;   // pushed through the RTMPS front
  bool on_demand = false;
  bool transcode = false;
  std::string id;  // the agent's rule id
};

// The relays of the rig, each a case the agent must handle.
std::vector<Relay> RigRelays();

struct Rig {
  Rig();
  // Empty when every part runs; else what did not start.
  std::string Fault() const;

  testing::TempDir dir;
  std::unique_ptr<testing::Tmpfs> settings_disk;  // the settings directory, small and fillable
  testing::RtmpIngest ingest{"warn", true};
  testing::RtmpsFront front{ingest.Port()};
  std::vector<std::unique_ptr<testing::Camera>> cameras;
  MuteCamera mute;
  std::unique_ptr<demand::test::SseServer> control;
  std::string trust_error;
  std::unique_ptr<Agent> agent;

  std::string SettingsPath() const { return (settings_disk->Path() / "config.json").string(); }
  std::string Source(const Relay& r) const;
  std::string Target(const Relay& r) const;
  // Tells every held control-channel connection of the rule's key "start" or "stop"; false when
  // the control server did not take it.
  bool Say(const Relay& r, const std::string& word) const;
  // Ends every held control-channel connection of the key.
  bool DropChannel(const Relay& r) const;
};

}  // namespace tarvix::soak
