// The stall watch against real components, with its real windows: Debian's ffmpeg relaying the
// RTSP camera to nginx-rtmp at 8 Mbit/s and at 150 kbit/s while nginx hangs (SIGSTOP) and comes
// back (SIGCONT), and a target that accepts the connection and never says a word. Slow: each
// case waits out a window.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay_rule.hpp"
#include "supervisor/supervisor.hpp"
#include "support/camera.hpp"
#include "support/poll.hpp"
#include "support/proc.hpp"
#include "support/rtmp_ingest.hpp"
#include "support/support.hpp"

namespace tarvix::supervisor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Eventually;
using ::testing::HasSubstr;

double Secs(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A supervisor on Debian's ffmpeg that notes when each ffmpeg started.
// `backoff`, when given, replaces the service's own.
struct Relay {
  explicit Relay(BackoffFunc backoff = nullptr) : m(Options(std::move(backoff))) {}
  Manager::Options Options(BackoffFunc backoff) {
    Manager::Options o = DebianOptions();
    o.logger = [this](std::string_view line) {
      static const std::regex kStarted(R"(rule \S+: ffmpeg started \(pid (\d+)\))");
      std::lock_guard lock(mu);
      logged.emplace_back(line);
      std::match_results<std::string_view::const_iterator> mt;
      if (std::regex_match(line.begin(), line.end(), mt, kStarted)) {
        starts.push_back({std::stoi(mt[1]), Clock::now()});
      }
    };
    if (backoff) o.backoff = std::move(backoff);
    return o;
  }
  Status StatusOf(const std::string& id) { return m.Statuses()[id]; }
  std::pair<pid_t, Clock::time_point> LastStart() {
    std::lock_guard lock(mu);
    return starts.empty() ? std::pair<pid_t, Clock::time_point>{0, {}} : starts.back();
  }

  std::mutex mu;
  std::vector<std::string> logged;
  std::vector<std::pair<pid_t, Clock::time_point>> starts;
  Manager m;
};

config::Rule Rule(std::string id, std::string source, std::string target) {
  return RelayRule(std::move(id), "stall", std::move(source), std::move(target));
}

// The ingest hangs with the connection open (SIGSTOP). ffmpeg's progress goes on until the
// kernel's buffers are full, which at a camera's sub-stream bitrate takes minutes; the ingest's
// acknowledgements stop at once. Either way the relay shows "stream.stalled" within 20 s of the
// freeze, before its ffmpeg is gone, and is on air again by itself within 5 s of the thaw.
TEST(StallE2E, FrozenIngestIsLeftAndRejoinedAtAnyBitrate) {
  testing::MediaRig rig;
  ASSERT_EQ(rig.Fault(), "");
  auto& [ingest, camera] = rig;
  struct Case {
    const char* name;
    const char* mount;
    std::int64_t on_air_bytes;  // sent before the freeze: the run is well under way
  } cases[] = {
      {"8 Mbit/s", "/h264busy", 1'000'000},
      {"150 kbit/s", "/h264sub", 60'000},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay;
    const auto r =
        Rule("r-057a1" + std::to_string(n), camera.Url(c.mount), ingest.Url("frozen" + std::to_string(n)));
    ++n;
    relay.m.Apply({r});
    ASSERT_TRUE(Eventually([&] { return relay.StatusOf(r.id).state == State::kRunning; }, 60s))
        << relay.StatusOf(r.id).Json() << "\n"
        << ::testing::PrintToString(*relay.m.Log(r.id));
    ASSERT_TRUE(Eventually([&] { return relay.StatusOf(r.id).bytes > c.on_air_bytes; }, 30s))
        << relay.StatusOf(r.id).Json();
    const pid_t ffmpeg_pid = relay.LastStart().first;
    const auto restarts = relay.StatusOf(r.id).restarts;
    const std::string bitrate = relay.StatusOf(r.id).bitrate;

    const auto frozen_at = Clock::now();
    ingest.Freeze();
    Status st;
    while (Clock::now() - frozen_at < 240s) {
      st = relay.StatusOf(r.id);
      if (st.restarts > restarts) break;
      std::this_thread::sleep_for(50ms);
    }
    const auto stalled_at = Clock::now();
    const bool ffmpeg_alive = testing::ProcessExists(ffmpeg_pid);
    ASSERT_GT(st.restarts, restarts) << "no failure within 240 s of the freeze: " << st.Json();
    EXPECT_EQ(st.state, State::kError) << st.Json();
    EXPECT_EQ(st.error_code, "stream.stalled") << st.Json();
    EXPECT_EQ(st.bitrate, "") << "a stalled relay shows no bitrate";
    const double to_stall = Secs(stalled_at - frozen_at);
    EXPECT_LE(to_stall, 20) << st.Json();

    const auto thawed_at = Clock::now();
    ingest.Thaw();
    ASSERT_TRUE(Eventually([&] { return relay.StatusOf(r.id).state == State::kRunning; }, 60s))
        << relay.StatusOf(r.id).Json() << "\n"
        << ::testing::PrintToString(*relay.m.Log(r.id));
    const double to_air = Secs(Clock::now() - thawed_at);
    EXPECT_LE(to_air, 5);
    EXPECT_FALSE(testing::ProcessExists(ffmpeg_pid)) << "the stalled ffmpeg is gone";
    EXPECT_THAT(ingest.Probe("frozen" + std::to_string(n - 1)), HasSubstr("video"));
    std::cout << c.name << " (bitrate " << bitrate << "): freeze -> stalled status " << to_stall << " s ("
              << st.error_detail << (ffmpeg_alive ? ", its ffmpeg still being stopped" : "")
              << "); thaw -> running " << to_air << " s\n";

    relay.m.Shutdown();
    std::lock_guard lock(relay.mu);
    EXPECT_THAT(relay.logged, ::testing::Contains("rule " + r.id + ": ffmpeg stalled (" + st.error_detail +
                                                  "), stopping it"));
    for (const auto& [pid, at] : relay.starts) EXPECT_FALSE(testing::ProcessExists(pid)) << pid;
  }
}

// Accepts connections and never answers: the RTMP handshake waits forever.
struct SilentListener {
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0 &&
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port = ntohs(a.sin_port);
    acceptor = std::jthread([this](std::stop_token stop) {
      while (ok && !stop.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) held.push_back(c);
      }
    });
  }
  ~SilentListener() {
    acceptor.request_stop();
    acceptor.join();
    for (int c : held) ::close(c);
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  bool ok = false;
  int port = 0;
  std::vector<int> held;  // the acceptor's until it is joined
  std::jthread acceptor;
};

TEST(StallE2E, SilentTargetStallsAfterTheStartWindow) {
  ASSERT_TRUE(testing::MediaComponentsInstalled()) << "scripts/install-deps installs ffmpeg";
  testing::Camera camera;
  ASSERT_TRUE(camera.Ok()) << camera.Log();
  SilentListener target;
  ASSERT_TRUE(target.ok);

  Relay relay([](int) { return 1h; });  // one attempt is enough to look at
  const auto r =
      Rule("r-057a12", camera.Url("/h264"), "rtmp://127.0.0.1:" + std::to_string(target.port) + "/live/k");
  relay.m.Apply({r});
  ASSERT_TRUE(Eventually([&] { return relay.StatusOf(r.id).restarts >= 1; }, 90s))
      << relay.StatusOf(r.id).Json() << "\n"
      << ::testing::PrintToString(*relay.m.Log(r.id));
  const auto failed_at = Clock::now();
  Status st = relay.StatusOf(r.id);
  EXPECT_EQ(st.error_code, "stream.stalled") << st.Json();
  EXPECT_EQ(st.error_detail, "no progress for 30 s after the start");
  EXPECT_EQ(st.last_error, "ffmpeg stopped making progress: no progress for 30 s after the start");
  const auto [pid, started_at] = relay.LastStart();
  ASSERT_NE(pid, 0);
  EXPECT_TRUE(Eventually([&] { return !testing::ProcessExists(pid); }, 10s))
      << "stopped after the stall shows";
  const double took = Secs(failed_at - started_at);
  EXPECT_GE(took, 29.5);
  EXPECT_LE(took, 30 + 5 + 5);
  std::cout << "ffmpeg start -> stalled status " << took << " s\n";
}

}  // namespace
}  // namespace tarvix::supervisor
