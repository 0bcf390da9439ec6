// A real Prometheus (Debian's package) scrapes the built agent with the scrape job and the alert
// rule that the README shows, taken from the README itself: the job authenticates with a read
// token from a file, a second job with the README's Basic credentials in its place, the relay on
// air reads 1, and the alert is pending for the relay that keeps failing and for no other. The
// token never shows in the agent's log, its token list or its metrics.
#include <filesystem>
#include <regex>

#include "agent_harness.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

// The fenced yaml block of the README that contains `marker`.
std::string ReadmeBlock(const std::string& marker) {
  std::string readme = ReadFile(std::filesystem::path(TARVIX_SOURCE_DIR) / "README.md");
  for (std::size_t at = readme.find("```yaml\n"); at != std::string::npos;
       at = readme.find("```yaml\n", at + 1)) {
    std::size_t begin = at + 8, end = readme.find("```", begin);
    std::string block = readme.substr(begin, end - begin);
    if (block.find(marker) != std::string::npos) return block;
  }
  ADD_FAILURE() << "no yaml block with " << marker << " in the README";
  return "";
}

// A Prometheus API reply's "data" member.
boost::json::value Query(int port, const std::string& path, const std::string& promql = "") {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "10", "-G"};
  if (!promql.empty()) argv.insert(argv.end(), {"--data-urlencode", "query=" + promql});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  RunResult r = RunProgram(argv, {{"no_proxy", "*"}});
  boost::system::error_code ec;
  auto v = boost::json::parse(r.out, ec);
  if (ec || !v.is_object() || !v.as_object().contains("data")) return {};
  return v.at("data");
}

// The value of an instant query's only series, or "" when it has not exactly one.
std::string Single(int port, const std::string& promql) {
  auto data = Query(port, "/api/v1/query", promql);
  if (!data.is_object() || !data.at("result").is_array() || data.at("result").as_array().size() != 1)
    return "";
  return std::string(data.at("result").as_array()[0].at("value").as_array()[1].as_string());
}

TEST(PrometheusE2E, ScrapesTheAgentWithTheReadmeJobAndAlert) {
  // An H.264 camera without audio; any argument with "fail" in it makes the run fail at once.
  FakeFFmpeg::Options fake = kRelayFake;
  fake.probe_report = FakeFFmpeg::kH264;
  FakeFFmpeg tools(fake);
  tools.Set("fail_on", "fail");
  AgentHarness agent;
  agent.Start({{"TARVIX_FFMPEG_DIR", tools.Dir().string()}});
  ASSERT_TRUE(agent.WaitReady()) << agent.Proc().Err();
  const std::string password = "scrape-me-please";
  agent.Setup(password);
  auto create = [&](const std::string& name, const std::string& source) {
    Reply r = agent.Http("POST", "/api/rules",
                         R"({"name":")" + name + R"(","source":")" + source +
                             R"(","target":"rtmp://127.0.0.1:1/live/)" + name + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(r.Json().at("id").as_string());
  };
  const std::string good = create("good", "rtsp://127.0.0.1:1/cam");
  const std::string bad = create("bad", "rtsp://127.0.0.1:1/fail");

  Reply made = agent.Http("POST", "/api/tokens", R"({"name":"prometheus","scope":"read"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string token(made.Json().at("token").as_string());
  const std::string token_id(made.Json().at("id").as_string());

  // The README's job and alert, pointed at this agent and evaluated every second; beside it the
  // same job with the README's Basic credentials in place of the token.
  TempDir prom;
  WriteFile(prom / "tarvix.token", token + "\n", 0600);
  WriteFile(prom / "tarvix.password", password + "\n", 0600);
  std::string job = ReadmeBlock("scrape_configs:");
  job = std::regex_replace(job, std::regex("127\\.0\\.0\\.1:8787"),
                           "127.0.0.1:" + std::to_string(agent.Port()));
  job = std::regex_replace(job, std::regex("/etc/prometheus/tarvix\\.token"), prom / "tarvix.token");
  ASSERT_NE(job.find("credentials_file:"), std::string::npos) << job;
  std::string basic_auth = ReadmeBlock("basic_auth:");
  basic_auth = std::regex_replace(basic_auth, std::regex("/etc/prometheus/tarvix\\.password"),
                                  prom / "tarvix.password");
  std::string basic_job = job.substr(job.find("  - job_name"));
  basic_job = std::regex_replace(basic_job, std::regex("job_name: tarvix"), "job_name: tarvix-basic");
  basic_job = basic_job.substr(0, basic_job.find("    authorization:")) + basic_auth;
  WriteFile(prom / "rules.yml", ReadmeBlock("groups:"));
  WriteFile(prom / "prometheus.yml",
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nrule_files:\n  - " +
                (prom / "rules.yml") + "\n" + job + basic_job);
  RunResult rules_ok = RunProgram({"/usr/bin/promtool", "check", "rules", prom / "rules.yml"});
  ASSERT_EQ(rules_ok.exit_code, 0) << rules_ok.out << rules_ok.err;
  RunResult config_ok = RunProgram({"/usr/bin/promtool", "check", "config", prom / "prometheus.yml"});
  ASSERT_EQ(config_ok.exit_code, 0) << config_ok.out << config_ok.err;

  const int port = FreePort();
  Spawned server({"/usr/bin/prometheus", "--config.file=" + (prom / "prometheus.yml"),
                  "--storage.tsdb.path=" + (prom / "data"),
                  "--web.listen-address=127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(server.WaitForStderr("Server is ready to receive web requests", 60s)) << server.Err();

  EXPECT_TRUE(Eventually([&] { return Single(port, "up{job=\"tarvix\"}") == "1"; }, 30s, 250ms))
      << "the scrape with the read token succeeds\n"
      << boost::json::serialize(Query(port, "/api/v1/targets"));
  EXPECT_TRUE(Eventually([&] { return Single(port, "up{job=\"tarvix-basic\"}") == "1"; }, 30s, 250ms))
      << "the scrape with Basic credentials succeeds\n"
      << boost::json::serialize(Query(port, "/api/v1/targets"));
  EXPECT_TRUE(
      Eventually([&] { return Single(port, "tarvix_relay_up{job=\"tarvix\",id=\"" + good + "\"}") == "1"; },
                 30s, 250ms));
  EXPECT_EQ(Single(port, "tarvix_relay_bitrate_bytes_per_second{job=\"tarvix\",id=\"" + good + "\"}"),
            "8000");
  EXPECT_TRUE(Eventually(
      [&] {
        return Single(port, "tarvix_relay_restarts_total{job=\"tarvix\",id=\"" + bad + "\"} > 0") != "";
      },
      30s, 250ms));

  // The alert holds for the failing relay only: pending, as five minutes have not passed.
  boost::json::array alerts;
  EXPECT_TRUE(Eventually(
      [&] {
        auto data = Query(port, "/api/v1/alerts");
        if (!data.is_object()) return false;
        alerts = data.at("alerts").as_array();
        return !alerts.empty();
      },
      30s, 250ms));
  ASSERT_EQ(alerts.size(), 1u) << boost::json::serialize(alerts);
  EXPECT_EQ(alerts[0].at("labels").at("alertname"), "RelayNotOnAir");
  EXPECT_EQ(alerts[0].at("labels").at("id"), bad.c_str());
  EXPECT_EQ(alerts[0].at("state"), "pending");
  EXPECT_EQ(alerts[0].at("annotations").at("summary"),
            ("Relay bad (" + bad + ") has not been on air for 5 minutes").c_str());

  // The token's use is listed, the token itself nowhere.
  Reply listed = agent.Http("GET", "/api/tokens");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find(token.substr(4)), std::string::npos) << listed.body;
  EXPECT_TRUE(listed.Json().at(0).at("last_used").is_string()) << listed.body;
  Reply page = agent.Http("GET", "/metrics");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find(token.substr(4)), std::string::npos);

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(30s), 0) << server.Err();
  // Stopped, the agent writes the last use to the settings file; the token never reached its
  // log, nor the file.
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(agent.Proc().Err().find(token.substr(4)), std::string::npos);
  EXPECT_EQ(agent.Proc().Out().find(token.substr(4)), std::string::npos);
  const std::string settings = ReadFile(agent.Path());
  EXPECT_EQ(settings.find(token.substr(4)), std::string::npos);
  EXPECT_EQ(settings.find("\"last_used\": 0"), std::string::npos) << settings;
  EXPECT_NE(settings.find(token_id), std::string::npos);
}

}  // namespace
}  // namespace tarvix::testing
