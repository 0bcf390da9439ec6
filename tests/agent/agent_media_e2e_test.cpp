// The built agent with Debian's ffmpeg, the GStreamer camera and an nginx RTMP ingest, driven
// through the HTTP API: an RTMPS target behind a TLS front (stunnel with a certificate made at
// test time), and an H.265 camera with and without re-encoding.
#include <thread>

#include "agent_harness.hpp"
#include "support/camera.hpp"
#include "support/rtmp_ingest.hpp"
#include "support/rtmps_front.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

std::string TextOf(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::int64_t RestartsOf(const boost::json::object& o) {
  auto* v = o.if_contains("restarts");
  return v && v->is_int64() ? v->as_int64() : -1;
}

std::string Create(const AgentHarness& agent, const std::string& body) {
  Reply r = agent.Http("POST", "/api/rules", body);
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = r.Json();
  return v.is_object() && v.as_object().if_contains("id") ? std::string(v.at("id").as_string()) : "";
}

class AgentMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(camera_.Ok()) << camera_.Log();
    ASSERT_TRUE(ingest_.Ok()) << ingest_.Log();
    agent_.Start({{"TARVIX_FFMPEG_DIR", ""}});  // Debian's ffmpeg through PATH
    started_ = true;
    ASSERT_TRUE(agent_.WaitReady()) << agent_.Proc().Err();
    agent_.Setup();
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(agent_.Stop(), 0) << agent_.Proc().Err();
    }
  }

  Camera camera_;
  RtmpIngest ingest_;
  AgentHarness agent_;
  bool started_ = false;
};

TEST_F(AgentMedia, RtmpsTargetWithAnUntrustedCertificateNeverGetsTheStream) {
  RtmpsFront front(ingest_.Port());
  ASSERT_TRUE(front.Ok()) << front.Log();
  // The agent trusts the system's certificates only; the test CA is not among them.
  std::string id = Create(agent_, R"({"name":"Dock","source":")" + camera_.Url("/h264") + R"(","target":")" +
                                      front.Url("dock") + R"("})");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Eventually([&] { return RestartsOf(StatusOf(agent_, id)) >= 1; }, 60s))
      << boost::json::serialize(StatusOf(agent_, id)) << "\n"
      << agent_.Proc().Err();
  EXPECT_EQ(TextOf(StatusOf(agent_, id), "last_error_code"), "stream.exited");
  EXPECT_NE(agent_.Http("GET", "/api/rules/" + id + "/log").body.find("certificate"), std::string::npos)
      << agent_.Http("GET", "/api/rules/" + id + "/log").body;
  EXPECT_EQ(ingest_.Codec("dock", "video", 2s), "") << "nothing may reach the ingest";
}

TEST(AgentMediaTrusted, RtmpsTargetGoesOnAirWhenTheIngestsCertificateIsTrusted) {
  Camera camera;
  ASSERT_TRUE(camera.Ok()) << camera.Log();
  RtmpIngest ingest;
  ASSERT_TRUE(ingest.Ok()) << ingest.Log();
  RtmpsFront front(ingest.Port());
  ASSERT_TRUE(front.Ok()) << front.Log();
  // The agent in a mount namespace of its own whose system certificate store is the test CA,
  // as on a box whose administrator trusts the ingest's authority.
  AgentHarness agent;
  agent.Start({{"TARVIX_FFMPEG_DIR", ""}, {"TEST_CA", front.Ca()}},
              {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
               "mount --bind \"$TEST_CA\" /etc/ssl/certs/ca-certificates.crt && exec \"$0\" \"$@\""});
  ASSERT_TRUE(agent.WaitReady()) << agent.Proc().Err();
  agent.Setup();
  std::string id = Create(agent, R"({"name":"Dock","source":")" + camera.Url("/h264") + R"(","target":")" +
                                     front.Url("dock") + R"("})");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Eventually([&] { return TextOf(StatusOf(agent, id), "state") == "running"; }, 60s))
      << boost::json::serialize(StatusOf(agent, id)) << "\n"
      << agent.Proc().Err() << "\n"
      << front.Log();
  EXPECT_EQ(TextOf(StatusOf(agent, id), "video"), "copy");
  // What went in over TLS comes out of the plain ingest.
  EXPECT_EQ(ingest.Codec("dock", "video"), "h264") << ingest.Log() << front.Log();
  EXPECT_EQ(agent.Stop(), 0) << agent.Proc().Err();
}

TEST_F(AgentMedia, H265IsReencodedWhenAllowedAndRefusedWithRetriesOtherwise) {
  std::string source = camera_.Url("/h265pcma");
  std::string allowed = Create(agent_, R"({"name":"Re-encoded","source":")" + source + R"(","target":")" +
                                           ingest_.Url("hevc-yes") + R"(","transcode_hevc":true})");
  std::string refused = Create(agent_, R"({"name":"As sent","source":")" + source + R"(","target":")" +
                                           ingest_.Url("hevc-no") + R"("})");
  ASSERT_FALSE(allowed.empty());
  ASSERT_FALSE(refused.empty());

  ASSERT_TRUE(Eventually([&] { return TextOf(StatusOf(agent_, allowed), "state") == "running"; }, 60s))
      << boost::json::serialize(StatusOf(agent_, allowed)) << "\n"
      << agent_.Proc().Err();
  auto st = StatusOf(agent_, allowed);
  EXPECT_EQ(TextOf(st, "video"), "h264");
  EXPECT_EQ(TextOf(st, "audio"), "aac");  // G.711 from the camera, AAC to the ingest
  // A loaded machine may re-encode slower than real time for a while: give the reader a few tries.
  std::string video, audio;
  EXPECT_TRUE(Eventually([&] { return (video = ingest_.Codec("hevc-yes", "video")) == "h264"; }, 45s))
      << video << "\n"
      << ingest_.Log();
  EXPECT_TRUE(Eventually([&] { return (audio = ingest_.Codec("hevc-yes", "audio")) == "aac"; }, 45s))
      << audio << "\n"
      << ingest_.Log();

  // Without re-encoding the rule fails on every attempt and keeps trying.
  ASSERT_TRUE(
      Eventually([&] { return TextOf(StatusOf(agent_, refused), "last_error_code") == "stream.hevc"; }, 30s))
      << boost::json::serialize(StatusOf(agent_, refused));
  std::int64_t seen = RestartsOf(StatusOf(agent_, refused));
  EXPECT_GE(seen, 1);
  ASSERT_TRUE(Eventually([&] { return RestartsOf(StatusOf(agent_, refused)) > seen; }, 30s))
      << boost::json::serialize(StatusOf(agent_, refused));
  st = StatusOf(agent_, refused);
  EXPECT_EQ(TextOf(st, "last_error_code"), "stream.hevc");
  EXPECT_NE(TextOf(st, "state"), "running");
  EXPECT_EQ(TextOf(st, "started_at"), "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tarvix::testing
