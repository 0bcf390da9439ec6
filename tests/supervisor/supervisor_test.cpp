// The relay cycle and the supervisor, with the scripted ffmpeg and injected probe, control
// channel, back-off and clock.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/cancel.hpp"
#include "faults/faults.hpp"
#include "history_text.hpp"
#include "supervisor/supervisor.hpp"
#include "support/fake_ffmpeg.hpp"
#include "support/poll.hpp"
#include "support/proc.hpp"

namespace tarvix::supervisor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Eventually;
using testing::FakeFFmpeg;
using ::testing::HasSubstr;

config::Rule Rule(std::string id, bool enabled = true) {
  config::Rule r;
  r.id = std::move(id);
  r.name = "cam " + r.id;
  r.source = "rtsp://127.0.0.1:8554/h264";
  r.target = "rtmp://127.0.0.1:19350/live/" + r.id;
  r.enabled = enabled;
  r.transport = "tcp";
  r.audio = "auto";
  return r;
}

// The control channel of every on-demand rule, driven by the test.
struct Channel {
  std::mutex mu;
  std::map<std::string, std::function<void(bool)>> want;  // by URL
  std::map<std::string, std::function<void(const base::Error&)>> errors;
  std::atomic<int> watchers{0};

  WatchFunc Func() {
    return [this](std::stop_token token, const std::string& url, std::function<void(bool)> on_want,
                  std::function<void(const base::Error&)> on_error) {
      {
        std::lock_guard lock(mu);
        want[url] = on_want;
        errors[url] = on_error;
      }
      ++watchers;
      base::WaitFor(token, std::chrono::hours(1));
      {
        std::lock_guard lock(mu);
        want.erase(url);
        errors.erase(url);
      }
      --watchers;
    };
  }
  bool Say(const std::string& id, bool w) {
    std::function<void(bool)> f;
    {
      std::lock_guard lock(mu);
      auto it = want.find("https://127.0.0.1/sse/" + id);
      if (it == want.end()) return false;
      f = it->second;
    }
    f(w);
    return true;
  }
  void Error(const std::string& id, const base::Error& err) {
    std::function<void(const base::Error&)> f;
    {
      std::lock_guard lock(mu);
      f = errors.at("https://127.0.0.1/sse/" + id);
    }
    f(err);
  }
};

struct SupervisorTest : ::testing::Test {
  SupervisorTest() {
    options.bins = ffmpeg::Binaries{fake.Path(), "/nonexistent/ffprobe"};
    options.logger = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logged.emplace_back(line);
    };
    options.seams.probe = [this](std::stop_token token, const ffmpeg::Binaries&, const config::Rule&) {
      ++probes;
      if (probe_blocks) base::WaitFor(token, std::chrono::hours(1));
      ffmpeg::ProbeResult r;
      r.streams = {"h264", "aac"};
      if (probe_fails-- > 0) r.error = faults::With(faults::StreamProbeFailed(), "no answer");
      return r;
    };
    options.backoff = [this](int attempt) {
      std::lock_guard lock(mu);
      attempts.push_back(attempt);
      return backoff.load();
    };
    options.seams.watch = channel.Func();
    options.seams.clock = [this] { return std::chrono::steady_clock::now() + clock_offset.load(); };
    options.run.kill_grace = 500ms;
  }
  ~SupervisorTest() override {
    if (manager) manager->Shutdown();
    for (pid_t p : fake.Pids()) EXPECT_FALSE(testing::ProcessExists(p)) << p;
  }

  Status StatusOf(const std::string& id) {
    auto all = M().Statuses();
    auto it = all.find(id);
    return it == all.end() ? Status{} : it->second;
  }
  bool Reaches(const std::string& id, State s, std::chrono::milliseconds t = 15s) {
    return Eventually([&] { return StatusOf(id).state == s; }, t);
  }
  std::vector<int> Backoffs() {
    std::lock_guard lock(mu);
    return attempts;
  }

  FakeFFmpeg fake;
  Channel channel;
  std::atomic<int> probes{0};
  std::atomic<int> probe_fails{0};
  std::atomic<bool> probe_blocks{false};
  std::atomic<std::chrono::nanoseconds> clock_offset{0ns};
  std::atomic<std::chrono::nanoseconds> backoff{1ms};
  std::mutex mu;
  std::vector<std::string> logged;
  std::vector<int> attempts;
  // What the manager is made with; a test may change it before its first use of M().
  Manager::Options options;
  std::optional<Manager> manager;  // last: destroyed first, while the rest is still there

  Manager& M() {
    if (!manager) manager.emplace(options);
    return *manager;
  }
};

TEST_F(SupervisorTest, FailuresBackOffAndRestart) {
  fake.Set("stderr", "rtsp://127.0.0.1:8554/h264: Connection refused\n");
  fake.Set("exit", "1");
  M().Apply({Rule("r-000001")});
  ASSERT_TRUE(Eventually([&] { return StatusOf("r-000001").restarts >= 6; }));
  Status st = StatusOf("r-000001");
  EXPECT_EQ(st.error_code, "stream.exited");
  EXPECT_EQ(st.error_detail, "exit 1, rtsp://127.0.0.1:8554/h264: Connection refused");
  EXPECT_EQ(st.video, ffmpeg::VideoPlan::kCopy);
  EXPECT_EQ(st.audio, ffmpeg::AudioPlan::kCopy);
  auto seen = Backoffs();
  ASSERT_GE(seen.size(), 6u);
  EXPECT_THAT(std::vector<int>(seen.begin(), seen.begin() + 6), ElementsAre(0, 1, 2, 3, 4, 5));
  EXPECT_GE(probes.load(), 6) << "the source is probed again after every failure";
}

TEST_F(SupervisorTest, ProcessLogMasksTheKeyOfANewTargetAndOfTheOldOne) {
  // Each run's error names its ingest address, and after the change of target the old one too
  // (as a run that is being stopped could); the process log must show neither key.
  fake.Set("stderr", "rtmp://127.0.0.1:19350/live/firstkey123: I/O error\n");
  fake.Set("exit", "1");
  config::Rule r = Rule("r-000001");
  r.target = "rtmp://127.0.0.1:19350/live/firstkey123";
  M().Apply({r});
  ASSERT_TRUE(Eventually([&] { return StatusOf("r-000001").restarts >= 2; }));
  fake.Set("stderr",
           "rtmp://127.0.0.1:19350/live/firstkey123 rtmp://127.0.0.1:19350/live/secondkey456: I/O error\n");
  r.target = "rtmp://127.0.0.1:19350/live/secondkey456";
  M().Apply({r});
  const auto restarts = StatusOf("r-000001").restarts;
  ASSERT_TRUE(Eventually([&] { return StatusOf("r-000001").restarts >= restarts + 2; }));

  std::lock_guard lock(mu);
  bool seen = false;
  for (const std::string& line : logged) {
    EXPECT_EQ(line.find("firstkey123"), std::string::npos) << line;
    EXPECT_EQ(line.find("secondkey456"), std::string::npos) << line;
    seen = seen || line.find("/live/seco\u2026") != std::string::npos;
  }
  EXPECT_TRUE(seen) << ::testing::PrintToString(logged);
}

TEST_F(SupervisorTest, SourceEndedIsAFailure) {
  fake.Set("exit", "0");
  M().Apply({Rule("r-000001")});
  ASSERT_TRUE(Eventually([&] { return StatusOf("r-000001").restarts >= 1; }));
  EXPECT_EQ(StatusOf("r-000001").error_code, "stream.source_ended");
  EXPECT_EQ(StatusOf("r-000001").last_error, "the source stream ended");
}

TEST_F(SupervisorTest, LongRunResetsBackoff) {
  // attempt 0: the probe fails; attempt 1: ffmpeg runs "for" 59 or 60 s by the injected clock.
  struct Case {
    std::chrono::seconds ran;
    int next_attempt;
  } cases[] = {{59s, 1}, {60s, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ran.count());
    {
      std::lock_guard lock(mu);
      attempts.clear();
    }
    fake.Clear("exit");
    fake.Set("progress");
    probe_fails = 1;
    backoff = 1ms;
    M().Apply({Rule("r-000001")});
    ASSERT_TRUE(Reaches("r-000001", State::kRunning));
    backoff = 1h;  // hold the cycle in the next back-off
    clock_offset = clock_offset.load() + c.ran;
    fake.Set("exit", "1");
    ASSERT_TRUE(Eventually([&] { return Backoffs().size() >= 2; }));
    EXPECT_THAT(Backoffs(), ElementsAre(0, c.next_attempt));
    EXPECT_EQ(StatusOf("r-000001").error_code, "stream.exited");
    M().Apply({});
  }
}

// After a failed run the next attempt probes the source again, unless the run never had trouble
// with the source and the probe is younger than a minute by the injected clock.
TEST_F(SupervisorTest, RecentProbeReusedWhenTheSourceWasNotAtFault) {
  options.run.start_stall_window = 1s;
  options.run.progress_stall_window = 1s;
  std::atomic<std::chrono::nanoseconds> age{0ns};  // how much older the probe gets per back-off
  options.backoff = [this, &age](int attempt) {
    clock_offset = clock_offset.load() + age.load();
    std::lock_guard lock(mu);
    attempts.push_back(attempt);
    return attempt == 0 ? 1ms : std::chrono::nanoseconds(1h);  // hold after the second run
  };
  const std::string target_refused = "rtmp://127.0.0.1:19350/live/r-0000c0: Connection refused";
  struct Case {
    const char* name;
    std::string stderr_line;
    const char* exit;  // null: the run prints nothing and the watchdog stops it
    std::chrono::seconds age;
    bool probes_again;
  } cases[] = {
      {"target refused", target_refused, "1", 0s, false},
      {"target refused, probe 59 s old", target_refused, "1", 59s, false},
      {"target refused, probe 60 s old", target_refused, "1", 60s, true},
      {"stalled", "", nullptr, 0s, false},
      {"source refused", "rtsp://127.0.0.1:8554/h264: Connection refused", "1", 0s, true},
      {"codec changed", "[flv @ 0x55d3c2a1e7c0] Video codec hevc not compatible with flv", "1", 0s, true},
      {"track gone", "Stream map '0:a:0' matches no streams.", "1", 0s, true},
      {"source ended", "", "0", 0s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.stderr_line.empty() ? fake.Clear("stderr") : fake.Set("stderr", c.stderr_line + "\n");
    c.exit ? fake.Set("exit", c.exit) : fake.Clear("exit");
    age = c.age;
    {
      std::lock_guard lock(mu);
      attempts.clear();
    }
    const int probed = probes.load();
    const std::size_t started = fake.Starts();
    M().Apply({Rule("r-0000c0")});
    ASSERT_TRUE(Eventually([&] { return Backoffs().size() == 2; }));
    EXPECT_EQ(fake.Starts(), started + 2);
    EXPECT_EQ(probes.load() - probed, c.probes_again ? 2 : 1);
    M().Apply({});
  }
}

TEST_F(SupervisorTest, StopDuringProbeAndBackoff) {
  probe_blocks = true;
  M().Apply({Rule("r-000001")});
  ASSERT_TRUE(Eventually([&] { return probes.load() == 1; }));
  EXPECT_EQ(StatusOf("r-000001").state, State::kStarting);
  EXPECT_TRUE(M().Responsive(5s)) << "a relay that waits for its camera made the manager look stuck";
  M().Apply({Rule("r-000001", false)});
  Status st = StatusOf("r-000001");
  EXPECT_EQ(st.state, State::kStopped);
  EXPECT_EQ(st.restarts, 0) << "a cancelled probe records nothing";
  EXPECT_EQ(st.last_error, "");

  probe_blocks = false;
  probe_fails = 1;
  backoff = 1h;
  M().Apply({Rule("r-000001")});
  ASSERT_TRUE(Eventually([&] { return Backoffs().size() == 1; }));
  EXPECT_EQ(StatusOf("r-000001").state, State::kError);
  M().Apply({Rule("r-000001", false)});
  st = StatusOf("r-000001");
  EXPECT_EQ(st.state, State::kStopped);
  EXPECT_EQ(st.restarts, 1);
  EXPECT_EQ(st.error_code, "stream.probe_failed") << "a stop keeps the last error";
  EXPECT_EQ(fake.Starts(), 0u);
  EXPECT_TRUE(M().Responsive(5s));
}

// Without a probe function the loop runs ffprobe itself: its report decides the plans, its
// failure is the rule's coded error with what it printed, and a stop ends a probe that hangs,
// child and all.
TEST_F(SupervisorTest, TheLoopRunsFFprobe) {
  testing::TempDir dir;
  const std::string probe_pid = dir / "pid";
  struct Case {
    const char* name;
    std::string script;
    State state;  // what the relay reaches
    std::string code;
    std::string detail;  // in the error's text
  };
  const Case cases[] = {
      {"report", std::string("echo '") + FakeFFmpeg::kH264Aac + "'", State::kRunning, "", ""},
      {"failure", "echo 'rtsp://127.0.0.1:8554/h264: Connection refused' >&2; exit 1", State::kError,
       "stream.probe_failed", "rtsp://127.0.0.1:8554/h264: Connection refused"},
      {"hangs", "echo $$ > " + probe_pid + "; exec sleep 60", State::kStarting, "", ""},
  };
  fake.Set("progress");
  options.seams.probe = nullptr;
  options.backoff = [](int) { return std::chrono::nanoseconds(1h); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ffprobe = dir / "ffprobe";
    testing::WriteFile(ffprobe, "#!/bin/sh\n" + c.script + "\n", 0755);
    options.bins.ffprobe = ffprobe;
    manager.emplace(options);
    M().Apply({Rule("r-000001")});
    if (c.state == State::kStarting) {
      ASSERT_TRUE(Eventually([&] { return !testing::ReadFile(probe_pid).empty(); }));
    } else {
      ASSERT_TRUE(Reaches("r-000001", c.state));
    }
    Status st = StatusOf("r-000001");
    EXPECT_EQ(st.state, c.state);
    if (c.state == State::kRunning) {
      EXPECT_EQ(st.video, ffmpeg::VideoPlan::kCopy);
      EXPECT_EQ(st.audio, ffmpeg::AudioPlan::kCopy);
    }
    EXPECT_EQ(st.error_code, c.code);
    EXPECT_THAT(st.last_error, HasSubstr(c.detail));
    EXPECT_TRUE(M().Responsive(5s));
    auto stopping = std::chrono::steady_clock::now();
    manager->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, kProbeLimit / 2)
        << "the stop waited for the probe";
    manager.reset();
  }
  const pid_t hung = std::stoi(testing::ReadFile(probe_pid));
  EXPECT_TRUE(Eventually([&] { return !testing::ProcessExists(hung); }, 5s))
      << "the stop left ffprobe behind";
}

TEST_F(SupervisorTest, ResponsiveOnlyWhileTheLoopTakesItsTurn) {
  // The back-off function is asked on the relays' loop: holding it there stalls every relay.
  std::atomic<bool> hold{true}, held{false};
  options.backoff = [&](int) {
    held = true;
    while (hold) std::this_thread::sleep_for(1ms);
    return std::chrono::nanoseconds(1h);
  };
  probe_fails = 1;
  M().Apply({Rule("r-000001")});
  ASSERT_TRUE(Eventually([&] { return held.load(); }));
  EXPECT_FALSE(M().Responsive(200ms)) << "a stuck loop looked alive";
  hold = false;
  EXPECT_TRUE(M().Responsive(5s));
  M().Apply({});
}

TEST_F(SupervisorTest, UnusableVideoRetriesWithoutFFmpeg) {
  options.seams.probe = [this](std::stop_token, const ffmpeg::Binaries&, const config::Rule&) {
    ++probes;
    return ffmpeg::ProbeResult{{"hevc", ""}, {}};
  };
  M().Apply({Rule("r-000001")});
  ASSERT_TRUE(Eventually([&] { return StatusOf("r-000001").restarts >= 3; }));
  EXPECT_EQ(StatusOf("r-000001").error_code, "stream.hevc");
  EXPECT_GE(probes.load(), 3);
  EXPECT_EQ(fake.Starts(), 0u);
}

TEST_F(SupervisorTest, OnDemandGate) {
  fake.Set("progress");
  auto r = Rule("r-00000d");
  r.on_demand = true;
  M().Apply({r});
  ASSERT_TRUE(Reaches("r-00000d", State::kWaiting));
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(fake.Starts(), 0u);
  ASSERT_TRUE(Eventually([&] { return channel.Say("r-00000d", false); }))
      << "stop while waiting changes nothing";

  ASSERT_TRUE(channel.Say("r-00000d", true));
  ASSERT_TRUE(Reaches("r-00000d", State::kRunning));
  ASSERT_TRUE(channel.Say("r-00000d", true)) << "a second start changes nothing";
  EXPECT_EQ(fake.Starts(), 1u);

  // A connection error of the channel shows, and changes nothing else.
  channel.Error("r-00000d", faults::With(faults::DemandDropped(), "eof"));
  EXPECT_EQ(StatusOf("r-00000d").state, State::kRunning);
  EXPECT_EQ(StatusOf("r-00000d").error_detail, "eof");
  EXPECT_EQ(StatusOf("r-00000d").restarts, 0);

  // Off the air on the channel's word: back to waiting, no failure, no back-off.
  ASSERT_TRUE(channel.Say("r-00000d", false));
  ASSERT_TRUE(Reaches("r-00000d", State::kWaiting));
  Status st = StatusOf("r-00000d");
  EXPECT_EQ(st.restarts, 0);
  EXPECT_EQ(st.last_error, "");
  EXPECT_FALSE(st.started_at.has_value());
  EXPECT_EQ(st.bitrate, "");
  EXPECT_TRUE(Backoffs().empty());
  EXPECT_FALSE(testing::ProcessExists(fake.Pids()[0]));

  // On again: no new probe.
  ASSERT_TRUE(channel.Say("r-00000d", true));
  ASSERT_TRUE(Reaches("r-00000d", State::kRunning));
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(fake.Starts(), 2u);

  // Disabled while on air, then enabled while the channel is quiet: stopped, then waiting.
  r.enabled = false;
  M().Apply({r});
  EXPECT_EQ(StatusOf("r-00000d").state, State::kStopped);
  ASSERT_TRUE(Eventually([&] { return channel.watchers.load() == 0; }));
  r.enabled = true;
  M().Apply({r});
  ASSERT_TRUE(Reaches("r-00000d", State::kWaiting));
  M().Apply({r});
  EXPECT_EQ(channel.watchers.load(), 1) << "starting a started rule starts no second watcher";

  std::lock_guard lock(mu);
  EXPECT_THAT(logged,
              ::testing::Contains("rule r-00000d: on-demand control channel https://127.0.0.1/sse/r-00…"));
  EXPECT_THAT(logged, ::testing::Contains("rule r-00000d: control channel says start"));
  EXPECT_THAT(logged, ::testing::Contains("rule r-00000d: control channel says stop"));
}

// With the hold library, an on-demand rule's ffmpeg is started while it waits and held before
// it runs anything; "start" lets that very process go on. Stopped or disabled, the held one goes
// without having run; one killed from outside is replaced at "start".
TEST_F(SupervisorTest, OnDemandFFmpegIsHeldUntilStart) {
  fake.Set("progress");
  options.hold_library = TARVIX_HOLD_LIBRARY;
  // The fake's processes that are this test's children, by pid.
  auto held = [&] {
    std::vector<pid_t> out;
    for (pid_t pid : testing::Children(::getpid())) {
      std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
      std::string line;
      std::getline(cmd, line);
      if (line.find(fake.Path()) != std::string::npos && testing::Alive(pid)) out.push_back(pid);
    }
    return out;
  };
  auto started = [&](pid_t pid) {
    std::lock_guard lock(mu);
    return std::ranges::count(logged, fmt::format("rule r-000011: ffmpeg started (pid {})", pid)) == 1;
  };
  auto r = Rule("r-000011");
  r.on_demand = true;
  M().Apply({r});
  ASSERT_TRUE(Reaches("r-000011", State::kWaiting));
  std::vector<pid_t> first;
  ASSERT_TRUE(Eventually([&] { return (first = held()).size() == 1; })) << "one ffmpeg waits";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake.Starts(), 0u) << "held before it ran anything";
  EXPECT_TRUE(testing::Alive(first[0]));

  ASSERT_TRUE(channel.Say("r-000011", true));
  ASSERT_TRUE(Reaches("r-000011", State::kRunning));
  EXPECT_EQ(fake.Starts(), 1u);
  EXPECT_THAT(fake.Pids(), ElementsAre(first[0])) << "the held process is the one that runs";
  EXPECT_TRUE(started(first[0]));

  // Off the air: the next one waits held, and goes with the rule without having run.
  ASSERT_TRUE(channel.Say("r-000011", false));
  ASSERT_TRUE(Reaches("r-000011", State::kWaiting));
  std::vector<pid_t> second;
  ASSERT_TRUE(Eventually([&] {
    second = held();
    return second.size() == 1 && second[0] != first[0];
  }));
  r.enabled = false;
  M().Apply({r});
  EXPECT_TRUE(Eventually([&] { return !testing::ProcessExists(second[0]); })) << "reaped";
  EXPECT_EQ(fake.Starts(), 1u);

  // One killed from outside while it waits: "start" starts another.
  r.enabled = true;
  M().Apply({r});
  ASSERT_TRUE(Reaches("r-000011", State::kWaiting));
  std::vector<pid_t> third;
  ASSERT_TRUE(Eventually([&] { return (third = held()).size() == 1; }));
  ASSERT_EQ(::kill(third[0], SIGKILL), 0);
  // Dead before "start" comes: one that dies just after its release is a failed run, as any is.
  ASSERT_TRUE(Eventually([&] { return !testing::Alive(third[0]); }));
  ASSERT_TRUE(Eventually([&] { return channel.Say("r-000011", true); }));
  ASSERT_TRUE(Reaches("r-000011", State::kRunning));
  ASSERT_EQ(fake.Starts(), 2u);
  EXPECT_NE(fake.Pids()[1], third[0]);
  EXPECT_TRUE(started(fake.Pids()[1]));
  EXPECT_EQ(StatusOf("r-000011").restarts, 0) << "no failure shown for it";
}

// "stop" while the slate is on air and its probe of the camera waits for an answer that does not
// come: the slate goes off the air at once, not when the probe gives up.
TEST_F(SupervisorTest, OnDemandStopEndsTheSlateDuringItsProbe) {
  fake.Set("progress");
  options.slate_cache.clear();  // drawn live: no clip to build first
  options.slate_probe_interval = 50ms;
  backoff = 20ms;
  probe_fails = 1'000'000;
  auto r = Rule("r-000010");
  r.on_demand = true;
  r.slate = true;
  M().Apply({r});
  ASSERT_TRUE(Eventually([&] { return channel.Say("r-000010", true); }));
  ASSERT_TRUE(Eventually([&] { return StatusOf("r-000010").slate; })) << "the slate goes on air";
  ASSERT_EQ(fake.Starts(), 1u);

  probe_blocks = true;
  const int before = probes.load();
  ASSERT_TRUE(Eventually([&] { return probes.load() > before; })) << "a probe under the slate";
  ASSERT_TRUE(channel.Say("r-000010", false));
  probe_blocks = false;
  EXPECT_TRUE(Eventually([&] { return !StatusOf("r-000010").slate; }, 5s));
  EXPECT_TRUE(Eventually([&] { return !testing::ProcessExists(fake.Pids()[0]); }, 5s))
      << "the slate's ffmpeg is gone";
  EXPECT_EQ(fake.Starts(), 1u) << "nothing goes on air while the channel says stop";
}

// "stop" and at once "start" again while ffmpeg is still going down: the run we ended is no
// failure, and the relay goes straight back on air.
TEST_F(SupervisorTest, OnDemandGateReopensDuringStop) {
  fake.Set("progress");
  fake.Set("ignore_term");  // stays alive for the kill grace
  auto r = Rule("r-00000f");
  r.on_demand = true;
  M().Apply({r});
  ASSERT_TRUE(Reaches("r-00000f", State::kWaiting));
  ASSERT_TRUE(Eventually([&] { return channel.Say("r-00000f", true); }));
  ASSERT_TRUE(Reaches("r-00000f", State::kRunning));
  ASSERT_TRUE(channel.Say("r-00000f", false));
  ASSERT_TRUE(Eventually([&] { return fake.Exists("terms"); })) << "SIGTERM sent";
  ASSERT_TRUE(channel.Say("r-00000f", true));
  ASSERT_TRUE(Eventually([&] { return fake.Starts() == 2; }));
  ASSERT_TRUE(Reaches("r-00000f", State::kRunning));
  EXPECT_EQ(StatusOf("r-00000f").restarts, 0);
  EXPECT_EQ(StatusOf("r-00000f").last_error, "");
  EXPECT_TRUE(Backoffs().empty());
  EXPECT_EQ(probes.load(), 1);
}

TEST_F(SupervisorTest, OnDemandWithoutControlChannel) {
  auto r = Rule("r-00000e");
  r.on_demand = true;
  r.target = "rtmp://127.0.0.1:19350";
  M().Apply({r});
  Status st = StatusOf("r-00000e");
  EXPECT_EQ(st.state, State::kError);
  EXPECT_EQ(st.restarts, 1);
  EXPECT_EQ(st.error_code, "demand.bad_target");
  M().Apply({r});
  EXPECT_EQ(StatusOf("r-00000e").restarts, 1) << "stays started: a second start does nothing";
  EXPECT_EQ(probes.load(), 0);
}

// The progress watchdog with short windows: a silent run is stopped (SIGTERM, SIGKILL after the
// grace when that is not enough), recorded as a failed run with the window's detail, and retried.
TEST_F(SupervisorTest, StalledRunIsStoppedAndRetried) {
  options.run.start_stall_window = 3s;
  options.run.progress_stall_window = 600ms;
  struct Case {
    const char* name;
    bool on_air_first;
    bool ignore_term;
    const char* detail;
  } cases[] = {
      {"silent after running", true, false, "no progress for 0.6 s"},
      {"no first block", false, false, "no progress for 3 s after the start"},
      {"stalled and deaf to SIGTERM", true, true, "no progress for 0.6 s"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r-00005" + std::to_string(n++);
    fake.Clear("terms");
    c.ignore_term ? fake.Set("ignore_term") : fake.Clear("ignore_term");
    c.on_air_first ? fake.Set("progress") : fake.Clear("progress");
    const std::size_t starts = fake.Starts();
    {
      std::lock_guard lock(mu);
      attempts.clear();
    }
    M().Apply({Rule(id)});
    if (c.on_air_first) {
      ASSERT_TRUE(Reaches(id, State::kRunning));
      fake.Clear("progress");
    }
    const auto silenced = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return fake.Exists("terms"); })) << "SIGTERM sent";
    const auto term_seen = std::chrono::steady_clock::now();
    if (c.on_air_first) {
      // The start's window would end about 3 s after the start.
      EXPECT_LT(term_seen - silenced, 2s) << "the short window counts from the last block";
    }
    const pid_t first = fake.Pids().at(starts);
    ASSERT_TRUE(Eventually([&] { return StatusOf(id).restarts == 1; }));
    ASSERT_TRUE(Eventually([&] { return !testing::ProcessExists(first); }));
    if (c.ignore_term) {
      EXPECT_GE(std::chrono::steady_clock::now() - term_seen, 300ms) << "killed only after the grace";
    }
    ASSERT_TRUE(Eventually([&] { return !Backoffs().empty(); })) << "the back-off follows the child's end";
    Status st = StatusOf(id);
    EXPECT_EQ(st.error_code, "stream.stalled");
    EXPECT_EQ(st.error_detail, c.detail);
    EXPECT_EQ(st.last_error, std::string("ffmpeg stopped making progress: ") + c.detail);
    EXPECT_FALSE(st.started_at.has_value());
    EXPECT_THAT(Backoffs(), ElementsAre(0)) << "backs off like any failure";
    EXPECT_THAT(::testing::PrintToString(*M().Log(id)),
                HasSubstr(std::string("ffmpeg stalled (") + c.detail + "), stopping it"));
    {
      std::lock_guard lock(mu);
      EXPECT_THAT(logged,
                  ::testing::Contains("rule " + id + ": ffmpeg stalled (" + c.detail + "), stopping it"));
      EXPECT_THAT(logged,
                  ::testing::Contains("rule " + id + ": ffmpeg stopped making progress: " + c.detail));
    }

    // The next attempt follows by itself and goes on air.
    fake.Set("progress");
    ASSERT_TRUE(Reaches(id, State::kRunning));
    EXPECT_EQ(fake.Starts(), starts + 2);
    EXPECT_EQ(StatusOf(id).restarts, 1);
    EXPECT_EQ(StatusOf(id).error_code, "");
    M().Apply({});
  }
}

// The status says "stalled" as the watchdog finds it, not once the child is gone: here a child
// deaf to SIGTERM lives through a long grace while the relay already shows the failure, which
// counts once when the child is finally gone.
TEST_F(SupervisorTest, StallShowsBeforeTheKillGrace) {
  options.run.start_stall_window = 3s;
  options.run.progress_stall_window = 600ms;
  options.run.kill_grace = 5s;
  fake.Set("ignore_term");
  fake.Set("progress");
  const std::string id = "r-00005f";
  M().Apply({Rule(id)});
  ASSERT_TRUE(Reaches(id, State::kRunning));
  const pid_t pid = fake.Pids().at(0);
  fake.Clear("progress");
  ASSERT_TRUE(Eventually([&] { return fake.Exists("terms"); })) << "the watchdog's SIGTERM";
  Status st = StatusOf(id);
  EXPECT_EQ(st.state, State::kError) << st.Json();
  EXPECT_EQ(st.error_code, "stream.stalled");
  EXPECT_EQ(st.restarts, 1);
  EXPECT_FALSE(st.started_at.has_value());
  EXPECT_TRUE(testing::ProcessExists(pid)) << "still within its grace";

  ASSERT_TRUE(Eventually([&] { return !testing::ProcessExists(pid); }, 10s));
  fake.Set("progress");
  ASSERT_TRUE(Reaches(id, State::kRunning));
  EXPECT_EQ(StatusOf(id).restarts, 1) << "one stall, one failure";
  auto v = M().History(id, Window::kHour);
  ASSERT_TRUE(v.has_value());
  int failures = 0;
  for (const auto& e : v->events) failures += e.code == "stream.stalled" ? 1 : 0;
  EXPECT_EQ(failures, 1);
}

// One block per 0.8 s against a 2 s window (the ratio of one block every 6 s to 15 s): the
// deadline runs from the last block, not from the start, so the run is never stopped.
TEST_F(SupervisorTest, SlowButSteadyRunIsNeverStopped) {
  // Blocks every 0.8 s against a 3 s window: the fake's shell loop can run late on a busy
  // machine, so the margin is wide, and the watch spans more than two windows.
  options.run.start_stall_window = 3s;
  options.run.progress_stall_window = 3s;
  fake.Set("progress", "16");
  M().Apply({Rule("r-000060")});
  ASSERT_TRUE(Reaches("r-000060", State::kRunning));
  const auto end = std::chrono::steady_clock::now() + 7s;
  while (std::chrono::steady_clock::now() < end) {
    Status st = StatusOf("r-000060");
    ASSERT_EQ(st.state, State::kRunning) << st.Json();
    std::this_thread::sleep_for(50ms);
  }
  // About eight blocks on a quiet machine; a loaded one or an emulated one runs the fake late.
  EXPECT_GE(StatusOf("r-000060").bytes, 3000) << "several blocks came meanwhile";
  EXPECT_EQ(StatusOf("r-000060").restarts, 0);
  EXPECT_EQ(fake.Starts(), 1u);
  EXPECT_FALSE(fake.Exists("terms"));
}

// A stop the agent asks for is never a stall: the window running out while the stop waits out
// the grace is no failure. A stall that came first was shown as it was found and counts once;
// the stop arriving while the stalled run goes down adds nothing to it.
TEST_F(SupervisorTest, AgentStopDuringStallIsNoFailure) {
  options.run.start_stall_window = 3s;
  options.run.progress_stall_window = 400ms;
  options.run.kill_grace = 1500ms;
  fake.Set("ignore_term");  // every stop lasts the whole grace
  enum Kind { kDisable, kDelete, kOnDemandStop };
  struct Case {
    const char* name;
    Kind kind;
    bool stall_first;
  } cases[] = {
      {"disable, then the window runs out", kDisable, false},
      {"stall, then disable", kDisable, true},
      {"delete, then the window runs out", kDelete, false},
      {"stall, then delete", kDelete, true},
      {"on-demand stop, then the window runs out", kOnDemandStop, false},
      {"stall, then on-demand stop", kOnDemandStop, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Rule("r-00007" + std::to_string(n++));
    r.on_demand = c.kind == kOnDemandStop;
    fake.Clear("terms");
    fake.Set("progress");
    const std::size_t starts = fake.Starts();
    M().Apply({r});
    if (r.on_demand) {
      ASSERT_TRUE(Eventually([&] { return channel.Say(r.id, true); }));
    }
    ASSERT_TRUE(Reaches(r.id, State::kRunning));

    fake.Clear("progress");
    if (c.stall_first) {
      ASSERT_TRUE(Eventually([&] { return fake.Exists("terms"); })) << "the watchdog's SIGTERM";
    }
    switch (c.kind) {
      case kDisable:
        r.enabled = false;
        M().Apply({r});
        break;
      case kDelete:
        M().Apply({});
        break;
      case kOnDemandStop:
        ASSERT_TRUE(channel.Say(r.id, false));
        ASSERT_TRUE(Eventually([&] { return !testing::ProcessExists(fake.Pids().at(starts)); }));
        ASSERT_TRUE(Reaches(r.id, State::kWaiting));
        break;
    }
    EXPECT_FALSE(testing::ProcessExists(fake.Pids().at(starts)));

    if (c.kind == kDelete) {
      EXPECT_FALSE(M().Statuses().contains(r.id));
    } else {
      Status st = StatusOf(r.id);
      EXPECT_EQ(st.state, c.kind == kDisable ? State::kStopped : State::kWaiting);
      EXPECT_EQ(st.restarts, c.stall_first ? 1 : 0);
      if (!c.stall_first) {
        EXPECT_EQ(st.error_code, "");
      }
    }
    EXPECT_TRUE(Backoffs().empty());
    {
      std::lock_guard lock(mu);
      int stalled_lines = 0, failures = 0;
      for (const auto& line : logged) {
        if (!line.starts_with("rule " + r.id + ": ")) continue;
        if (line.find("stopped making progress") != std::string::npos) ++failures;
        if (line.find("ffmpeg stalled") != std::string::npos) ++stalled_lines;
      }
      EXPECT_EQ(stalled_lines, c.stall_first ? 1 : 0) << "the watchdog fired only where the stall came first";
      EXPECT_EQ(failures, c.stall_first ? 1 : 0);
    }
    M().Apply({});
  }
}

TEST_F(SupervisorTest, ApplyTable) {
  fake.Set("progress");
  auto a = Rule("r-00000a"), b = Rule("r-00000b"), c = Rule("r-00000c", false), d = Rule("r-00000d");
  M().Apply({a, b, c, d});
  for (auto* id : {"r-00000a", "r-00000b", "r-00000d"}) ASSERT_TRUE(Reaches(id, State::kRunning)) << id;
  EXPECT_EQ(StatusOf("r-00000c").state, State::kStopped);
  EXPECT_EQ(fake.Starts(), 3u);
  auto started_a = StatusOf("r-00000a").started_at;

  auto log_c = M().Log("r-00000c");
  ASSERT_TRUE(log_c.has_value()) << "a known rule that never logged";
  EXPECT_TRUE(log_c->empty());

  // Same list again: nothing happens.
  M().Apply({a, b, c, d});
  EXPECT_EQ(fake.Starts(), 3u);

  // a renamed only: untouched; b's source changed: restarted; d disabled: stopped but kept;
  // c removed: forgotten.
  a.name = "renamed";
  b.source = "rtsp://127.0.0.1:8554/other";
  d.enabled = false;
  M().Apply({a, b, d});
  EXPECT_EQ(StatusOf("r-00000a").started_at, started_a);
  ASSERT_TRUE(Reaches("r-00000b", State::kRunning));
  EXPECT_EQ(fake.Starts(), 4u);
  EXPECT_EQ(StatusOf("r-00000d").state, State::kStopped);
  auto all = M().Statuses();
  EXPECT_EQ(all.size(), 3u);
  EXPECT_FALSE(all.contains("r-00000c"));
  EXPECT_FALSE(M().Log("r-00000c").has_value());
  EXPECT_TRUE(M().Log("r-00000d").has_value()) << "a disabled rule keeps its log";

  // Toggling OnDemand restarts the relay, now behind a gate.
  a.on_demand = true;
  M().Apply({a, b, d});
  ASSERT_TRUE(Reaches("r-00000a", State::kWaiting));
  EXPECT_EQ(fake.Starts(), 4u);

  // Empty list: everything stopped and forgotten; a re-added id starts fresh.
  fake.Set("exit", "1");
  M().Apply({b});
  ASSERT_TRUE(Eventually([&] { return StatusOf("r-00000b").restarts >= 1; }));
  M().Apply({});
  EXPECT_TRUE(M().Statuses().empty());
  fake.Clear("exit");
  M().Apply({b});
  Status fresh = StatusOf("r-00000b");
  EXPECT_EQ(fresh.restarts, 0);
  EXPECT_TRUE(M().Log("r-00000b")->empty());
}

TEST_F(SupervisorTest, HistoryFollowsTheRuleAndGoesWithIt) {
  fake.Set("progress");
  auto r = Rule("r-0000h1");
  M().Apply({r});
  ASSERT_TRUE(Reaches(r.id, State::kRunning));
  // The fake reports 100 kbit/s; the last interval (or the one before it, right after a
  // boundary) holds those blocks.
  ASSERT_TRUE(Eventually([&] {
    auto v = M().History(r.id, Window::kHour);
    return v && (v->points[359].has_bitrate || v->points[358].has_bitrate);
  }));
  auto v = M().History(r.id, Window::kHour);
  const HistoryPoint& p = v->points[359].has_bitrate ? v->points[359] : v->points[358];
  EXPECT_EQ(p.mean_kbps, 100u);
  EXPECT_EQ(p.max_kbps, 100u);

  fake.Set("exit", "1");
  ASSERT_TRUE(Eventually([&] { return StatusOf(r.id).restarts >= 1; }));
  v = M().History(r.id, Window::kHour);
  std::vector<std::string> steps;
  for (const auto& e : v->events) steps.push_back(Name(e.from) + ">" + Name(e.to) + " " + e.code);
  ASSERT_GE(steps.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(steps.begin(), steps.begin() + 3),
              ElementsAre("stopped>starting ", "starting>running ", "running>error stream.exited"));
  EXPECT_EQ(Worst(v->points[359]), "error");

  // Deleting the rule drops its history; the same id comes back without one.
  M().Apply({});
  EXPECT_FALSE(M().History(r.id, Window::kHour).has_value());
  fake.Clear("exit");
  r.enabled = false;
  M().Apply({r});
  v = M().History(r.id, Window::kDay);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->events.empty());
  EXPECT_EQ(Worst(v->points[359]), "stopped");
  EXPECT_EQ(Worst(v->points[358]), "") << "nothing known of the time before the rule came back";
}

TEST_F(SupervisorTest, ShutdownStopsEveryRelayAtOnce) {
  fake.Set("progress");
  fake.Set("ignore_term");
  options.run.kill_grace = 2s;
  std::vector<config::Rule> rules;
  for (int i = 0; i < 4; ++i) rules.push_back(Rule("r-00010" + std::to_string(i)));
  M().Apply(rules);
  for (const auto& r : rules) ASSERT_TRUE(Reaches(r.id, State::kRunning));
  auto t0 = std::chrono::steady_clock::now();
  M().Shutdown();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(M().Statuses().empty());
  ASSERT_EQ(fake.Starts(), 4u);
  for (pid_t p : fake.Pids()) EXPECT_FALSE(testing::ProcessExists(p)) << "every ffmpeg is gone";
  // One after another this would take four graces (8 s); together it takes one.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s);
}

TEST_F(SupervisorTest, NoLeaksOverManyFailures) {
  fake.Set("stderr", "failing\n");
  fake.Set("exit", "1");
  // Warm up once so that lazily created process-wide descriptors exist.
  M().Apply({Rule("r-000001")});
  ASSERT_TRUE(Eventually([&] { return StatusOf("r-000001").restarts >= 1; }));
  M().Apply({});
  std::size_t fds = testing::OpenFds(), threads = testing::ThreadCount();

  M().Apply({Rule("r-000001"), Rule("r-000002")});
  ASSERT_TRUE(Eventually(
      [&] { return StatusOf("r-000001").restarts >= 25 && StatusOf("r-000002").restarts >= 25; }, 60s));
  M().Apply({});
  EXPECT_EQ(testing::OpenFds(), fds);
  EXPECT_EQ(testing::ThreadCount(), threads);
  EXPECT_GE(fake.Starts(), 51u);
  for (pid_t p : fake.Pids()) EXPECT_FALSE(testing::ProcessExists(p)) << "no zombie left: " << p;
}

}  // namespace
}  // namespace tarvix::supervisor
