// The built agent under test: a settings file on a free port in a temporary directory, the
// running process, and a small HTTP client (Debian's curl with a cookie jar) for its API.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "support/spawned.hpp"
#include "support/support.hpp"

namespace tarvix::testing {

struct Reply {
  int status = 0;
  std::string body;
  boost::json::value json() const {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    return ec ? boost::json::value() : v;
  }
};

class AgentHarness {
 public:
  // settings: the JSON document written before the start; "{port}" is replaced by the port.
  explicit AgentHarness(std::string settings = R"({"web":{"port":{port}}})") : port_(free_port()) {
    auto at = settings.find("{port}");
    if (at != std::string::npos) settings.replace(at, 6, std::to_string(port_));
    write_file(path(), settings);
  }

  std::string path() const { return dir_ / "config.json"; }
  const TempDir& dir() const { return dir_; }
  int port() const { return port_; }
  Spawned& proc() { return *proc_; }

  // wrapper: a command line put in front of the agent's own (it must exec the agent in the end).
  void start(std::map<std::string, std::string> env = {}, std::vector<std::string> wrapper = {}) {
    wrapper.insert(wrapper.end(), {tarvix_binary(), "-config", path()});
    proc_ = std::make_unique<Spawned>(wrapper, env);
  }
  bool wait_ready() { return proc_->wait_for_stderr("admin panel is available at http://"); }
  std::optional<int> stop(int sig = SIGTERM) {
    proc_->signal(sig);
    return proc_->wait(std::chrono::seconds(40));
  }

  // One request; the cookie jar keeps the session between calls.
  Reply http(const std::string& method, const std::string& path, const std::string& body = "") const {
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-s",
                                     "-o",
                                     (dir_ / "reply").c_str(),
                                     "-w",
                                     "%{http_code}",
                                     "-b",
                                     jar(),
                                     "-c",
                                     jar(),
                                     "-X",
                                     method,
                                     "--max-time",
                                     "30"};
    if (!body.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    RunResult r = run(argv, {{"no_proxy", "*"}});
    Reply rep;
    rep.status = std::atoi(r.out.c_str());
    rep.body = read_file(dir_ / "reply");
    return rep;
  }

  // First-time setup, which also logs this client in.
  void setup(const std::string& password = "correct horse") const {
    Reply r = http("POST", "/api/setup", R"({"password":")" + password + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

 private:
  std::string jar() const { return dir_ / "cookies"; }
  TempDir dir_;
  int port_;
  std::unique_ptr<Spawned> proc_;
};

}  // namespace tarvix::testing
