/*
 * Builds the surroundings the agent is tested in and drives the agent through its process and its
 * HTTP API. The Rig constructor starts the cameras and the control server and mounts the test
 * authorities; failures are kept until Fault is asked, so it has to be called before the rig is
 * used. Source and Target turn a relay into the addresses its rule needs, while Say and
 * DropChannel steer on-demand relays through the control server. Agent guards its process pointer,
 * old logs and cookie with one mutex, because a watcher and the faults use it from different
 * threads.
 */
#include "soak/rig.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "support/http_client.hpp"

namespace tarvix::soak {

using namespace std::chrono_literals;

// Port 0 in the bind lets the kernel choose a free port, which getsockname reads back. If any call
// fails, port_ stays 0 and no thread starts, which Rig::Fault reports.
MuteCamera::MuteCamera() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    // Entry 0 is the listener for the thread's whole life; the clients follow it.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    while (!stop_) {
      // The 200 ms time-out bounds how long the destructor waits for the thread to see stop_.
      if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
      // Walks backwards and stops before entry 0, so erasing a client moves only entries already
      // visited.
      for (std::size_t i = fds.size(); i-- > 1;) {
        char buf[4096];
        // Whatever the client asks goes unanswered; its leaving ends the connection here too.
        if (fds[i].revents != 0 && ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
          ::close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) fds.push_back({c, POLLIN, 0});
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  });
}

MuteCamera::~MuteCamera() {
  // The thread polls the listener, so it is stopped and joined before the descriptor is closed.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

// A body that is not JSON gives a null value instead of an exception, so callers test is_object or
// is_array first.
boost::json::value Answer::Json() const {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  return ec ? boost::json::value() : v;
}

Agent::Agent(std::string config_path, int port) : config_path_(std::move(config_path)), port_(port) {}

Agent::~Agent() {
  if (Running()) Stop(SIGTERM, 40s);
}

bool Agent::Start(std::string* why) {
  {
    std::lock_guard lock(mu_);
    // Replacing proc_ discards the previous run's output, so it is saved first and Log can return
    // all runs as one growing text.
    if (proc_) old_logs_ += proc_->Err();
    cookie_.clear();
    // Debian's ffmpeg from PATH, and loopback never through a proxy.
    proc_ = std::make_unique<testing::Spawned>(
        std::vector<std::string>{testing::TarvixBinary(), "-config", config_path_},
        std::map<std::string, std::string>{{"TARVIX_FFMPEG_DIR", ""}, {"no_proxy", "*"}});
  }
  // Waits without the lock, so Pid, Running and Log still answer during the up to 60 s. SignIn
  // below takes the same non-recursive mutex.
  if (!proc_->WaitForStderr("admin panel is available at http://", 60s)) {
    *why = "the agent did not report its panel: " + proc_->Err();
    return false;
  }
  if (!SignIn()) {
    *why = "cannot sign in to the agent";
    return false;
  }
  return true;
}

// Only the pointer is fetched under the lock, as the wait may be long. It stays valid only while
// no Start runs at the same time. proc_ is kept afterwards, so Log can still read the ended run.
std::optional<int> Agent::Stop(int sig, std::chrono::seconds limit) {
  testing::Spawned* p = nullptr;
  {
    std::lock_guard lock(mu_);
    p = proc_.get();
  }
  if (!p) return -1;
  p->Signal(sig);
  auto code = p->Wait(limit);
  // Even when SIGKILL then ends the process, the caller gets nullopt and can tell a late exit from
  // a timely one.
  if (!code) {
    p->Signal(SIGKILL);
    p->Wait(10s);
  }
  return code;
}

pid_t Agent::Pid() const {
  std::lock_guard lock(mu_);
  return proc_ ? proc_->Pid() : -1;
}

bool Agent::Running() const {
  std::lock_guard lock(mu_);
  // A zero wait returns no exit status while the process lives, so this polls without blocking.
  return proc_ && !proc_->Wait(0ms);
}

std::string Agent::Log() const {
  std::lock_guard lock(mu_);
  return old_logs_ + (proc_ ? proc_->Err() : std::string());
}

Answer Agent::Raw(const std::string& method, const std::string& target, const std::string& body,
                  const std::string& cookie) const {
  Answer a;
  try {
    http_test::Client c(port_);
    std::string req =
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port_);
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    // A POST without a body, such as the one that pauses a rule, still sends Content-Length: 0.
    if (!body.empty() || method == "POST" || method == "PUT") {
      req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    }
    c.Send(req + "\r\n" + body);
    auto reply = c.ReadReply(false, 30s);
    if (!reply) return a;
    a.status = reply->status;
    a.body = reply->body;
    // The cookie travels as an extra last line of the body, cut at the first semicolon: "a=b;
    // Path=/" becomes "a=b". SignIn reads it there and Call removes it.
    if (auto set = reply->Header("Set-Cookie")) a.body += "\nSet-Cookie: " + set->substr(0, set->find(';'));
  } catch (const std::exception&) {
    a.status = 0;
  }
  return a;
}

bool Agent::SignIn() {
  const std::string body = R"({"password":")" + std::string(kAdminPassword) + R"("})";
  // Login comes first; an agent that has no password yet gets it through the setup request.
  for (const char* path : {"/api/login", "/api/setup"}) {
    Answer a = Raw("POST", path, body);
    auto at = a.body.rfind("\nSet-Cookie: ");
    if (a.status == 200 && at != std::string::npos) {
      std::lock_guard lock(mu_);
      // 13 is the length of "\nSet-Cookie: ", newline and trailing space included.
      cookie_ = a.body.substr(at + 13);
      return true;
    }
  }
  return false;
}

Answer Agent::Call(const std::string& method, const std::string& target, const std::string& body) {
  std::string cookie;
  {
    std::lock_guard lock(mu_);
    cookie = cookie_;
  }
  Answer a = Raw(method, target, body, cookie);
  // Retries once with a new session. If signing in fails, the caller sees the original 401.
  if (a.status == 401 && SignIn()) {
    std::lock_guard lock(mu_);
    cookie = cookie_;
    a = Raw(method, target, body, cookie);
  }
  // Left in place, the appended line would make the body invalid JSON for Answer::Json.
  auto at = a.body.rfind("\nSet-Cookie: ");
  if (at != std::string::npos) a.body.erase(at);
  return a;
}

// The id stays empty here and is filled in when the agent creates the rule. The camera number
// indexes Rig::cameras, whose first entry requires a password.
std::vector<Relay> RigRelays() {
  return {
      {"copy-Hq2Xv", "/h264aac", 0, false, false, false, ""},  // H.264 passed through, AAC copied
      {"hevc-9TmWs", "/h265pcma", 1, false, false, true, ""},  // H.265 re-encoded, G.711 to AAC
      {"mute-Kd81p", "/h264", 0, false, false, false, ""},     // a camera without audio
      {"tls-R4nBc", "/h264aac", 0, true, false, false, ""},    // RTMPS through the TLS front
      {"od1-Lw0Ez", "/h264", 0, false, true, false, ""},       // on demand
      {"od2-Pv6Yj", "/h264aac", 0, false, true, false, ""},    // on demand
      {"nowhere-F3sQ", "", -1, false, false, false, ""},       // its camera never answers
      {"switch-Ux5Gt", "/switch", 1, false, false, true, ""},  // H.264 until its owner switches it
  };
}

Rig::Rig() {
  settings_disk = std::make_unique<testing::Tmpfs>(dir.Path() / "settings", 256 * 1024);
  cameras.push_back(std::make_unique<testing::Camera>(kCameraUser, kCameraPassword));
  cameras.push_back(std::make_unique<testing::Camera>());
  const demand::test::Pki& pki = demand::test::Pki::Get();
  // The agent's control channel always goes to port 443 of the target's host: in the soak's own
  // network the port is free.
  boost::json::object script;
  for (const Relay& r : RigRelays()) {
    // The path ends in the stream key, which Say and DropChannel use to address the same channel.
    if (r.on_demand) script["/sse/" + r.key] = {{"body", ""}, {"end", "follow"}};
  }
  control = std::make_unique<demand::test::SseServer>(boost::json::serialize(script), "good", 443);
  // The soak's mount namespace trusts exactly the control server's and the RTMPS front's test
  // authorities, for the agent's control channel and for ffmpeg's TLS alike.
  testing::WriteFile(dir / "trusted.pem",
                     testing::ReadFile(pki.File("good-ca.pem")) + testing::ReadFile(front.Ca()));
  // Covers the system's certificate bundle, so the process must already be in a private mount
  // namespace, as main arranges before it builds the Rig.
  if (::mount((dir / "trusted.pem").c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND,
              nullptr) != 0) {
    trust_error = std::string("bind mount of the test authorities: ") + std::strerror(errno);
  }
}

std::string Rig::Fault() const {
  if (!settings_disk->Error().empty()) return settings_disk->Error();
  if (!trust_error.empty()) return trust_error;
  if (!ingest.Ok()) return "the ingest did not start: " + ingest.Log();
  if (!front.Ok()) return "the RTMPS front did not start: " + front.Log();
  for (const auto& c : cameras) {
    if (!c->Ok()) return "a camera did not start: " + c->Log();
  }
  if (mute.Port() == 0) return "the mute camera did not start";
  if (!control->Started()) return "the control-channel server did not start on port 443";
  return "";
}

std::string Rig::Source(const Relay& r) const {
  if (r.camera < 0) return fmt::format("rtsp://127.0.0.1:{}/stream", mute.Port());
  const testing::Camera& c = *cameras[static_cast<std::size_t>(r.camera)];
  return r.camera == 0 ? c.Url(r.mount, kCameraUser, kCameraPassword) : c.Url(r.mount);
}

std::string Rig::Target(const Relay& r) const {
  return r.tls ? front.Url(r.key) : ingest.Url(r.key);
}

namespace {

// With -f curl exits non-zero on an HTTP error status, so a refusal also returns false. Its own 5
// s limit ends it before the 10 s given to RunProgram.
bool PostToControl(const std::string& path, const std::string& body) {
  auto r = testing::RunProgram({"/usr/bin/curl", "-sfk", "--max-time", "5", "-X", "POST", "--data-binary",
                                body, "https://127.0.0.1:443" + path},
                               {{"no_proxy", "*"}}, 10s);
  return r.exit_code == 0;
}

}  // namespace

bool Rig::Say(const Relay& r, const std::string& word) const {
  // The blank line ends a server-sent event; without it the client would not dispatch the word.
  return PostToControl("/push/sse/" + r.key, "data: " + word + "\n\n");
}

bool Rig::DropChannel(const Relay& r) const {
  return PostToControl("/drop/sse/" + r.key, "");
}

}  // namespace tarvix::soak
