// The built agent with Debian's ffmpeg, the GStreamer camera and an nginx RTMP ingest, driven
// through the HTTP API: an RTMPS target behind a TLS front (stunnel with a certificate made at
// test time), and an H.265 camera with and without re-encoding.
#include <thread>

#include "agent_harness.hpp"
#include "support/camera.hpp"
#include "support/rtmp_ingest.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

std::string text_of(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::int64_t restarts_of(const boost::json::object& o) {
  auto* v = o.if_contains("restarts");
  return v && v->is_int64() ? v->as_int64() : -1;
}

std::string create(const AgentHarness& agent, const std::string& body) {
  Reply r = agent.http("POST", "/api/rules", body);
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = r.json();
  return v.is_object() && v.as_object().if_contains("id") ? std::string(v.at("id").as_string()) : "";
}

// TLS termination in front of the ingest: stunnel in the foreground on a free port with a
// server certificate for 127.0.0.1 signed by a test CA made with the openssl CLI.
class RtmpsFront {
 public:
  explicit RtmpsFront(int ingest_port) : port_(free_port()) {
    RunResult pki = run({"/bin/sh", fixtures_dir() + "/make_test_pki.sh", dir_.path().string(), "rtmps"});
    if (pki.exit_code != 0) {
      failure_ = "make_test_pki.sh: " + pki.err;
      return;
    }
    write_file(dir_ / "stunnel.conf",
               "foreground = yes\npid =\noutput = /dev/stderr\ndebug = notice\n[rtmps]\n"
               "accept = 127.0.0.1:" +
                   std::to_string(port_) + "\nconnect = 127.0.0.1:" + std::to_string(ingest_port) +
                   "\ncert = " + (dir_ / "rtmps-server.pem") + "\nkey = " + (dir_ / "rtmps-server.key") +
                   "\n");
    proc_ = std::make_unique<Spawned>(std::vector<std::string>{"/usr/bin/stunnel4", dir_ / "stunnel.conf"});
    ok_ = eventually([&] { return accepts(port_); }, 10s);
  }
  bool ok() const { return ok_; }
  std::string log() const { return failure_ + (proc_ ? proc_->err() : ""); }
  std::string url(const std::string& key) const {
    return "rtmps://127.0.0.1:" + std::to_string(port_) + "/live/" + key;
  }
  // The test CA that signed the front's certificate.
  std::string ca() const { return dir_ / "rtmps-ca.pem"; }

 private:
  TempDir dir_;
  int port_;
  bool ok_ = false;
  std::string failure_;
  std::unique_ptr<Spawned> proc_;
};

class AgentMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(camera_.ok()) << camera_.log();
    ASSERT_TRUE(ingest_.ok()) << ingest_.log();
    agent_.start({{"TARVIX_FFMPEG_DIR", ""}});  // Debian's ffmpeg through PATH
    started_ = true;
    ASSERT_TRUE(agent_.wait_ready()) << agent_.proc().err();
    agent_.setup();
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(agent_.stop(), 0) << agent_.proc().err();
    }
  }

  Camera camera_;
  RtmpIngest ingest_;
  AgentHarness agent_;
  bool started_ = false;
};

TEST_F(AgentMedia, RtmpsTargetWithAnUntrustedCertificateNeverGetsTheStream) {
  RtmpsFront front(ingest_.port());
  ASSERT_TRUE(front.ok()) << front.log();
  // The agent trusts the system's certificates only; the test CA is not among them.
  std::string id = create(agent_, R"({"name":"Dock","source":")" + camera_.url("/h264") + R"(","target":")" +
                                      front.url("dock") + R"("})");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return restarts_of(status_of(agent_, id)) >= 1; }, 60s))
      << boost::json::serialize(status_of(agent_, id)) << "\n"
      << agent_.proc().err();
  EXPECT_EQ(text_of(status_of(agent_, id), "last_error_code"), "stream.exited");
  EXPECT_NE(agent_.http("GET", "/api/rules/" + id + "/log").body.find("certificate"), std::string::npos)
      << agent_.http("GET", "/api/rules/" + id + "/log").body;
  EXPECT_EQ(ingest_.codec("dock", "video", 2s), "") << "nothing may reach the ingest";
}

TEST(AgentMediaTrusted, RtmpsTargetGoesOnAirWhenTheIngestsCertificateIsTrusted) {
  Camera camera;
  ASSERT_TRUE(camera.ok()) << camera.log();
  RtmpIngest ingest;
  ASSERT_TRUE(ingest.ok()) << ingest.log();
  RtmpsFront front(ingest.port());
  ASSERT_TRUE(front.ok()) << front.log();
  // The agent in a mount namespace of its own whose system certificate store is the test CA,
  // as on a box whose administrator trusts the ingest's authority.
  AgentHarness agent;
  agent.start({{"TARVIX_FFMPEG_DIR", ""}, {"TEST_CA", front.ca()}},
              {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
               "mount --bind \"$TEST_CA\" /etc/ssl/certs/ca-certificates.crt && exec \"$0\" \"$@\""});
  ASSERT_TRUE(agent.wait_ready()) << agent.proc().err();
  agent.setup();
  std::string id = create(agent, R"({"name":"Dock","source":")" + camera.url("/h264") + R"(","target":")" +
                                     front.url("dock") + R"("})");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return text_of(status_of(agent, id), "state") == "running"; }, 60s))
      << boost::json::serialize(status_of(agent, id)) << "\n"
      << agent.proc().err() << "\n"
      << front.log();
  EXPECT_EQ(text_of(status_of(agent, id), "video"), "copy");
  // What went in over TLS comes out of the plain ingest.
  EXPECT_EQ(ingest.codec("dock", "video"), "h264") << ingest.log() << front.log();
  EXPECT_EQ(agent.stop(), 0) << agent.proc().err();
}

TEST_F(AgentMedia, H265IsReencodedWhenAllowedAndRefusedWithRetriesOtherwise) {
  std::string source = camera_.url("/h265pcma");
  std::string allowed = create(agent_, R"({"name":"Re-encoded","source":")" + source + R"(","target":")" +
                                           ingest_.url("hevc-yes") + R"(","transcode_hevc":true})");
  std::string refused = create(agent_, R"({"name":"As sent","source":")" + source + R"(","target":")" +
                                           ingest_.url("hevc-no") + R"("})");
  ASSERT_FALSE(allowed.empty());
  ASSERT_FALSE(refused.empty());

  ASSERT_TRUE(eventually([&] { return text_of(status_of(agent_, allowed), "state") == "running"; }, 60s))
      << boost::json::serialize(status_of(agent_, allowed)) << "\n"
      << agent_.proc().err();
  auto st = status_of(agent_, allowed);
  EXPECT_EQ(text_of(st, "video"), "h264");
  EXPECT_EQ(text_of(st, "audio"), "aac");  // G.711 from the camera, AAC to the ingest
  // A loaded machine may re-encode slower than real time for a while: give the reader a few tries.
  std::string video, audio;
  EXPECT_TRUE(eventually([&] { return (video = ingest_.codec("hevc-yes", "video")) == "h264"; }, 45s))
      << video << "\n" << ingest_.log();
  EXPECT_TRUE(eventually([&] { return (audio = ingest_.codec("hevc-yes", "audio")) == "aac"; }, 45s))
      << audio << "\n" << ingest_.log();

  // Without re-encoding the rule fails on every attempt and keeps trying.
  ASSERT_TRUE(eventually(
      [&] { return text_of(status_of(agent_, refused), "last_error_code") == "stream.hevc"; }, 30s))
      << boost::json::serialize(status_of(agent_, refused));
  std::int64_t seen = restarts_of(status_of(agent_, refused));
  EXPECT_GE(seen, 1);
  ASSERT_TRUE(eventually([&] { return restarts_of(status_of(agent_, refused)) > seen; }, 30s))
      << boost::json::serialize(status_of(agent_, refused));
  st = status_of(agent_, refused);
  EXPECT_EQ(text_of(st, "last_error_code"), "stream.hevc");
  EXPECT_NE(text_of(st, "state"), "running");
  EXPECT_EQ(text_of(st, "started_at"), "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tarvix::testing
