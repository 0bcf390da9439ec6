// The command line, driven through the built binary: exit codes and exact output bytes.
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "support/spawned.hpp"
#include "support/support.hpp"

namespace tarvix::testing {
namespace {

// The whole text is compared byte for byte, so a change to the program's usage text has to be made
// here too. Only the default path varies.
std::string Usage(const std::string& default_path) {
  return "Tarvix 0.1.0 \u2014 RTSP to RTMP relay.\n"
         "\n"
         "Usage:\n"
         "  tarvix [run]                      run the agent (this is how the service starts it)\n"
         "  tarvix service install             install the Windows service\n"
         "  tarvix service uninstall           remove the Windows service\n"
         "  tarvix service start|stop|status   control the Windows service\n"
         "  tarvix version                     print version\n"
         "\n"
         "Flags:\n"
         "  -config <path>   settings file (default " +
         default_path + ")\n";
}

const std::string kBuiltIn = "/etc/tarvix/config.json";

// Exit code 0 is for version and help, 1 for service commands on Linux, 2 for wrong usage. Only
// the version goes to standard output; help goes to standard error. An unknown command is followed
// by a blank line and the usage text, a bad flag by the usage text directly.
TEST(CommandLine, ShortCommandsTable) {
  const std::string u = Usage(kBuiltIn);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"version"}, 0, "0.1.0\n", ""},
      {{"version", "-config", "/x/y.json"}, 0, "0.1.0\n", ""},
      {{"help"}, 0, "", u},
      {{"-h"}, 0, "", u},
      {{"run", "--help"}, 0, "", u},
      {{"help", "-config", "/x/y.json"}, 0, "", u},
      {{"Run"}, 2, "", "unknown command \"Run\"\n\n" + u},
      {{""}, 2, "", "unknown command \"\"\n\n" + u},
      {{"a\tb"}, 2, "", "unknown command \"a\\tb\"\n\n" + u},
      {{"service"}, 1, "", "error: the service command is Windows-only\n"},
      {{"service", "restart"}, 1, "", "error: the service command is Windows-only\n"},
      {{"service", "stop"}, 1, "", "error: on Linux use: systemctl stop tarvix\n"},
      {{"service", "start"}, 1, "", "error: on Linux use: systemctl start tarvix\n"},
      {{"service", "status"}, 1, "", "error: on Linux use: systemctl status tarvix\n"},
      {{"service", "install"},
       1,
       "",
       "error: on Linux the service is installed and removed by install.sh from the package\n"},
      {{"service", "uninstall"},
       1,
       "",
       "error: on Linux the service is installed and removed by install.sh from the package\n"},
      {{"service", "-config", "/x/y.json", "stop"}, 1, "", "error: the service command is Windows-only\n"},
      {{"run", "-config"}, 2, "", "flag needs an argument: -config\n" + u},
      {{"-x"}, 2, "", "flag provided but not defined: -x\n" + u},
      {{"version", "--nope=1"}, 2, "", "flag provided but not defined: -nope\n" + u},
      {{"---config"}, 2, "", "bad flag syntax: ---config\n" + u},
      {{"-=x"}, 2, "", "bad flag syntax: -=x\n" + u},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {TarvixBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Emptied so that a value in the tester's own environment can't replace the built-in path in
    // the usage text.
    RunResult r = RunProgram(argv, {{"TARVIX_CONFIG", ""}});
    // Labels a failure with the first two arguments at most; the comparison doesn't use it.
    std::string shown = c.args.empty() ? "" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.exit_code, c.code) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
}

// The default shown follows TARVIX_CONFIG and not the -config flag given on the same command line.
TEST(CommandLine, UsageShowsTheEnvironmentsDefaultPath) {
  RunResult r =
      RunProgram({TarvixBinary(), "help", "-config", "/given.json"}, {{"TARVIX_CONFIG", "/env/tarvix.json"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, Usage("/env/tarvix.json"));
}

// A settings file with a free admin port so that agents started by tests do not collide.
std::string SettingsWithFreePort() {
  return R"({"web":{"port":)" + std::to_string(FreePort()) + "}}";
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, not the
// test that called it.
void ExpectOrderlyStop(Spawned& agent, const std::string& path) {
  // The signal must wait for this line: sent earlier, it could reach the agent before it has
  // picked its settings file. The newline makes sure that the path ends there.
  ASSERT_TRUE(agent.WaitForStderr("config: " + path + "\n")) << agent.Err();
  agent.Signal(SIGTERM);
  auto code = agent.Wait();
  // Wait may come back without an exit code, so this is checked before the value is read.
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << agent.Err();
  std::string err = agent.Err();
  static const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} config: .*)");
  EXPECT_TRUE(std::regex_search(err, kLine)) << err;
  auto stopping = err.find(" stopping the service\n");
  auto stopped = err.find(" service stopped\n");
  EXPECT_NE(stopping, std::string::npos) << err;
  EXPECT_NE(stopped, std::string::npos) << err;
  // Both messages being present isn't enough; the stop has to be announced before it is reported
  // done.
  EXPECT_LT(stopping, stopped);
}

// A new settings file means the default port, 8787, which another agent or the installed service
// may hold: the agent runs in a network namespace of its own where it is always free.
TEST(CommandLine, RunCreatesTheSettingsFileAndStopsOnSigterm) {
  constexpr int kDefaultPort = 8787;
  // An empty answer means the namespace was entered. If it wasn't, the test is skipped only when
  // something already listens on the port; with the port free it goes on in the shared network.
  if (std::string why = EnterOwnNetwork(); !why.empty()) {
    if (Accepts(kDefaultPort)) GTEST_SKIP() << "port 8787 is taken and no network namespace: " << why;
  }
  TempDir tmp;
  // Neither new nor dir exists yet, so the agent has to create both.
  std::string path = tmp / "new/dir/config.json";
  Spawned agent({TarvixBinary(), "-config", path}, {{"TARVIX_FFMPEG_DIR", tmp.Path().string()}});
  ASSERT_TRUE(agent.WaitForStderr("admin panel is available at http://127.0.0.1:8787\n")) << agent.Err();
  EXPECT_TRUE(Accepts(kDefaultPort));
  ExpectOrderlyStop(agent, path);
  EXPECT_NE(ReadFile(path).find("\"session_secret\": \""), std::string::npos);
}

// The path comes either from a flag or from TARVIX_CONFIG. In the second case a word after the
// flag, even "version", doesn't stop the agent from running, and in the third the words after run
// are ignored.
TEST(CommandLine, RunVariantsPickTheSettingsPath) {
  TempDir tmp;
  std::string path = tmp / "config.json";
  struct Case {
    std::vector<std::string> args;
    bool via_env;
  } cases[] = {
      {{"--config=" + path}, false},
      {{"-config", path, "version"}, false},
      {{"run", "extra", "words"}, true},
      {{}, true},
  };
  for (const auto& c : cases) {
    // Written anew in each round, which gives every agent a port of its own and undoes what the
    // one before it wrote.
    WriteFile(path, SettingsWithFreePort());
    std::vector<std::string> argv = {TarvixBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = {{"TARVIX_FFMPEG_DIR", tmp.Path().string()}};
    // Emptied when a flag gives the path, so that the flag alone must be what works.
    env["TARVIX_CONFIG"] = c.via_env ? path : "";
    Spawned agent(argv, env);
    ExpectOrderlyStop(agent, path);
  }
}

TEST(CommandLine, RepeatedSignalsGiveOneOrderlyShutdown) {
  TempDir tmp;
  std::string path = tmp / "config.json";
  WriteFile(path, SettingsWithFreePort());
  Spawned agent({TarvixBinary(), "-config", path}, {{"TARVIX_FFMPEG_DIR", tmp.Path().string()}});
  ASSERT_TRUE(agent.WaitForStderr("config: " + path));
  agent.Signal(SIGINT);
  agent.Signal(SIGINT);
  agent.Signal(SIGTERM);
  auto code = agent.Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  std::string err = agent.Err();
  // The first and last position of the message are equal only if it doesn't occur twice.
  EXPECT_EQ(err.find("service stopped"), err.rfind("service stopped"));
}

TEST(CommandLine, InvalidSettingsFileEndsWithExitOne) {
  TempDir tmp;
  std::string path = tmp / "config.json";
  // The rule has no id, which a successful load would fill in, so a file that is still identical
  // afterwards shows that validation comes before any rewrite.
  const std::string content = R"({"rules":[{"name":"Cam","source":"rtsp://","target":"rtmp://i/a/k"}]})";
  WriteFile(path, content);
  RunResult r = RunProgram({TarvixBinary(), "-config", path});
  EXPECT_EQ(r.exit_code, 1);
  // The whole of standard error is compared: the message has no timestamp, and nothing is logged
  // beside it.
  EXPECT_EQ(r.err, "error: config " + path + ": rule \"Cam\": source URL has no host: rtsp://\n");
  EXPECT_EQ(ReadFile(path), content);
}

}  // namespace
}  // namespace tarvix::testing
