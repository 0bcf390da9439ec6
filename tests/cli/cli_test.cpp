// The command line, driven through the built binary: exit codes and exact output bytes.
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "support/spawned.hpp"
#include "support/support.hpp"

namespace tarvix::testing {
namespace {

std::string usage(const std::string& default_path) {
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

TEST(CommandLine, ShortCommandsTable) {
  const std::string u = usage(kBuiltIn);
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
    std::vector<std::string> argv = {tarvix_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run(argv, {{"TARVIX_CONFIG", ""}});
    std::string shown = c.args.empty() ? "" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.exit_code, c.code) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
}

TEST(CommandLine, UsageShowsTheEnvironmentsDefaultPath) {
  RunResult r =
      run({tarvix_binary(), "help", "-config", "/given.json"}, {{"TARVIX_CONFIG", "/env/tarvix.json"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, usage("/env/tarvix.json"));
}

// A settings file with a free admin port so that agents started by tests do not collide.
std::string settings_with_free_port() {
  return R"({"web":{"port":)" + std::to_string(free_port()) + "}}";
}

void expect_orderly_stop(Spawned& agent, const std::string& path) {
  ASSERT_TRUE(agent.wait_for_stderr("config: " + path + "\n")) << agent.err();
  agent.signal(SIGTERM);
  auto code = agent.wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << agent.err();
  std::string err = agent.err();
  static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} config: .*)");
  EXPECT_TRUE(std::regex_search(err, line)) << err;
  auto stopping = err.find(" stopping the service\n");
  auto stopped = err.find(" service stopped\n");
  EXPECT_NE(stopping, std::string::npos) << err;
  EXPECT_NE(stopped, std::string::npos) << err;
  EXPECT_LT(stopping, stopped);
}

TEST(CommandLine, RunCreatesTheSettingsFileAndStopsOnSigterm) {
  TempDir tmp;
  std::string path = tmp / "new/dir/config.json";
  Spawned agent({tarvix_binary(), "-config", path}, {{"TARVIX_FFMPEG_DIR", tmp.path().string()}});
  expect_orderly_stop(agent, path);
  EXPECT_NE(read_file(path).find("\"session_secret\": \""), std::string::npos);
}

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
    write_file(path, settings_with_free_port());
    std::vector<std::string> argv = {tarvix_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = {{"TARVIX_FFMPEG_DIR", tmp.path().string()}};
    env["TARVIX_CONFIG"] = c.via_env ? path : "";
    Spawned agent(argv, env);
    expect_orderly_stop(agent, path);
  }
}

TEST(CommandLine, RepeatedSignalsGiveOneOrderlyShutdown) {
  TempDir tmp;
  std::string path = tmp / "config.json";
  write_file(path, settings_with_free_port());
  Spawned agent({tarvix_binary(), "-config", path}, {{"TARVIX_FFMPEG_DIR", tmp.path().string()}});
  ASSERT_TRUE(agent.wait_for_stderr("config: " + path));
  agent.signal(SIGINT);
  agent.signal(SIGINT);
  agent.signal(SIGTERM);
  auto code = agent.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  std::string err = agent.err();
  EXPECT_EQ(err.find("service stopped"), err.rfind("service stopped"));
}

TEST(CommandLine, InvalidSettingsFileEndsWithExitOne) {
  TempDir tmp;
  std::string path = tmp / "config.json";
  const std::string content = R"({"rules":[{"name":"Cam","source":"rtsp://","target":"rtmp://i/a/k"}]})";
  write_file(path, content);
  RunResult r = run({tarvix_binary(), "-config", path});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: config " + path + ": rule \"Cam\": source URL has no host: rtsp://\n");
  EXPECT_EQ(read_file(path), content);
}

}  // namespace
}  // namespace tarvix::testing
