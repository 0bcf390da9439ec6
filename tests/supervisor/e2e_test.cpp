// End to end with real components: the RTSP camera simulator, Debian's ffmpeg and ffprobe, and
// an nginx RTMP ingest. A copy relay goes on air, the ingest receives video, the status shows
// bitrate and bytes, and the shutdown leaves no ffmpeg behind.
#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake.hpp"
#include "supervisor/supervisor.hpp"
#include "support/rtmp_ingest.hpp"
#include "support/spawned.hpp"

namespace tarvix::supervisor {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using ::testing::HasSubstr;

struct Camera {
  Camera() : port(testing::free_port()) {
    proc = std::make_unique<testing::Spawned>(
        std::vector<std::string>{"/usr/bin/python3", testing::fixtures_dir() + "/camsim.py", "--port",
                                 std::to_string(port), "--bind", "127.0.0.1"});
  }
  std::string url(const std::string& mount) const {
    return "rtsp://127.0.0.1:" + std::to_string(port) + mount;
  }
  int port;
  std::unique_ptr<testing::Spawned> proc;
};

TEST(SupervisorE2E, CopyRelayReachesIngest) {
  if (!testing::RtmpIngest::available() || !std::filesystem::exists("/usr/bin/ffmpeg") ||
      !std::filesystem::exists(testing::fixtures_dir() + "/camsim.py")) {
    GTEST_SKIP() << "needs nginx with the RTMP module, ffmpeg and the camera simulator";
  }
  testing::RtmpIngest ingest;
  ASSERT_TRUE(ingest.ok()) << ingest.log();
  Camera camera;

  std::mutex mu;
  std::vector<std::string> logged;
  Manager m(ffmpeg::Binaries{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"});
  m.SetLogger([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  });
  m.SetBackoff([](int) { return 500ms; });  // the camera may still be starting

  config::Rule r;
  r.ID = "r-0e2e01";
  r.Name = "e2e";
  r.Source = camera.url("/h264");
  r.Target = ingest.url("e2ekey");
  r.Enabled = true;
  r.Transport = "tcp";
  r.Audio = "auto";
  m.Apply({r});

  auto status = [&] { return m.Statuses()[r.ID]; };
  ASSERT_TRUE(eventually([&] { return status().State_ == kRunning; }, 60s))
      << status().json() << "\n"
      << ::testing::PrintToString(*m.Log(r.ID));
  ASSERT_TRUE(eventually([&] { return status().Bytes > 0 && !status().Bitrate.empty(); }, 20s))
      << status().json();
  EXPECT_EQ(status().Video, "copy");
  EXPECT_EQ(status().Audio, "none");
  EXPECT_THAT(ingest.probe("e2ekey"), HasSubstr("video"));

  m.Shutdown();
  EXPECT_TRUE(m.Statuses().empty());
  std::vector<pid_t> pids;
  {
    std::lock_guard lock(mu);
    std::regex started(R"(rule r-0e2e01: ffmpeg started \(pid (\d+)\))");
    for (const auto& line : logged) {
      std::smatch mt;
      if (std::regex_match(line, mt, started)) pids.push_back(std::stoi(mt[1]));
    }
  }
  ASSERT_FALSE(pids.empty());
  for (pid_t p : pids) EXPECT_FALSE(test::processExists(p)) << p;
}

}  // namespace
}  // namespace tarvix::supervisor
