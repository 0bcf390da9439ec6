// The progress watchdog against real components, with its real windows: Debian's ffmpeg relaying
// the RTSP camera to nginx-rtmp while nginx hangs (SIGSTOP) and comes back (SIGCONT), and a
// target that accepts the connection and never says a word. Slow: each case waits out a window.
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

// The ingest hangs with the connection open: once the socket buffers are full ffmpeg blocks on
// its write and prints no more progress. The watchdog ends it 15 s after the last block (plus
// the grace: one SIGTERM does not get a blocked ffmpeg out), and the relay is on air again by
// itself once the ingest is back.
TEST(StallE2E, FrozenIngestIsLeftAndRejoined) {
  testing::MediaRig rig;
  ASSERT_EQ(rig.Fault(), "");
  auto& [ingest, camera] = rig;

  Relay relay;
  const auto r = Rule("r-057a11", camera.Url("/h264busy"), ingest.Url("frozen"));
  relay.m.Apply({r});
  ASSERT_TRUE(Eventually([&] { return relay.StatusOf(r.id).state == State::kRunning; }, 60s))
      << relay.StatusOf(r.id).Json() << "\n"
      << ::testing::PrintToString(*relay.m.Log(r.id));
  ASSERT_TRUE(Eventually([&] { return relay.StatusOf(r.id).bytes > 1'000'000; }, 20s))
      << relay.StatusOf(r.id).Json();
  const pid_t ffmpeg_pid = relay.LastStart().first;
  const auto restarts = relay.StatusOf(r.id).restarts;

  const auto frozen_at = Clock::now();
  ingest.Freeze();
  // Every progress block moves "bytes": its last change is when the last block came.
  auto last_block = frozen_at;
  std::int64_t bytes = relay.StatusOf(r.id).bytes;
  Status st;
  while (Clock::now() - frozen_at < 90s) {
    st = relay.StatusOf(r.id);
    if (st.restarts > restarts) break;
    if (st.bytes != bytes) {
      bytes = st.bytes;
      last_block = Clock::now();
    }
    std::this_thread::sleep_for(50ms);
  }
  const auto stalled_at = Clock::now();
  ASSERT_GT(st.restarts, restarts) << "no failure within 90 s of the freeze: " << st.Json();
  EXPECT_EQ(st.error_code, "stream.stalled") << st.Json();
  EXPECT_EQ(st.error_detail, "no progress for 15 s");
  EXPECT_FALSE(testing::ProcessExists(ffmpeg_pid)) << "the stalled ffmpeg is gone";
  const double after_block = Secs(stalled_at - last_block);
  EXPECT_GE(after_block, 14.5);
  EXPECT_LE(after_block, 15 + 5 + 5) << "window, grace and some slack";
  EXPECT_LE(Secs(stalled_at - frozen_at), 60) << "the buffers fill within seconds at this bitrate";

  const auto thawed_at = Clock::now();
  ingest.Thaw();
  ASSERT_TRUE(Eventually([&] { return relay.StatusOf(r.id).state == State::kRunning; }, 60s))
      << relay.StatusOf(r.id).Json() << "\n"
      << ::testing::PrintToString(*relay.m.Log(r.id));
  const auto running_at = Clock::now();
  EXPECT_THAT(ingest.Probe("frozen"), HasSubstr("video"));
  std::cout << "freeze -> last progress block " << Secs(last_block - frozen_at) << " s, -> stalled status "
            << Secs(stalled_at - frozen_at) << " s (" << after_block
            << " s after the last block); thaw -> running " << Secs(running_at - thawed_at) << " s\n";

  relay.m.Shutdown();
  std::lock_guard lock(relay.mu);
  EXPECT_THAT(relay.logged,
              ::testing::Contains("rule r-057a11: ffmpeg stalled (no progress for 15 s), stopping it"));
  for (const auto& [pid, at] : relay.starts) EXPECT_FALSE(testing::ProcessExists(pid)) << pid;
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
  EXPECT_FALSE(testing::ProcessExists(pid));
  const double took = Secs(failed_at - started_at);
  EXPECT_GE(took, 29.5);
  EXPECT_LE(took, 30 + 5 + 5);
  std::cout << "ffmpeg start -> stalled status " << took << " s\n";
}

}  // namespace
}  // namespace tarvix::supervisor
