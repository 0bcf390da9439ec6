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

// The camera and the ingest, started for each test, and the agent under test.
class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rig_.Fault(), ""); }

  // Starts the agent on Debian's ffmpeg (through PATH), sets it up and creates the rule "Yard"
  // from the camera's `mount` to the ingest's stream key "yard"; id_ is the new rule's.
  void StartWithYard(const std::string& mount) {
    agent_.Start({{"TARVIX_FFMPEG_DIR", ""}});
    ASSERT_TRUE(agent_.WaitReady()) << agent_.Proc().Err();
    agent_.Setup();
    Reply created = agent_.Http("POST", "/api/rules",
                                R"({"name":"Yard","source":")" + rig_.camera.Url(mount) + R"(","target":")" +
                                    rig_.ingest.Url("yard") + R"("})");
    ASSERT_EQ(created.status, 200) << created.body;
    id_ = std::string(created.Json().at("id").as_string());
  }

  MediaRig rig_;
  AgentHarness agent_;
  std::string id_;
};

TEST_F(AgentEndToEnd, RuleCreatedOverHttpGoesOnAirAtTheIngest) {
  ASSERT_NO_FATAL_FAILURE(StartWithYard("/h264aac"));
  EXPECT_TRUE(agent_.Proc().WaitForStderr("ffmpeg: /usr/bin/ffmpeg\n", 1s)) << agent_.Proc().Err();

  ASSERT_TRUE(Eventually(
      [&] {
        auto st = StatusOf(agent_, id_);
        return st.if_contains("state") && st.at("state") == "running" && st.if_contains("bitrate") &&
               st.if_contains("bytes");
      },
      60s))
      << boost::json::serialize(StatusOf(agent_, id_)) << "\n"
      << agent_.Proc().Err();
  auto st = StatusOf(agent_, id_);
  EXPECT_EQ(st.at("video"), "copy");
  EXPECT_EQ(st.at("audio"), "copy");  // "auto" passes AAC through
  EXPECT_NE(st.at("started_at"), "0001-01-01T00:00:00Z");
  EXPECT_NE(rig_.ingest.Probe("yard").find("video"), std::string::npos) << rig_.ingest.Log();

  Reply log = agent_.Http("GET", "/api/rules/" + id_ + "/log");
  EXPECT_EQ(log.status, 200);

  // Stopping the rule takes it off the air and keeps it stopped.
  EXPECT_EQ(agent_.Http("POST", "/api/rules/" + id_ + "/stop").status, 200);
  EXPECT_EQ(StatusOf(agent_, id_).at("state"), "stopped");

  EXPECT_EQ(agent_.Stop(), 0);
  EXPECT_NE(agent_.Proc().Err().find("service stopped"), std::string::npos);
}

TEST_F(AgentEndToEnd, KillNineTakesFfmpegAlongAndTheRestartedAgentIsBackOnAir) {
  ASSERT_NO_FATAL_FAILURE(StartWithYard("/h264"));
  auto on_air = [&] {
    auto st = StatusOf(agent_, id_);
    return st.if_contains("state") && st.at("state") == "running";
  };
  ASSERT_TRUE(Eventually(on_air, 60s))
      << boost::json::serialize(StatusOf(agent_, id_)) << agent_.Proc().Err();
  ASSERT_FALSE(rig_.ingest.Probe("yard").empty()) << rig_.ingest.Log();
  auto pids = StartedPids(agent_.Proc().Err(), id_);
  ASSERT_EQ(pids.size(), 1u) << agent_.Proc().Err();

  agent_.Stop(SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !Alive(pids[0]); }, 1s, 10ms)) << "ffmpeg outlived the agent_";

  agent_.Start({{"TARVIX_FFMPEG_DIR", ""}});
  ASSERT_TRUE(agent_.WaitReady()) << agent_.Proc().Err();
  ASSERT_TRUE(Eventually(on_air, 60s))
      << boost::json::serialize(StatusOf(agent_, id_)) << agent_.Proc().Err();
  // On air at the first attempt: the rig_.ingest took the stream, no stray publisher was in the way.
  auto st = StatusOf(agent_, id_);
  EXPECT_EQ(st.at("restarts"), 0) << boost::json::serialize(st);
  EXPECT_FALSE(rig_.ingest.Probe("yard").empty()) << rig_.ingest.Log();
  std::string log = agent_.Http("GET", "/api/rules/" + id_ + "/log").body;
  EXPECT_EQ(log.find("already publishing"), std::string::npos) << log;
  EXPECT_EQ(rig_.ingest.Log().find("already publishing"), std::string::npos) << rig_.ingest.Log();
  EXPECT_EQ(agent_.Stop(), 0);
}

}  // namespace
}  // namespace tarvix::testing
