// End to end with real components: the RTSP camera simulator, Debian's ffmpeg and ffprobe, and
// an nginx RTMP ingest. A copy relay goes on air, the ingest receives video, the status shows
// bitrate and bytes, and the shutdown leaves no ffmpeg behind.
#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay_rule.hpp"
#include "supervisor/supervisor.hpp"
#include "support/camera.hpp"
#include "support/poll.hpp"
#include "support/proc.hpp"
#include "support/rtmp_ingest.hpp"
#include "support/spawned.hpp"
#include "support/sse_server.hpp"
#include "support/support.hpp"

namespace tarvix::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using ::testing::HasSubstr;

// A supervisor on Debian's ffmpeg whose service log lines are kept for the test.
// `adjust` changes the rest of its options.
struct LoggedManager {
  explicit LoggedManager(const std::function<void(Manager::Options&)>& adjust) : m(Options(adjust)) {}
  Manager::Options Options(const std::function<void(Manager::Options&)>& adjust) {
    Manager::Options o = DebianOptions();
    o.logger = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logged.emplace_back(line);
    };
    adjust(o);
    return o;
  }
  std::mutex mu;
  std::vector<std::string> logged;
  Manager m;
};

// A supervisor on Debian's ffmpeg whose back-off is always `wait`.
Manager::Options BackingOff(std::chrono::nanoseconds wait) {
  Manager::Options o = DebianOptions();
  o.backoff = [wait](int) { return wait; };
  return o;
}

TEST(SupervisorE2E, CopyRelayReachesIngest) {
  testing::MediaRig rig;
  ASSERT_EQ(rig.Fault(), "");
  auto& [ingest, camera] = rig;

  // The camera may still be starting.
  LoggedManager lm([](Manager::Options& o) { o.backoff = [](int) { return 500ms; }; });
  Manager& m = lm.m;
  std::mutex& mu = lm.mu;
  std::vector<std::string>& logged = lm.logged;

  config::Rule r = RelayRule("r-0e2e01", "e2e", camera.Url("/h264"), ingest.Url("e2ekey"));
  m.Apply({r});

  auto status = [&] { return m.Statuses()[r.id]; };
  ASSERT_TRUE(Eventually([&] { return status().state == State::kRunning; }, 60s))
      << status().Json() << "\n"
      << ::testing::PrintToString(*m.Log(r.id));
  ASSERT_TRUE(Eventually([&] { return status().bytes > 0 && !status().bitrate.empty(); }, 20s))
      << status().Json();
  EXPECT_EQ(status().video, ffmpeg::VideoPlan::kCopy);
  EXPECT_EQ(status().audio, ffmpeg::AudioPlan::kNone);
  EXPECT_THAT(ingest.Probe("e2ekey"), HasSubstr("video"));

  // Disabling the rule stops ffmpeg with SIGTERM (it exits 255): a stop we asked for is no failure.
  const auto restarts = status().restarts;  // the camera may have needed a moment at first
  r.enabled = false;
  m.Apply({r});
  Status stopped = status();
  EXPECT_EQ(stopped.state, State::kStopped);
  EXPECT_EQ(stopped.restarts, restarts);
  EXPECT_EQ(stopped.last_error, "");
  EXPECT_FALSE(stopped.started_at.has_value());
  EXPECT_EQ(stopped.video, ffmpeg::VideoPlan::kCopy) << "kept after a stop";

  m.Shutdown();
  EXPECT_TRUE(m.Statuses().empty());
  std::vector<pid_t> pids;
  {
    std::lock_guard lock(mu);
    std::regex started(R"(rule r-0e2e01: ffmpeg started \(pid (\d+)\))");
    for (const auto& line : logged) {
      std::smatch mt;
      if (std::regex_match(line, mt, started)) pids.push_back(std::stoi(mt[1]));
    }
  }
  ASSERT_FALSE(pids.empty());
  for (pid_t p : pids) EXPECT_FALSE(testing::ProcessExists(p)) << p;
}

// The camera goes away: the failure shows, the restarts grow with the back-off, and the relay is
// on air again soon after the camera returns.
TEST(SupervisorE2E, CameraOutageAndReturn) {
  testing::MediaRig rig;
  ASSERT_EQ(rig.Fault(), "");
  auto& [ingest, camera] = rig;

  Manager m(BackingOff(500ms));
  config::Rule r = RelayRule("r-0e2e03", "outage", camera.Url("/h264"), ingest.Url("outage"));
  m.Apply({r});
  auto status = [&] { return m.Statuses()[r.id]; };
  ASSERT_TRUE(Eventually([&] { return status().state == State::kRunning; }, 60s)) << status().Json();
  const auto before = status().restarts;

  camera.Kill();  // SIGKILL: the camera vanishes
  ASSERT_TRUE(Eventually([&] { return status().restarts >= before + 3; }, 60s)) << status().Json();
  EXPECT_NE(status().last_error, "");

  ASSERT_TRUE(camera.Restart()) << camera.Log();
  ASSERT_TRUE(Eventually([&] { return status().state == State::kRunning; }, 60s)) << status().Json();
  EXPECT_EQ(status().last_error, "") << "going on air clears the last error";
  EXPECT_THAT(ingest.Probe("outage"), HasSubstr("video"));
}

// An on-demand rule behind the real control channel on the relays' loop: "start" from the HTTPS
// event stream puts the relay on air; the shutdown ends the held connection, the relay and the
// channel.
TEST(SupervisorE2E, OnDemandStartFromTheControlChannel) {
  demand::test::TrustGoodCA();
  demand::test::SseServer server(R"({"/sse/odkey": {"body": "data: start\n\n", "end": "hold"}})");
  ASSERT_TRUE(server.Started());
  testing::MediaRig rig;
  ASSERT_EQ(rig.Fault(), "");
  auto& [ingest, camera] = rig;

  const std::string connect_to = server.ConnectTo();
  LoggedManager lm([&connect_to](Manager::Options& o) {
    o.backoff = [](int) { return 500ms; };
    o.seams.control_connect_to = {connect_to};
  });
  Manager& m = lm.m;
  std::mutex& mu = lm.mu;
  std::vector<std::string>& logged = lm.logged;

  config::Rule r = RelayRule("r-0e2e04", "on demand", camera.Url("/h264"), ingest.Url("odkey"));
  r.on_demand = true;
  m.Apply({r});
  auto status = [&] { return m.Statuses()[r.id]; };
  ASSERT_TRUE(Eventually([&] { return status().state == State::kRunning; }, 60s))
      << status().Json() << "\n"
      << ::testing::PrintToString(*m.Log(r.id));
  EXPECT_THAT(ingest.Probe("odkey"), HasSubstr("video"));

  m.Shutdown();
  std::lock_guard lock(mu);
  EXPECT_THAT(logged,
              ::testing::Contains("rule r-0e2e04: on-demand control channel https://127.0.0.1/sse/odke…"));
  EXPECT_THAT(logged, ::testing::Contains("rule r-0e2e04: control channel says start"));
}

// ffmpeg prints the source address with its password when the camera cannot be reached; the status,
// the rule's log, its history and the service's log show it masked.
TEST(SupervisorE2E, PasswordsStayOutOfWhatTheRelayShows) {
  ASSERT_TRUE(testing::MediaComponentsInstalled()) << "scripts/install-deps installs ffmpeg";
  LoggedManager lm([](Manager::Options& o) {
    o.backoff = [](int) { return 1h; };
    // Straight to ffmpeg, whose own error lines carry the address.
    o.seams.probe = [](std::stop_token, const ffmpeg::Binaries&, const config::Rule&) {
      return ffmpeg::ProbeResult{{"h264", ""}, {}};
    };
  });
  Manager& m = lm.m;
  std::mutex& mu = lm.mu;
  std::vector<std::string>& logged = lm.logged;
  config::Rule r = RelayRule("r-0e2e02", "secret",
                             "rtsp://cam:s3cret@127.0.0.1:" + std::to_string(testing::FreePort()) + "/h264",
                             "rtmp://127.0.0.1:1/live/streamkey123");
  m.Apply({r});
  ASSERT_TRUE(Eventually([&] { return m.Statuses()[r.id].restarts == 1; }, 30s));
  Status st = m.Statuses()[r.id];
  EXPECT_EQ(st.error_code, "stream.exited");
  // ffmpeg's own failure line names the source with its password: nothing shown repeats it.
  EXPECT_THAT(st.last_error, HasSubstr("cam:xxxxx@127.0.0.1:"));
  EXPECT_THAT(st.last_error, ::testing::Not(HasSubstr("s3cret")));
  const std::string rule_log = ::testing::PrintToString(*m.Log(r.id));
  EXPECT_THAT(rule_log, HasSubstr("cam:xxxxx@127.0.0.1:"));
  EXPECT_THAT(rule_log, ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(rule_log, ::testing::Not(HasSubstr("streamkey123")));
  const std::optional<HistoryView> history = m.History(r.id, Window::kHour);
  ASSERT_TRUE(history.has_value());
  for (const auto& e : history->events) EXPECT_THAT(e.detail, ::testing::Not(HasSubstr("s3cret")));
  m.Shutdown();
  std::lock_guard lock(mu);
  ASSERT_FALSE(logged.empty());
  bool masked = false;
  for (const auto& line : logged) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("s3cret"))) << line;
    masked = masked || line.find("rtsp://cam:xxxxx@127.0.0.1:") != std::string::npos;
  }
  EXPECT_TRUE(masked) << ::testing::PrintToString(logged);
}

}  // namespace
}  // namespace tarvix::supervisor
