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
  ASSERT_TRUE(camera.Ok()) << camera.Log();
  RtmpIngest ingest;
  ASSERT_TRUE(ingest.Ok()) << ingest.Log();

  AgentHarness agent;
  agent.Start({{"TARVIX_FFMPEG_DIR", ""}});  // Debian's ffmpeg through PATH
  ASSERT_TRUE(agent.WaitReady()) << agent.Proc().Err();
  EXPECT_TRUE(agent.Proc().WaitForStderr("ffmpeg: /usr/bin/ffmpeg\n", 1s)) << agent.Proc().Err();
  agent.Setup();

  Reply created = agent.Http("POST", "/api/rules",
                             R"({"name":"Yard","source":")" + camera.Url("/h264aac") + R"(","target":")" +
                                 ingest.Url("yard") + R"("})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id(created.Json().at("id").as_string());

  ASSERT_TRUE(Eventually(
      [&] {
        auto st = StatusOf(agent, id);
        return st.if_contains("state") && st.at("state") == "running" && st.if_contains("bitrate") &&
               st.if_contains("bytes");
      },
      60s))
      << boost::json::serialize(StatusOf(agent, id)) << "\n"
      << agent.Proc().Err();
  auto st = StatusOf(agent, id);
  EXPECT_EQ(st.at("video"), "copy");
  EXPECT_EQ(st.at("audio"), "copy");  // "auto" passes AAC through
  EXPECT_NE(st.at("started_at"), "0001-01-01T00:00:00Z");
  EXPECT_NE(ingest.Probe("yard").find("video"), std::string::npos) << ingest.Log();

  Reply log = agent.Http("GET", "/api/rules/" + id + "/log");
  EXPECT_EQ(log.status, 200);

  // Stopping the rule takes it off the air and keeps it stopped.
  EXPECT_EQ(agent.Http("POST", "/api/rules/" + id + "/stop").status, 200);
  EXPECT_EQ(StatusOf(agent, id).at("state"), "stopped");

  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_NE(agent.Proc().Err().find("service stopped"), std::string::npos);
}

TEST(AgentEndToEnd, KillNineTakesFfmpegAlongAndTheRestartedAgentIsBackOnAir) {
  Camera camera;
  ASSERT_TRUE(camera.Ok()) << camera.Log();
  RtmpIngest ingest;
  ASSERT_TRUE(ingest.Ok()) << ingest.Log();

  AgentHarness agent;
  agent.Start({{"TARVIX_FFMPEG_DIR", ""}});  // Debian's ffmpeg through PATH
  ASSERT_TRUE(agent.WaitReady()) << agent.Proc().Err();
  agent.Setup();
  Reply created = agent.Http("POST", "/api/rules",
                             R"({"name":"Yard","source":")" + camera.Url("/h264") + R"(","target":")" +
                                 ingest.Url("yard") + R"("})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id(created.Json().at("id").as_string());
  auto on_air = [&] {
    auto st = StatusOf(agent, id);
    return st.if_contains("state") && st.at("state") == "running";
  };
  ASSERT_TRUE(Eventually(on_air, 60s)) << boost::json::serialize(StatusOf(agent, id)) << agent.Proc().Err();
  ASSERT_FALSE(ingest.Probe("yard").empty()) << ingest.Log();
  auto pids = StartedPids(agent.Proc().Err(), id);
  ASSERT_EQ(pids.size(), 1u) << agent.Proc().Err();

  agent.Stop(SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !Alive(pids[0]); }, 1s, 10ms)) << "ffmpeg outlived the agent";

  agent.Start({{"TARVIX_FFMPEG_DIR", ""}});
  ASSERT_TRUE(agent.WaitReady()) << agent.Proc().Err();
  ASSERT_TRUE(Eventually(on_air, 60s)) << boost::json::serialize(StatusOf(agent, id)) << agent.Proc().Err();
  // On air at the first attempt: the ingest took the stream, no stray publisher was in the way.
  auto st = StatusOf(agent, id);
  EXPECT_EQ(st.at("restarts"), 0) << boost::json::serialize(st);
  EXPECT_FALSE(ingest.Probe("yard").empty()) << ingest.Log();
  std::string log = agent.Http("GET", "/api/rules/" + id + "/log").body;
  EXPECT_EQ(log.find("already publishing"), std::string::npos) << log;
  EXPECT_EQ(ingest.Log().find("already publishing"), std::string::npos) << ingest.Log();
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
}  // namespace tarvix::testing
