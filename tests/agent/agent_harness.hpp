// The built agent under test: a settings file on a free port in a temporary directory, the
// running process, and a small HTTP client (Debian's curl with a cookie jar) for its API.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/fake_ffmpeg.hpp"
#include "support/poll.hpp"
#include "support/proc.hpp"
#include "support/spawned.hpp"
#include "support/support.hpp"

namespace tarvix::testing {

struct Reply {
  int status = 0;
  std::string body;
  boost::json::value Json() const {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    return ec ? boost::json::value() : v;
  }
};

class AgentHarness {
 public:
  // settings: the JSON document written before the start; "{port}" is replaced by the port.
  explicit AgentHarness(std::string settings = R"({"web":{"port":{port}}})") : port_(FreePort()) {
    auto at = settings.find("{port}");
    if (at != std::string::npos) settings.replace(at, 6, std::to_string(port_));
    WriteFile(Path(), settings);
  }

  std::string Path() const { return path_.empty() ? dir_ / "config.json" : path_; }
  // Moves the settings file to `to` (a new directory is made) and starts the agent with it.
  void MoveSettings(const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    WriteFile(to, ReadFile(Path()));
    std::filesystem::remove(Path());
    path_ = to.string();
  }
  const TempDir& Dir() const { return dir_; }
  int Port() const { return port_; }
  Spawned& Proc() { return *proc_; }

  // wrapper: a command line put in front of the agent's own (it must exec the agent in the end).
  void Start(std::map<std::string, std::string> env = {}, std::vector<std::string> wrapper = {}) {
    wrapper.insert(wrapper.end(), {TarvixBinary(), "-config", Path()});
    proc_ = std::make_unique<Spawned>(wrapper, env);
  }
  bool WaitReady() { return proc_->WaitForStderr("admin panel is available at http://"); }
  // True while the started agent has not exited.
  bool Running() const { return proc_ && !proc_->Wait(std::chrono::milliseconds(0)); }
  std::optional<int> Stop(int sig = SIGTERM) {
    proc_->Signal(sig);
    return proc_->Wait(std::chrono::seconds(40));
  }

  // One request; the cookie jar keeps the session between calls.
  Reply Http(const std::string& method, const std::string& path, const std::string& body = "") const {
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-s",
                                     "-o",
                                     (dir_ / "reply").c_str(),
                                     "-w",
                                     "%{http_code}",
                                     "-b",
                                     Jar(),
                                     "-c",
                                     Jar(),
                                     "-X",
                                     method,
                                     "--max-time",
                                     "30"};
    if (!body.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    RunResult r = RunProgram(argv, {{"no_proxy", "*"}});
    Reply rep;
    rep.status = std::atoi(r.out.c_str());
    rep.body = ReadFile(dir_ / "reply");
    return rep;
  }

  // First-time setup, which also logs this client in.
  void Setup(const std::string& password = "correct horse") const {
    Reply r = Http("POST", "/api/setup", R"({"password":")" + password + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

 private:
  std::string Jar() const { return dir_ / "cookies"; }
  TempDir dir_;
  std::string path_;
  int port_;
  std::unique_ptr<Spawned> proc_;
};

// The "status" object of rule `id` in the rule list, or an empty object.
inline boost::json::object StatusOf(const AgentHarness& agent, const std::string& id) {
  auto rules = agent.Http("GET", "/api/rules").Json();
  if (!rules.is_array()) return {};
  for (const auto& r : rules.as_array()) {
    if (r.at("id") == id.c_str()) return r.at("status").as_object();
  }
  return {};
}

// The fake ffmpeg of relays without media: ffprobe reports H.264 + AAC; ffmpeg prints a progress
// block of 64 kbit/s every 200 ms until SIGTERM (then exits 255, as ffmpeg does). Hand its Dir()
// to the agent as TARVIX_FFMPEG_DIR.
inline const FakeFFmpeg::Options kRelayFake = [] {
  FakeFFmpeg::Options o;
  o.tick = std::chrono::milliseconds(200);
  o.progress = true;
  o.bitrate = "64.0kbits/s";
  o.block_bytes = 8000;
  o.probe_report = FakeFFmpeg::kH264Aac;
  return o;
}();

// The pids of "rule ID: ffmpeg started (pid N)" lines in a log, oldest first.
inline std::vector<pid_t> StartedPids(const std::string& log, const std::string& id) {
  std::vector<pid_t> pids;
  const std::string mark = "rule " + id + ": ffmpeg started (pid ";
  for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    pids.push_back(std::atoi(log.c_str() + at + mark.size()));
  }
  return pids;
}

}  // namespace tarvix::testing
