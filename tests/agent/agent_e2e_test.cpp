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

// Starts the agent on Debian's ffmpeg (through PATH), sets it up and creates the rule "Yard" from
// the camera's `mount` to the ingest's stream key "yard"; `id` is the new rule's.
void StartWithYard(AgentHarness& agent, const MediaRig& media, const std::string& mount, std::string& id) {
  agent.Start({{"TARVIX_FFMPEG_DIR", ""}});
  ASSERT_TRUE(agent.WaitReady()) << agent.Proc().Err();
  agent.Setup();
  Reply created = agent.Http("POST", "/api/rules",
                             R"({"name":"Yard","source":")" + media.camera.Url(mount) + R"(","target":")" +
                                 media.ingest.Url("yard") + R"("})");
  ASSERT_EQ(created.status, 200) << created.body;
  id = std::string(created.Json().at("id").as_string());
}

TEST(AgentEndToEnd, RuleCreatedOverHttpGoesOnAirAtTheIngest) {
  MediaRig rig;
  ASSERT_EQ(rig.Fault(), "");
  auto& ingest = rig.ingest;
  AgentHarness agent;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(StartWithYard(agent, rig, "/h264aac", id));
  EXPECT_TRUE(agent.Proc().WaitForStderr("ffmpeg: /usr/bin/ffmpeg\n", 1s)) << agent.Proc().Err();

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
  MediaRig rig;
  ASSERT_EQ(rig.Fault(), "");
  auto& ingest = rig.ingest;
  AgentHarness agent;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(StartWithYard(agent, rig, "/h264", id));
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
