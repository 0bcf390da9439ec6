// The whole road of one rule with real parts: the built agent with Debian's ffmpeg, the
// GStreamer camera simulator and an nginx RTMP ingest, driven through the HTTP API; and a
// kill -9 of the agent with that relay on air.
#include <thread>

#include "agent_harness.hpp"
#include "support/camera.hpp"
#include "support/rtmp_ingest.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

TEST(AgentEndToEnd, RuleCreatedOverHttpGoesOnAirAtTheIngest) {
  Camera camera;
  ASSERT_TRUE(camera.ok()) << camera.log();
  RtmpIngest ingest;
  ASSERT_TRUE(ingest.ok()) << ingest.log();

  AgentHarness agent;
  agent.start({{"TARVIX_FFMPEG_DIR", ""}});  // Debian's ffmpeg through PATH
  ASSERT_TRUE(agent.wait_ready()) << agent.proc().err();
  EXPECT_TRUE(agent.proc().wait_for_stderr("ffmpeg: /usr/bin/ffmpeg\n", 1s)) << agent.proc().err();
  agent.setup();

  Reply created = agent.http("POST", "/api/rules",
                             R"({"name":"Yard","source":")" + camera.url("/h264aac") + R"(","target":")" +
                                 ingest.url("yard") + R"("})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id(created.json().at("id").as_string());

  ASSERT_TRUE(eventually(
      [&] {
        auto st = status_of(agent, id);
        return st.if_contains("state") && st.at("state") == "running" && st.if_contains("bitrate") &&
               st.if_contains("bytes");
      },
      60s))
      << boost::json::serialize(status_of(agent, id)) << "\n"
      << agent.proc().err();
  auto st = status_of(agent, id);
  EXPECT_EQ(st.at("video"), "copy");
  EXPECT_EQ(st.at("audio"), "copy");  // "auto" passes AAC through
  EXPECT_NE(st.at("started_at"), "0001-01-01T00:00:00Z");
  EXPECT_NE(ingest.probe("yard").find("video"), std::string::npos) << ingest.log();

  Reply log = agent.http("GET", "/api/rules/" + id + "/log");
  EXPECT_EQ(log.status, 200);

  // Stopping the rule takes it off the air and keeps it stopped.
  EXPECT_EQ(agent.http("POST", "/api/rules/" + id + "/stop").status, 200);
  EXPECT_EQ(status_of(agent, id).at("state"), "stopped");

  EXPECT_EQ(agent.stop(), 0);
  EXPECT_NE(agent.proc().err().find("service stopped"), std::string::npos);
}

TEST(AgentEndToEnd, KillNineTakesFfmpegAlongAndTheRestartedAgentIsBackOnAir) {
  Camera camera;
  ASSERT_TRUE(camera.ok()) << camera.log();
  RtmpIngest ingest;
  ASSERT_TRUE(ingest.ok()) << ingest.log();

  AgentHarness agent;
  agent.start({{"TARVIX_FFMPEG_DIR", ""}});  // Debian's ffmpeg through PATH
  ASSERT_TRUE(agent.wait_ready()) << agent.proc().err();
  agent.setup();
  Reply created = agent.http("POST", "/api/rules",
                             R"({"name":"Yard","source":")" + camera.url("/h264") + R"(","target":")" +
                                 ingest.url("yard") + R"("})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id(created.json().at("id").as_string());
  auto on_air = [&] {
    auto st = status_of(agent, id);
    return st.if_contains("state") && st.at("state") == "running";
  };
  ASSERT_TRUE(eventually(on_air, 60s)) << boost::json::serialize(status_of(agent, id)) << agent.proc().err();
  ASSERT_FALSE(ingest.probe("yard").empty()) << ingest.log();
  auto pids = started_pids(agent.proc().err(), id);
  ASSERT_EQ(pids.size(), 1u) << agent.proc().err();

  agent.stop(SIGKILL);
  EXPECT_TRUE(eventually([&] { return !alive(pids[0]); }, 1s, 10ms)) << "ffmpeg outlived the agent";

  agent.start({{"TARVIX_FFMPEG_DIR", ""}});
  ASSERT_TRUE(agent.wait_ready()) << agent.proc().err();
  ASSERT_TRUE(eventually(on_air, 60s)) << boost::json::serialize(status_of(agent, id)) << agent.proc().err();
  // On air at the first attempt: the ingest took the stream, no stray publisher was in the way.
  auto st = status_of(agent, id);
  EXPECT_EQ(st.at("restarts"), 0) << boost::json::serialize(st);
  EXPECT_FALSE(ingest.probe("yard").empty()) << ingest.log();
  std::string log = agent.http("GET", "/api/rules/" + id + "/log").body;
  EXPECT_EQ(log.find("already publishing"), std::string::npos) << log;
  EXPECT_EQ(ingest.log().find("already publishing"), std::string::npos) << ingest.log();
  EXPECT_EQ(agent.stop(), 0);
}

}  // namespace
}  // namespace tarvix::testing
