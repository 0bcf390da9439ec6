// The rule API of the built agent over real HTTP, with a scripted ffmpeg whose every start is
// recorded (pid and target), so that the tests can tell which relay a change kept, restarted or
// stopped: edits of a running rule, deletion order, parallel creates, HEAD on the wire; and with
// Debian's ffprobe, which secrets the API and the journal show.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agent_harness.hpp"
#include "support/camera.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

std::string RuleBody(const std::string& name, const std::string& key,
                     const std::string& source = "rtsp://127.0.0.1:1/cam") {
  return R"({"name":")" + name + R"(","source":")" + source + R"(","target":"rtmp://127.0.0.1:1/live/)" +
         key + R"("})";
}

std::string TargetOf(const std::string& key) {
  return "rtmp://127.0.0.1:1/live/" + key;
}

boost::json::array Rules(const AgentHarness& agent) {
  auto v = agent.Http("GET", "/api/rules").Json();
  return v.is_array() ? v.as_array() : boost::json::array();
}

boost::json::object RuleOf(const AgentHarness& agent, const std::string& id) {
  for (const auto& r : Rules(agent)) {
    if (r.at("id") == id.c_str()) return r.as_object();
  }
  return {};
}

bool Running(const AgentHarness& agent, const std::string& id) {
  auto r = RuleOf(agent, id);
  return !r.empty() && r.at("status").at("state") == "running";
}

std::string Create(const AgentHarness& agent, const std::string& body) {
  Reply r = agent.Http("POST", "/api/rules", body);
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = r.Json();
  return v.is_object() && v.as_object().if_contains("id") ? std::string(v.at("id").as_string()) : "";
}

class AgentApi : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_.Start({{"TARVIX_FFMPEG_DIR", tools_.Dir().string()}});
    ASSERT_TRUE(agent_.WaitReady()) << agent_.Proc().Err();
    agent_.Setup();
  }
  void TearDown() override { EXPECT_EQ(agent_.Stop(), 0) << agent_.Proc().Err(); }

  FakeFFmpeg tools_{kRelayFake};
  AgentHarness agent_;
};

TEST_F(AgentApi, RenameKeepsTheRelayAndANewSourceRestartsIt) {
  std::string id = Create(agent_, RuleBody("Gate", "gate"));
  ASSERT_TRUE(Eventually([&] { return Running(agent_, id); })) << agent_.Http("GET", "/api/rules").body;
  ASSERT_EQ(tools_.Runs().size(), 1u);
  pid_t first = tools_.Runs()[0].pid;
  auto on_air_since = RuleOf(agent_, id).at("status").at("started_at");

  // Transport and audio left out: cleared, then filled with the same defaults, so only the name
  // differs for the supervisor.
  Reply renamed = agent_.Http("PUT", "/api/rules/" + id, RuleBody("Front gate", "gate"));
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  std::this_thread::sleep_for(1500ms);  // a restart would have started a new ffmpeg by now
  EXPECT_EQ(tools_.Runs().size(), 1u);
  EXPECT_TRUE(Alive(first));
  auto after = RuleOf(agent_, id);
  EXPECT_EQ(after.at("name"), "Front gate");
  EXPECT_EQ(after.at("status").at("state"), "running");
  EXPECT_EQ(after.at("status").at("started_at"), on_air_since);

  Reply moved =
      agent_.Http("PUT", "/api/rules/" + id, RuleBody("Front gate", "gate", "rtsp://127.0.0.1:2/cam"));
  ASSERT_EQ(moved.status, 200) << moved.body;
  // The change is applied before the reply: the old ffmpeg is already gone.
  EXPECT_FALSE(Alive(first));
  ASSERT_TRUE(Eventually([&] { return tools_.Runs().size() == 2 && Running(agent_, id); }))
      << agent_.Http("GET", "/api/rules").body;
  pid_t second = tools_.Runs()[1].pid;
  EXPECT_NE(second, first);
  EXPECT_TRUE(Alive(second));
}

TEST_F(AgentApi, DeletingTheMiddleRuleKeepsTheOthersInOrderAndStopsOnlyItsRelay) {
  std::vector<std::string> ids;
  for (const char* key : {"one", "two", "three"}) ids.push_back(Create(agent_, RuleBody(key, key)));
  ASSERT_TRUE(Eventually([&] {
    return Running(agent_, ids[0]) && Running(agent_, ids[1]) && Running(agent_, ids[2]);
  })) << agent_.Http("GET", "/api/rules").body;
  std::map<std::string, pid_t> pid_of;
  for (const auto& s : tools_.Runs()) pid_of[s.target] = s.pid;
  ASSERT_EQ(pid_of.size(), 3u);

  Reply del = agent_.Http("DELETE", "/api/rules/" + ids[1]);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, "{\"ok\":true}\n");

  auto list = Rules(agent_);
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0].at("id"), ids[0].c_str());
  EXPECT_EQ(list[1].at("id"), ids[2].c_str());
  auto file = boost::json::parse(ReadFile(agent_.Path()));
  const auto& stored = file.at("rules").as_array();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].at("id"), ids[0].c_str());
  EXPECT_EQ(stored[1].at("id"), ids[2].c_str());

  EXPECT_FALSE(Alive(pid_of[TargetOf("two")]));
  EXPECT_TRUE(Alive(pid_of[TargetOf("one")]));
  EXPECT_TRUE(Alive(pid_of[TargetOf("three")]));
  EXPECT_EQ(agent_.Http("GET", "/api/rules/" + ids[1] + "/log").status, 404);
}

TEST_F(AgentApi, TwentyParallelCreatesAllReachTheFileAndTheSupervisor) {
  constexpr int kRules = 20;
  std::vector<std::string> replies(kRules);
  {
    // Separate curl processes sharing the session cookie (read only), all sent at once.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kRules; ++i) {
      clients.emplace_back([&, i] {
        std::string key = "k" + std::to_string(i);
        replies[i] = RunProgram({"/usr/bin/curl", "-s", "-b", agent_.Dir() / "cookies", "-H",
                                 "Content-Type: application/json", "--data-binary",
                                 RuleBody("Cam " + key, key), "--max-time", "60",
                                 "http://127.0.0.1:" + std::to_string(agent_.Port()) + "/api/rules"},
                                {{"no_proxy", "*"}}, 90s)
                         .out;
      });
    }
  }
  std::set<std::string> created;
  for (const auto& r : replies) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r, ec);
    ASSERT_FALSE(ec) << r;
    ASSERT_TRUE(v.is_object() && v.as_object().if_contains("id")) << r;
    created.insert(std::string(v.at("id").as_string()));
  }
  ASSERT_EQ(created.size(), static_cast<std::size_t>(kRules));

  // The settings file: valid JSON holding exactly those rules.
  boost::system::error_code ec;
  auto file = boost::json::parse(ReadFile(agent_.Path()), ec);
  ASSERT_FALSE(ec) << ReadFile(agent_.Path());
  std::set<std::string> stored;
  for (const auto& r : file.at("rules").as_array()) stored.insert(std::string(r.at("id").as_string()));
  EXPECT_EQ(stored, created);

  // The supervisor knows every rule: each one goes on air (the list's fallback for a rule the
  // supervisor does not know is "stopped"), with one live ffmpeg per target.
  ASSERT_TRUE(Eventually(
      [&] {
        auto list = Rules(agent_);
        if (list.size() != static_cast<std::size_t>(kRules)) return false;
        for (const auto& r : list) {
          if (r.at("status").at("state") != "running") return false;
        }
        return true;
      },
      60s))
      << agent_.Http("GET", "/api/rules").body;
  std::set<std::string> api_ids;
  for (const auto& r : Rules(agent_)) api_ids.insert(std::string(r.at("id").as_string()));
  EXPECT_EQ(api_ids, created);
  std::map<std::string, pid_t> pid_of;
  for (const auto& s : tools_.Runs()) pid_of[s.target] = s.pid;
  EXPECT_EQ(pid_of.size(), static_cast<std::size_t>(kRules));
  EXPECT_EQ(tools_.Runs().size(), static_cast<std::size_t>(kRules));  // nothing restarted
  for (const auto& [target, pid] : pid_of) EXPECT_TRUE(Alive(pid)) << target;
}

// Sends `request` on one connection and reads until the server closes it (or 10 s pass).
std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST_F(AgentApi, HeadIsAnsweredWithoutABodyOnTheWire) {
  std::string page =
      Exchange(agent_.Port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  auto page_body = page.find("\r\n\r\n");
  ASSERT_NE(page_body, std::string::npos) << page;
  std::size_t length = page.size() - page_body - 4;
  ASSERT_GT(length, 0u);

  // HEAD then GET pipelined on one connection: the GET's answer must follow the HEAD's header
  // block at once; a body after the HEAD's header would come first.
  std::string got = Exchange(agent_.Port(),
                             "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                             "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  auto head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << got;
  std::string head = got.substr(0, head_end + 2);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(length) + "\r\n"), std::string::npos) << head;
  std::string rest = got.substr(head_end + 4);
  EXPECT_EQ(rest.rfind("HTTP/1.1 200", 0), 0u) << rest;
  EXPECT_NE(rest.find("\"authenticated\""), std::string::npos) << rest;
}

// With Debian's ffprobe failing on a camera address with a password (its lines repeat the
// address), the rule's own settings are the one answer that holds the secrets: the status, the
// rule's log, its history and the agent's journal show them masked.
TEST(AgentSecrets, OnlyTheRuleSettingsHoldThePasswordsAndTheKey) {
  ASSERT_TRUE(MediaComponentsInstalled()) << "scripts/install-deps installs ffmpeg";
  AgentHarness agent;
  agent.Start({{"TARVIX_FFMPEG_DIR", ""}});  // Debian's ffmpeg through PATH
  ASSERT_TRUE(agent.WaitReady()) << agent.Proc().Err();
  agent.Setup();
  const std::string source = "rtsp://cam:S3cr3t-pw@127.0.0.1:" + std::to_string(FreePort()) + "/stream1";
  const std::string target = "rtmp://pub:Pub-pw77@127.0.0.1:1/live/live_8f3k2Lq9ZxKey";
  const std::string id =
      Create(agent, R"({"name":"Secret","source":")" + source + R"(","target":")" + target + R"("})");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = StatusOf(agent, id);
        return st.if_contains("restarts") && st.at("restarts").to_number<int>() >= 1;
      },
      30s))
      << agent.Http("GET", "/api/rules").body;

  auto rule = RuleOf(agent, id);
  EXPECT_EQ(rule.at("source"), source.c_str()) << "the editor gets the settings in full";
  EXPECT_EQ(rule.at("target"), target.c_str());
  const std::string status = boost::json::serialize(rule.at("status"));
  EXPECT_NE(status.find("cam:xxxxx@127.0.0.1:"), std::string::npos) << status;
  const Reply log = agent.Http("GET", "/api/rules/" + id + "/log");
  const Reply history = agent.Http("GET", "/api/rules/" + id + "/history");
  ASSERT_EQ(log.status, 200);
  ASSERT_EQ(history.status, 200);
  EXPECT_NE(log.body.find("cam:xxxxx@"), std::string::npos) << log.body;
  EXPECT_NE(history.body.find("cam:xxxxx@"), std::string::npos) << history.body;
  EXPECT_EQ(agent.Stop(), 0);
  for (const std::string& shown : {status, log.body, history.body, agent.Proc().Err()}) {
    for (const char* secret : {"S3cr3t-pw", "Pub-pw77", "8f3k2Lq9ZxKey"}) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
    }
  }
}

}  // namespace
}  // namespace tarvix::testing
