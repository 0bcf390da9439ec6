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

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return pred();
}

boost::json::object status_of(const AgentHarness& agent, const std::string& id) {
  auto rules = agent.http("GET", "/api/rules").json();
  if (!rules.is_array()) return {};
  for (const auto& r : rules.as_array()) {
    if (r.at("id") == id.c_str()) return r.at("status").as_object();
  }
  return {};
}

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

TEST_F(AgentMedia, RtmpsTargetGoesOnAirThroughTheTlsFront) {
  RtmpsFront front(ingest_.port());
  ASSERT_TRUE(front.ok()) << front.log();
  // The rule as any administrator would write it: no TLS options anywhere. Debian's ffmpeg
  // does not check the ingest's certificate by default, so the test CA needs no trust set-up.
  std::string id = create(agent_, R"({"name":"Dock","source":")" + camera_.url("/h264") + R"(","target":")" +
                                      front.url("dock") + R"("})");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return text_of(status_of(agent_, id), "state") == "running"; }, 60s))
      << boost::json::serialize(status_of(agent_, id)) << "\n"
      << agent_.proc().err() << "\n"
      << front.log();
  EXPECT_EQ(text_of(status_of(agent_, id), "video"), "copy");
  // What went in over TLS comes out of the plain ingest.
  EXPECT_EQ(ingest_.codec("dock", "video"), "h264") << ingest_.log() << front.log();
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
  EXPECT_EQ(ingest_.codec("hevc-yes", "video"), "h264") << ingest_.log();
  EXPECT_EQ(ingest_.codec("hevc-yes", "audio"), "aac") << ingest_.log();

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
