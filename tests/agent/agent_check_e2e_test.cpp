// The check before saving (POST /api/check) through the built agent, with Debian's ffmpeg, the
// GStreamer camera, an nginx RTMP ingest and a TLS front: the plans and picture for each kind of
// camera, the coded errors a relay would show, the target's reachability without any RTMP
// command, the limit on checks at once, and no child left behind by a client that goes away.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent_harness.hpp"
#include "support/camera.hpp"
#include "support/rtmp_ingest.hpp"
#include "support/rtmps_front.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

std::string TextOf(const boost::json::value& v, const char* part, const char* key) {
  if (!v.is_object()) return "";
  const auto* p = v.as_object().if_contains(part);
  if (p == nullptr || !p->is_object()) return "";
  const auto* x = p->as_object().if_contains(key);
  if (x == nullptr) return "";
  if (x->is_string()) return std::string(x->as_string());
  return boost::json::serialize(*x);
}

// The names of the agent's direct children ("ffprobe", "ffmpeg").
std::vector<std::string> ChildrenOf(pid_t parent) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) names.push_back(stat.substr(stat.find('(') + 1, close - stat.find('(') - 1));
  }
  return names;
}

std::size_t CountOf(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::ranges::count(names, name));
}

// A TCP port that accepts connections (the kernel completes them) and never says a word.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port whose SYNs go unanswered: its accept queue (of one) is kept full and never accepted
// from, so the kernel drops every new connection's SYN, as a firewall that drops packets does.
class BlackHole {
 public:
  BlackHole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~BlackHole() {
    ::close(filler_);
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  int listener_ = -1, filler_ = -1;
  int port_ = 0;
};

// A camera that answers a byte at a time and never says anything whole: each byte keeps ffprobe's
// socket time-out from ending the probe, so only the probe's own limit does.
class TricklingCamera {
 public:
  TricklingCamera() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<int> clients;
      while (!stop.stop_requested()) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients.push_back(c);
        for (int client : clients) ::send(client, "R", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      for (int client : clients) ::close(client);
    });
  }
  ~TricklingCamera() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam"; }

 private:
  int fd_;
  int port_ = 0;
  std::jthread thread_;
};

class AgentCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(camera_.Ok()) << camera_.Log();
    ASSERT_TRUE(ingest_.Ok()) << ingest_.Log();
    agent_.Start({{"TARVIX_FFMPEG_DIR", ""}});  // Debian's ffmpeg through PATH
    started_ = true;
    ASSERT_TRUE(agent_.WaitReady()) << agent_.Proc().Err();
    agent_.Setup();
  }
  void TearDown() override {
    if (!started_) return;
    EXPECT_EQ(agent_.Stop(), 0) << agent_.Proc().Err();
  }

  Reply Check(const std::string& body) const { return agent_.Http("POST", "/api/check", body); }

  // A rule relaying the camera's `mount` to the ingest's `key`; its id, or "" with a failure.
  std::string AddRule(const std::string& name, const std::string& mount, const std::string& key) const {
    Reply created = agent_.Http("POST", "/api/rules",
                                R"({"name":")" + name + R"(","source":")" + camera_.Url(mount) +
                                    R"(","target":")" + ingest_.Url(key) + R"("})");
    if (created.status != 200) {
      ADD_FAILURE() << "creating " << name << ": " << created.status << " " << created.body;
      return "";
    }
    return std::string(created.Json().at("id").as_string());
  }

  // A check sent by curl in the background, given up after `max_time` seconds.
  std::unique_ptr<Spawned> CheckInBackground(const std::string& body, int max_time) const {
    const std::string jar = agent_.Dir() / "cookies";
    return std::make_unique<Spawned>(std::vector<std::string>{
        "/usr/bin/curl", "-s", "-w", "\n%{http_code}", "-b", jar, "-H", "Content-Type: application/json",
        "--data-binary", body, "--max-time", std::to_string(max_time),
        "http://127.0.0.1:" + std::to_string(agent_.Port()) + "/api/check"});
  }

  Camera camera_;
  RtmpIngest ingest_{"info"};  // logs every RTMP command
  AgentHarness agent_;
  bool started_ = false;
};

struct CameraCase {
  std::string what, body_extra, mount;
  std::string code, video, audio, video_plan, audio_plan;
};

TEST_F(AgentCheck, EachCameraGetsThePlansOfARelayAndAPicture) {
  const std::string refused = "rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/h264";
  const std::vector<CameraCase> cases = {
      {"H.264 with AAC", "", "/h264aac", "", "h264", "aac", "copy", "copy"},
      {"AAC left out", R"(,"audio":"none")", "/h264aac", "", "h264", "aac", "copy", "none"},
      {"no audio", "", "/h264", "", "h264", "", "copy", "none"},
      {"no audio, silence asked for", R"(,"silent_audio":true)", "/h264", "", "h264", "", "copy", "silent"},
      {"H.265 refused", "", "/h265pcma", "stream.hevc", "hevc", "pcm_alaw", "", "aac"},
      {"H.265 transcoded, G.711 converted", R"(,"transcode_hevc":true)", "/h265pcma", "", "hevc", "pcm_alaw",
       "h264", "aac"},
      {"wrong path", "", "/nothing-here", "stream.probe_failed", "", "", "", ""},
      {"closed port", "", refused, "stream.probe_failed", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = c.mount.starts_with("/") ? camera_.Url(c.mount) : c.mount;
    Reply r = Check(R"({"source":")" + source + "\"" + c.body_extra + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = r.Json();
    EXPECT_EQ(TextOf(v, "camera", "code"), c.code) << r.body.substr(0, 600);
    EXPECT_EQ(TextOf(v, "camera", "video"), c.video);
    EXPECT_EQ(TextOf(v, "camera", "audio"), c.audio);
    EXPECT_EQ(TextOf(v, "camera", "video_plan"), c.video_plan);
    EXPECT_EQ(TextOf(v, "camera", "audio_plan"), c.audio_plan);
    EXPECT_FALSE(v.as_object().contains("target"));
    if (!c.video.empty()) {
      EXPECT_EQ(TextOf(v, "camera", "width"), "320");
      EXPECT_EQ(TextOf(v, "camera", "height"), "240");
      EXPECT_EQ(TextOf(v, "camera", "frame_rate"), "15/1");
      // A JPEG's first bytes (FF D8 FF) in base64.
      EXPECT_TRUE(TextOf(v, "camera", "picture").starts_with("data:image/jpeg;base64,/9j/"))
          << TextOf(v, "camera", "picture").substr(0, 60) << TextOf(v, "camera", "picture_error");
    } else {
      EXPECT_EQ(TextOf(v, "camera", "picture"), "");
    }
  }
  // Nothing was saved and no relay started.
  EXPECT_EQ(agent_.Http("GET", "/api/rules").body, "[]\n");
  EXPECT_TRUE(ChildrenOf(agent_.Proc().Pid()).empty());
}

TEST_F(AgentCheck, ARulesPictureIsTakenBesideItsRelayAndReusedForHalfAMinute) {
  const std::string id = AddRule("Gate", "/h264aac", "gate");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Eventually(
      [&] {
        return StatusOf(agent_, id).if_contains("state") && StatusOf(agent_, id).at("state") == "running";
      },
      30s));
  Reply first = agent_.Http("GET", "/api/rules/" + id + "/snapshot");
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 300);
  EXPECT_TRUE(first.body.starts_with("\xff\xd8\xff")) << first.body.substr(0, 300);
  // The relay keeps going while its camera gives a second session.
  EXPECT_EQ(StatusOf(agent_, id).at("state"), "running");
  EXPECT_EQ(ingest_.Codec("gate", "video"), "h264");
  // The same picture again within the half minute, though the camera's pattern moves.
  Reply again = agent_.Http("GET", "/api/rules/" + id + "/snapshot");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(agent_.Http("GET", "/api/rules/r-nothere/snapshot").Json().at("code"), "rule.not_found");
}

// A camera whose relay failed twice within the minute is not asked for a second session: the
// snapshot answers with the relay's own failure, and no ffmpeg is started for it.
TEST_F(AgentCheck, ACameraFailingMoreThanOnceAMinuteGetsNoPictureTaken) {
  const std::string id = AddRule("Gone", "/nothere", "gone");
  ASSERT_FALSE(id.empty());
  auto failures = [&] {
    const Reply h = agent_.Http("GET", "/api/rules/" + id + "/history");
    if (h.status != 200) return 0;
    const boost::json::value v = h.Json();
    int n = 0;
    for (const auto& e : v.at("events").as_array()) n += e.at("to") == "error" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return failures() >= 2; }, 30s)) << agent_.Proc().Err();

  const pid_t agent = agent_.Proc().Pid();
  std::atomic<bool> done{false}, ffmpeg_seen{false};
  std::jthread watch([&] {
    while (!done) {
      if (CountOf(ChildrenOf(agent), "ffmpeg") > 0) ffmpeg_seen = true;
      std::this_thread::sleep_for(2ms);
    }
  });
  Reply shot = agent_.Http("GET", "/api/rules/" + id + "/snapshot");
  std::this_thread::sleep_for(200ms);  // a picture being started would show by now
  done = true;
  watch.join();
  EXPECT_EQ(shot.status, 502) << shot.body;
  EXPECT_EQ(shot.Json().at("code"), "stream.probe_failed") << shot.body;
  EXPECT_NE(shot.body.find("404"), std::string::npos) << shot.body;
  EXPECT_FALSE(ffmpeg_seen) << "a picture was taken of a failing camera";
}

TEST(AgentCheckCredentials, AWrongPasswordIsTheRelaysProbeFailureWithoutThePassword) {
  Camera camera("cam", "s3cret");
  ASSERT_TRUE(camera.Ok()) << camera.Log();
  AgentHarness agent;
  agent.Start({{"TARVIX_FFMPEG_DIR", ""}});
  ASSERT_TRUE(agent.WaitReady()) << agent.Proc().Err();
  agent.Setup();
  Reply good =
      agent.Http("POST", "/api/check", R"({"source":")" + camera.Url("/h264aac", "cam", "s3cret") + R"("})");
  EXPECT_EQ(TextOf(good.Json(), "camera", "video_plan"), "copy") << good.body.substr(0, 400);
  Reply wrong =
      agent.Http("POST", "/api/check", R"({"source":")" + camera.Url("/h264aac", "cam", "wrong") + R"("})");
  EXPECT_EQ(TextOf(wrong.Json(), "camera", "code"), "stream.probe_failed") << wrong.body;
  EXPECT_NE(TextOf(wrong.Json(), "camera", "detail").find("401 Unauthorized"), std::string::npos)
      << wrong.body;
  EXPECT_EQ(wrong.body.find("wrong@"), std::string::npos) << wrong.body;
  EXPECT_EQ(agent.Stop(), 0) << agent.Proc().Err();
}

TEST_F(AgentCheck, ATargetIsReachedWithoutAnyRtmpCommand) {
  Reply r = Check(R"({"target":")" + ingest_.Url("check") + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = r.Json();
  EXPECT_EQ(TextOf(v, "target", "code"), "") << r.body;
  EXPECT_EQ(TextOf(v, "target", "address"), "127.0.0.1:" + std::to_string(ingest_.Port()));
  EXPECT_EQ(TextOf(v, "target", "tls"), "false");
  EXPECT_LT(std::stoi(TextOf(v, "target", "ms")), 1000) << r.body;
  EXPECT_FALSE(v.as_object().contains("camera"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ingest_.Log().find("connect:"), std::string::npos) << ingest_.Log();
  EXPECT_EQ(ingest_.Log().find("publish:"), std::string::npos) << ingest_.Log();
  // What the ingest logs for a client that does speak RTMP: the absence above means something.
  ingest_.Probe("check", 2s);
  EXPECT_TRUE(Eventually([&] { return ingest_.Log().find("connect:") != std::string::npos; }, 5s))
      << ingest_.Log();
}

TEST_F(AgentCheck, TargetFailuresHaveTheirCodes) {
  SilentPort silent;
  BlackHole hole;
  struct Case {
    std::string target, code;
  } cases[] = {
      {"rtmp://127.0.0.1:" + std::to_string(hole.Port()) + "/live/x", "target.timeout"},
      {"rtmp://127.0.0.1:" + std::to_string(FreePort()) + "/live/x", "target.refused"},
      {"rtmp://no-such-host.invalid/live/x", "target.unresolved"},
      // TCP is accepted, the TLS handshake is never answered.
      {"rtmps://127.0.0.1:" + std::to_string(silent.Port()) + "/live/x", "target.timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto t0 = std::chrono::steady_clock::now();
    Reply r = Check(R"({"target":")" + c.target + R"("})");
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(TextOf(r.Json(), "target", "code"), c.code) << r.body;
    EXPECT_LT(took, 7s);
    if (c.code == "target.timeout") {
      EXPECT_GE(took, 4900ms);
    }
  }
}

TEST_F(AgentCheck, RtmpsIsVerifiedAgainstTheTrustedCertificates) {
  RtmpsFront front(ingest_.Port());
  ASSERT_TRUE(front.Ok()) << front.Log();
  // The test CA is not among the system's certificates.
  Reply untrusted = Check(R"({"target":")" + front.Url("check") + R"("})");
  EXPECT_EQ(TextOf(untrusted.Json(), "target", "code"), "target.tls") << untrusted.body;
  EXPECT_NE(TextOf(untrusted.Json(), "target", "detail").find("certificate"), std::string::npos)
      << untrusted.body;

  // An agent whose trusted certificates are the test CA.
  AgentHarness trusting;
  trusting.Start(
      {{"TARVIX_FFMPEG_DIR", ""}, {"SSL_CERT_FILE", front.Ca()}, {"SSL_CERT_DIR", "/nonexistent"}});
  ASSERT_TRUE(trusting.WaitReady()) << trusting.Proc().Err();
  trusting.Setup();
  Reply trusted = trusting.Http("POST", "/api/check", R"({"target":")" + front.Url("check") + R"("})");
  EXPECT_EQ(TextOf(trusted.Json(), "target", "code"), "") << trusted.body;
  EXPECT_EQ(TextOf(trusted.Json(), "target", "tls"), "true") << trusted.body;
  EXPECT_EQ(trusting.Stop(), 0) << trusting.Proc().Err();
}

TEST_F(AgentCheck, BadInputIsRefusedOrPassedAsOneArgument) {
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"{}", 400, "check.empty"},
      {R"({"source":"  ","target":""})", 400, "check.empty"},
      {R"({"source":"http://cam/1"})", 400, "rule.source_scheme"},
      {R"({"source":"-i"})", 400, "rule.source_scheme"},
      {R"({"target":"ftp://ingest/live"})", 400, "rule.target_scheme"},
      {R"({"source":"rtsp:///x"})", 400, "rule.source_host"},
      {R"({"source":"rtsp://cam/1","transport":"sctp"})", 400, "rule.transport_unknown"},
      {R"({"source":5})", 400, "request.malformed"},
      {"{\"source\":\"" + std::string(70000, 'a') + "\"}", 400, "request.malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Reply r = Check(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(std::string(r.Json().is_object() && r.Json().as_object().contains("code")
                              ? r.Json().at("code").as_string()
                              : ""),
              c.code)
        << r.body;
  }
  // Shell and option look-alikes inside an address reach the camera as they are, or are refused
  // as a saved rule's would be.
  const std::string marker = agent_.Dir() / "touched";
  struct LookAlike {
    std::string tail, code;
  } tails[] = {
      {";touch " + marker, "stream.probe_failed"},
      {"$(touch " + marker + ")", "stream.probe_failed"},
      {"\\n-f null -y " + marker, "rule.source_scheme"},  // a control character: not a URL
  };
  for (const auto& c : tails) {
    Reply r = Check(R"({"source":")" + camera_.Url("/h264") + c.tail + R"("})");
    const auto v = r.Json();
    const std::string code =
        r.status == 200 ? TextOf(v, "camera", "code") : std::string(v.at("code").as_string());
    EXPECT_EQ(code, c.code) << r.body;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Without a session nothing runs.
  std::filesystem::remove(agent_.Dir() / "cookies");
  EXPECT_EQ(Check(R"({"source":")" + camera_.Url("/h264") + R"("})").status, 401);
}

TEST_F(AgentCheck, TwoChecksAtOnceAndNoChildOutlivesItsClient) {
  TricklingCamera slow;
  const std::string body = R"({"source":")" + slow.Url() + R"("})";
  const pid_t agent = agent_.Proc().Pid();
  auto stays = CheckInBackground(body, 30);
  auto leaves = CheckInBackground(body, 3);
  ASSERT_TRUE(Eventually([&] { return CountOf(ChildrenOf(agent), "ffprobe") == 2; }, 10s))
      << agent_.Proc().Err();
  Reply third = Check(body);
  EXPECT_EQ(third.status, 429) << third.body;
  EXPECT_EQ(third.Json().at("code"), "check.busy") << third.body;

  // The client that gave up takes its probe with it; the other one's goes on.
  ASSERT_TRUE(leaves->Wait(10s));
  EXPECT_TRUE(Eventually([&] { return CountOf(ChildrenOf(agent), "ffprobe") == 1; }, 3s));

  // The probe's own limit, as a relay has it.
  ASSERT_TRUE(stays->Wait(25s));
  const std::string out = stays->Out();
  EXPECT_TRUE(out.ends_with("\n200")) << out;
  boost::system::error_code ec;
  auto v = boost::json::parse(out.substr(0, out.rfind('\n')), ec);
  EXPECT_EQ(TextOf(v, "camera", "code"), "stream.probe_timeout") << out;
  EXPECT_TRUE(Eventually([&] { return ChildrenOf(agent).empty(); }, 3s));
}

TEST_F(AgentCheck, StoppingTheAgentEndsARunningCheck) {
  TricklingCamera slow;
  auto client = CheckInBackground(R"({"source":")" + slow.Url() + R"("})", 30);
  ASSERT_TRUE(Eventually([&] { return CountOf(ChildrenOf(agent_.Proc().Pid()), "ffprobe") == 1; }, 10s));
  const auto t0 = std::chrono::steady_clock::now();
  started_ = false;
  EXPECT_EQ(agent_.Stop(), 0) << agent_.Proc().Err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace tarvix::testing
