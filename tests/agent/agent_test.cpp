// The assembled agent through its process boundary: listening, the missing-tool path, an
// orderly stop and a kill -9 with relays on air (scripted ffmpeg), a start on a full disk.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "agent_harness.hpp"
#include "support/notify_listener.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

// Each test writes a JSON settings document, runs the agent on it as a child process, and judges
// it by exit code, standard error, HTTP answers or the settings file left behind. Most go through
// AgentHarness: Start, a wait until the agent is ready, requests to the API, then Stop. FakeFFmpeg
// stands in for the relay tools and records its runs, so the tests can check process ids and
// targets from outside. The agent works concurrently with the test, so relay states are polled
// rather than read once. RuleJson pastes its arguments in unescaped, so they must be plain text.
std::string RuleJson(const std::string& id, const std::string& name, bool enabled) {
  return R"({"id":")" + id + R"(","name":")" + name +
         R"(","source":"rtsp://127.0.0.1:1/cam","target":"rtmp://127.0.0.1:1/live/key","enabled":)" +
         (enabled ? "true" : "false") + "}";
}

TEST(Agent, PortInUseEndsWithExitOneAndTheFileStillNormalised) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port stays 0 from the zero initialisation, so the kernel picks a free one; getsockname
  // below reads back which.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  TempDir tmp;
  std::string path = tmp / "config.json";
  WriteFile(path, R"({"web":{"port":)" + std::to_string(port) + "}}");
  // The test's own socket is still listening here and is closed only after the run, so the agent
  // cannot get the port.
  RunResult r = RunProgram({TarvixBinary(), "-config", path});
  close(fd);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("error: cannot listen on " + addr + ": listen tcp " + addr +
                       ": bind: address already in use\n"),
            std::string::npos)
      << r.err;
  // The document written above holds nothing but the port. A session secret in the file therefore
  // shows that the agent rewrote it before it gave up on listening.
  EXPECT_NE(ReadFile(path).find("\"session_secret\": \""), std::string::npos);
}

TEST(Agent, Ipv6BindIsShownInBrackets) {
  AgentHarness agent(R"({"web":{"bind":"::1","port":{port}}})");
  agent.Start();
  if (!agent.WaitReady()) {
    // Only a failure to listen on this very address counts as a machine without IPv6. Any other
    // reason for not getting ready is a real failure.
    if (agent.Proc().Err().find("cannot listen on [::1]") != std::string::npos)
      GTEST_SKIP() << "no IPv6 here";
    FAIL() << agent.Proc().Err();
  }
  // The closing newline is part of the match, so nothing may follow the port in the address.
  EXPECT_NE(agent.Proc().Err().find(
                "admin panel is available at http://[::1]:" + std::to_string(agent.Port()) + "\n"),
            std::string::npos);
  EXPECT_EQ(agent.Stop(), 0);
}

TEST(Agent, MissingToolsWarnAndEveryRuleFailsWithTheCode) {
  AgentHarness agent(R"({"web":{"port":{port}},"rules":[)" + RuleJson("r-000001", "Gate", true) + "]}");
  // No tools anywhere: an empty tool directory and a PATH without them.
  agent.Start({{"TARVIX_FFMPEG_DIR", agent.Dir().Path().string()}, {"PATH", agent.Dir().Path().string()}});
  ASSERT_TRUE(agent.WaitReady()) << agent.Proc().Err();
  std::string err = agent.Proc().Err();
  EXPECT_NE(err.find(" WARNING: bundled ffmpeg not found next to the agent: ffmpeg\n"), std::string::npos)
      << err;
  // Offsets into the log give the order: settings path, then the warning, then the panel. If
  // "config: " were absent, find would return npos, the largest value, and the comparison would
  // fail.
  EXPECT_LT(err.find("config: "), err.find("WARNING: "));
  EXPECT_LT(err.find("WARNING: "), err.find("admin panel is available"));
  agent.Setup();
  ASSERT_TRUE(Eventually([&] {
    auto rules = agent.Http("GET", "/api/rules").Json();
    // Returning false means another poll. The check also keeps as_array and the index below from
    // being used on an error reply or an empty list.
    if (!rules.is_array() || rules.as_array().empty()) return false;
    // if_contains gives a null pointer when the key is absent, so a rule that has no error code
    // yet is polled again instead of ending the test.
    auto* code = rules.as_array()[0].as_object().at("status").as_object().if_contains("last_error_code");
    return code && *code == "stream.ffmpeg_missing";
  }));
  EXPECT_EQ(agent.Stop(), 0);
}

TEST(Agent, SigtermStopsEveryRelayBeforeServiceStopped) {
  AgentHarness agent(R"({"web":{"port":{port}},"rules":[)" + RuleJson("r-000001", "A", true) + "," +
                     RuleJson("r-000002", "B", true) + "," + RuleJson("r-000003", "C", false) + "]}");
  FakeFFmpeg tools(kRelayFake);
  agent.Start({{"TARVIX_FFMPEG_DIR", tools.Dir().string()}});
  ASSERT_TRUE(agent.WaitReady()) << agent.Proc().Err();
  agent.Setup();
  ASSERT_TRUE(Eventually([&] {
    auto rules = agent.Http("GET", "/api/rules").Json();
    int running = 0;
    for (const auto& r : rules.as_array()) running += r.at("status").at("state") == "running";
    // Two, not three: rule C is disabled and must not be started.
    return running == 2;
  })) << agent.Http("GET", "/api/rules").body;
  // The process ids are taken while the relays run, to be looked up after the stop. Exactly two
  // runs also means that no relay was started a second time on the way.
  std::vector<pid_t> pids;
  for (const auto& s : tools.Runs()) pids.push_back(s.pid);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(agent.Stop(), 0);
  std::string err = agent.Proc().Err();
  EXPECT_LT(err.find("stopping the service"), err.find("service stopped"));
  // There is no polling here: once the agent has exited, its relays must already be gone.
  for (pid_t p : pids) EXPECT_FALSE(Alive(p)) << p;
}

// A reply that is not an array counts as 0 running rules, so callers that poll for a number keep
// waiting.
int RunningRules(const AgentHarness& agent) {
  auto rules = agent.Http("GET", "/api/rules").Json();
  int running = 0;
  if (rules.is_array()) {
    for (const auto& r : rules.as_array()) running += r.at("status").at("state") == "running";
  }
  return running;
}

// Polls until pid is gone (or a zombie nobody reaped yet).
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  return Eventually([&] { return !Alive(pid); }, limit, 10ms);
}

TEST(Agent, KillNineTakesTheRelaysAlongAndARestartPutsThemBackOnAir) {
  AgentHarness agent(R"({"web":{"port":{port}},"rules":[)" + RuleJson("r-000001", "A", true) + "," +
                     RuleJson("r-000002", "B", true) + "]}");
  FakeFFmpeg tools(kRelayFake);
  agent.Start({{"TARVIX_FFMPEG_DIR", tools.Dir().string()}});
  ASSERT_TRUE(agent.WaitReady()) << agent.Proc().Err();
  agent.Setup();
  ASSERT_TRUE(Eventually([&] { return RunningRules(agent) == 2; })) << agent.Http("GET", "/api/rules").body;
  auto before = tools.Runs();
  ASSERT_EQ(before.size(), 2u);

  // SIGKILL cannot be caught, so none of the agent's own stop code runs and the relays have to end
  // without it. The exit result is not compared, as it cannot be a clean 0.
  agent.Stop(SIGKILL);
  for (const auto& s : before)
    EXPECT_TRUE(EndsWithin(s.pid, 1s)) << "ffmpeg " << s.pid << " outlived the agent";

  // The same harness starts again on the same settings. No Setup or login follows, so the API must
  // still answer this client before the count can reach 2.
  agent.Start({{"TARVIX_FFMPEG_DIR", tools.Dir().string()}});
  ASSERT_TRUE(agent.WaitReady()) << agent.Proc().Err();
  ASSERT_TRUE(Eventually([&] { return RunningRules(agent) == 2; })) << agent.Http("GET", "/api/rules").body;
  auto after = tools.Runs();
  // The list of runs spans both lives of the agent: entries 0 and 1 come from the first, 2 and 3
  // from the second. A total of four means one start for each rule in each life.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(std::set<std::string>({after[2].target, after[3].target}),
            std::set<std::string>({before[0].target, before[1].target}));
  EXPECT_EQ(agent.Stop(), 0);
}

TEST(Agent, FullDiskStartsWithTheSettingsAsReadAndRefusesChanges) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  AgentHarness agent(R"({"web":{"port":{port}},"rules":[)" + RuleJson("r-000001", "A", true) + "]}");
  // The disk is kept tiny, 64 * 1024 = 65536, so that it can be filled on purpose. It is separate
  // from the rest of the test directory, which stays writable.
  Tmpfs disk(agent.Dir().Path() / "etc", 64 * 1024);
  ASSERT_EQ(disk.Error(), "");
  agent.MoveSettings(disk.Path() / "config.json");
  FakeFFmpeg tools(kRelayFake);
  // A first start sets the password, so that the full disk later only refuses changes.
  agent.Start({{"TARVIX_FFMPEG_DIR", tools.Dir().string()}});
  ASSERT_TRUE(agent.WaitReady()) << agent.Proc().Err();
  agent.Setup();
  EXPECT_EQ(agent.Stop(), 0);
  // The copy is taken after the stop, so it includes whatever the first run wrote last. It is
  // compared with the file again after the refused change.
  std::string settings = ReadFile(agent.Path());
  ASSERT_TRUE(disk.Fill());

  agent.Start({{"TARVIX_FFMPEG_DIR", tools.Dir().string()}});
  ASSERT_TRUE(agent.WaitReady()) << agent.Proc().Err();
  std::string err = agent.Proc().Err();
  // The path in the message has a part the test cannot predict after ".config-", so the text is
  // checked in two pieces around it.
  auto warning =
      err.find(" WARNING: config: cannot rewrite the settings file, running with it as read: write " +
               disk.Path().string() + "/.config-");
  EXPECT_NE(warning, std::string::npos) << err;
  // The search begins at the warning, so the reason must come after it. If the warning was not
  // found, this search starts at npos and fails too.
  EXPECT_NE(err.find(": no space left on device\n", warning), std::string::npos) << err;
  // The password was stored by the first start, so this run needs a login and not another Setup.
  ASSERT_EQ(agent.Http("POST", "/api/login", R"({"password":"correct horse"})").status, 200);
  EXPECT_TRUE(Eventually([&] { return RunningRules(agent) == 1; })) << agent.Http("GET", "/api/rules").body;
  Reply refused =
      agent.Http("POST", "/api/rules", R"({"name":"B","source":"rtsp://c/1","target":"rtmp://i/a/b"})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("no space left on device"), std::string::npos) << refused.body;
  // The refused rule must not linger in memory either: the list still holds only rule A.
  EXPECT_EQ(agent.Http("GET", "/api/rules").Json().as_array().size(), 1u);
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(ReadFile(agent.Path()), settings);

  // No settings file at all: nothing to run on.
  std::filesystem::remove(agent.Path());
  // Removing the settings file gave its space back, so the disk is filled again; otherwise the
  // agent could have room to write a new file.
  ASSERT_TRUE(disk.Fill());
  RunResult r =
      RunProgram({TarvixBinary(), "-config", agent.Path()}, {{"TARVIX_FFMPEG_DIR", tools.Dir().string()}});
  EXPECT_EQ(r.exit_code, 1);
  // Matching from the very start of standard error means that nothing was logged before the error.
  EXPECT_TRUE(r.err.starts_with("error: write " + disk.Path().string() + "/.config-")) << r.err;
  EXPECT_TRUE(r.err.ends_with(": no space left on device\n")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(agent.Path()));
}

TEST(Agent, UnderAServiceManagerReadyStatusKeepaliveAndStopAreReported) {
  AgentHarness agent(R"({"web":{"port":{port}},"rules":[)" + RuleJson("r-000001", "A", true) + "," +
                     RuleJson("r-000002", "B", true) + "," + RuleJson("r-000003", "C", false) + "]}");
  FakeFFmpeg tools(kRelayFake);
  // The socket has to exist before the agent starts, or the first message would have no receiver.
  NotifyListener manager(agent.Dir() / "notify");
  // WATCHDOG_USEC counts microseconds, so 1000000 asks for a sign of life at least once a second.
  agent.Start({{"TARVIX_FFMPEG_DIR", tools.Dir().string()},
               {"NOTIFY_SOCKET", manager.Name()},
               {"WATCHDOG_USEC", "1000000"},
               {"JOURNAL_STREAM", ""}});
  const std::string panel = "; panel on http://127.0.0.1:" + std::to_string(agent.Port());

  auto ready = manager.Next(20s);
  ASSERT_TRUE(ready) << agent.Proc().Err();
  // Only the two ends of the message are fixed. The counts between them depend on how far the
  // relays have come by then.
  EXPECT_TRUE(ready->starts_with("READY=1\nSTATUS=")) << *ready;
  EXPECT_TRUE(ready->ends_with(panel)) << *ready;
  // Ready means served: the panel answers at once.
  EXPECT_EQ(agent.Http("GET", "/api/state").status, 200);

  bool keepalive = false, on_air = false;
  // Keepalives and status lines arrive in no fixed order, so both flags are gathered in one loop.
  // A message and a timed-out wait each use up one turn, which bounds the loop at about 100 * 200
  // ms = 20 s.
  for (int i = 0; i < 100 && !(keepalive && on_air); ++i) {
    auto m = manager.Next(200ms);
    if (!m) continue;
    keepalive = keepalive || *m == "WATCHDOG=1";
    on_air = on_air || *m == "STATUS=2 relays on air, 0 waiting, 0 failing" + panel;
  }
  EXPECT_TRUE(keepalive) << "no WATCHDOG=1";
  EXPECT_TRUE(on_air) << "no status with both relays on air";

  // The signal is sent without waiting for the exit, so that the socket can be read while the
  // agent is stopping.
  agent.Proc().Signal(SIGTERM);
  bool stopping = false;
  for (int i = 0; i < 100 && !stopping; ++i) {
    // An empty optional is unequal to the string, so time-outs are passed over just like
    // keepalives still in the queue.
    stopping = manager.Next(200ms) == "STOPPING=1\nSTATUS=stopping the service";
  }
  EXPECT_TRUE(stopping);
  EXPECT_EQ(agent.Proc().Wait(40s), 0);
  // Outside the journal the log keeps its date and time.
  std::string err = agent.Proc().Err();
  static const std::regex kLine("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d config: .*");
  EXPECT_TRUE(std::regex_match(err.substr(0, err.find('\n')), kLine)) << err;
}

TEST(Agent, InTheJournalEveryLineStartsWithItsPriority) {
  // No tools can be found, so the enabled rule fails and gives the log an error line beside the
  // notices and the warning. The shell below replaces itself through exec, so signals sent to the
  // process reach the agent.
  AgentHarness agent(R"({"web":{"port":{port}},"rules":[)" + RuleJson("r-000001", "A", true) + "]}");
  // The journal's stream is whatever standard error is; JOURNAL_STREAM names its device and inode.
  agent.Start(
      {{"TARVIX_FFMPEG_DIR", agent.Dir().Path().string()}, {"PATH", agent.Dir().Path().string()}},
      {"/bin/sh", "-c", "JOURNAL_STREAM=$(/usr/bin/stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\""});
  ASSERT_TRUE(agent.WaitReady()) << agent.Proc().Err();
  // The rule may fail after the panel is announced, so its line is awaited before the stop.
  ASSERT_TRUE(agent.Proc().WaitForStderr("<3>rule r-000001: ")) << agent.Proc().Err();
  EXPECT_EQ(agent.Stop(), 0);
  std::string err = agent.Proc().Err();
  EXPECT_TRUE(err.starts_with("<6>config: " + agent.Path() + "\n")) << err;
  // The leading newline pins the priority to the start of a line.
  EXPECT_NE(err.find("\n<4>WARNING: bundled ffmpeg not found next to the agent: ffmpeg\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("\n<6>admin panel is available at http://127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("\n<6>service stopped\n"), std::string::npos) << err;
  // Every line, and nothing else, starts with a priority.
  static const std::regex kLines("(<[346]>[^<\\n][^\\n]*\\n)+");
  // The whole log must match, including the last newline. After the priority the pattern forbids
  // another "<", so "<6>service stopped" passes while "<6><6>service stopped" does not.
  EXPECT_TRUE(std::regex_match(err, kLines)) << err;
}

TEST(Agent, StartedRuleComesBackEnabledAndPortChangeWaitsForRestart) {
  AgentHarness agent(R"({"web":{"port":{port}},"rules":[)" + RuleJson("r-000001", "A", false) + "]}");
  FakeFFmpeg tools(kRelayFake);
  agent.Start({{"TARVIX_FFMPEG_DIR", tools.Dir().string()}});
  ASSERT_TRUE(agent.WaitReady()) << agent.Proc().Err();
  agent.Setup();
  EXPECT_EQ(agent.Http("POST", "/api/rules/r-000001/start").status, 200);
  int new_port = FreePort();
  Reply put =
      agent.Http("PUT", "/api/settings", R"({"bind":"0.0.0.0","port":)" + std::to_string(new_port) + "}");
  EXPECT_EQ(put.status, 200) << put.body;
  // Stored at once, still served on the old port.
  auto settings = agent.Http("GET", "/api/settings").Json();
  // This request still goes to the harness's original port, while the value it returns is the new
  // one.
  EXPECT_EQ(settings.at("port").as_int64(), new_port) << settings;
  EXPECT_EQ(agent.Stop(), 0);

  std::string file = ReadFile(agent.Path());
  // The rule was written as disabled, so this value can only come from the start request having
  // been saved.
  EXPECT_NE(file.find("\"enabled\": true"), std::string::npos) << file;
  EXPECT_NE(file.find("\"port\": " + std::to_string(new_port)), std::string::npos) << file;
}

}  // namespace
}  // namespace tarvix::testing
