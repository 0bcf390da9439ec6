// An ingest outage with real components: nginx-rtmp stopped for 10 s and started again under a
// relay of the GStreamer camera. Nothing was wrong with the camera, so the relay comes back
// without probing it again; a camera whose codec changed meanwhile is caught by ffmpeg's failure
// and probed again. ffprobe's runs are counted through a wrapper placed as the ffprobe binary.
#include <filesystem>
#include <fstream>
#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay_rule.hpp"
#include "supervisor/supervisor.hpp"
#include "support/camera.hpp"
#include "support/poll.hpp"
#include "support/rtmp_ingest.hpp"
#include "support/rtmp_reader.hpp"
#include "support/support.hpp"

namespace tarvix::supervisor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testing::Eventually;
using ::testing::HasSubstr;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Debian's ffprobe behind a script that notes every call.
struct CountedProbe {
  CountedProbe() {
    testing::WriteFile(dir / "ffprobe",
                       "#!/bin/sh\necho \"$*\" >> '" + (dir / "calls") + "'\nexec /usr/bin/ffprobe \"$@\"\n",
                       0755);
  }
  std::string Path() const { return dir / "ffprobe"; }
  std::size_t Calls() const {
    std::ifstream in(dir / "calls");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  testing::TempDir dir;
};

TEST(RecoveryE2E, IngestOutageReusesTheProbeAndACodecChangeIsCaught) {
  testing::MediaRig rig;
  ASSERT_EQ(rig.Fault(), "");
  auto& [ingest, camera] = rig;
  CountedProbe ffprobe;

  Manager::Options options = DebianOptions(ffprobe.Path());
  options.backoff = [](int) { return 1s; };
  // Wide enough that a slow machine cannot make the probe stale during the test; where the
  // window ends is the unit tests' business.
  options.probe_reuse = 10min;
  Manager m(options);
  config::Rule r = RelayRule("r-0fa510", "recovery", camera.Url("/switch"), ingest.Url("recovery"));
  r.transcode_hevc = true;
  auto status = [&] { return m.Statuses()[r.id]; };
  auto log = [&] {
    std::string all;
    const auto lines = m.Log(r.id);
    for (const auto& line : lines.value()) all += line + "\n";
    return all;
  };

  m.Apply({r});
  ASSERT_TRUE(Eventually([&] { return status().state == State::kRunning; }, 60s)) << status().Json() << "\n"
                                                                                  << log();
  EXPECT_EQ(status().video, ffmpeg::VideoPlan::kCopy);
  ASSERT_EQ(ffprobe.Calls(), 1u);

  // The ingest goes away for 10 s: every attempt fails on the target, none probes the camera.
  const auto restarts = status().restarts;
  ingest.Stop();
  std::this_thread::sleep_for(10s);
  EXPECT_GE(status().restarts, restarts + 2) << status().Json();
  EXPECT_EQ(status().error_code, "stream.exited");
  ASSERT_TRUE(ingest.Start()) << ingest.Log();
  const auto back = Clock::now();
  testing::RtmpReader reader(ingest.Port(), "live", "recovery");
  ASSERT_TRUE(reader.Ready()) << reader.Failure();
  std::optional<Clock::time_point> running;
  std::optional<testing::RtmpMessage> first;
  ASSERT_TRUE(Eventually(
      [&] {
        if (!running && status().state == State::kRunning) running = Clock::now();
        if (!first) first = reader.FirstPicture(0ms);
        return running && first;
      },
      60s))
      << status().Json() << "\n"
      << log();
  EXPECT_EQ(ffprobe.Calls(), 1u) << "back on air without a second probe";
  // The player joins as soon as the ingest is back; should the relay have been faster still, it
  // only saw the stream from where it joined.
  std::cout << "ingest back -> \"running\" " << Ms(*running - back) << " ms, -> first picture "
            << (reader.FromTheStart() ? std::to_string(Ms(first->arrived - back)) + " ms" : "(joined late)")
            << " (back-off 1 s)\n";

  // The same outage, and meanwhile the camera's owner switches it to H.265. The first run on the
  // ingest's return copies what it takes for H.264 and fails on it; that failure is the
  // source's, so the next attempt probes, finds H.265 and transcodes.
  ingest.Stop();
  ASSERT_TRUE(camera.SwitchCodec()) << camera.Log();
  const auto failed = status().restarts;
  ASSERT_TRUE(Eventually([&] { return status().restarts >= failed + 2; }, 30s)) << status().Json();
  EXPECT_EQ(ffprobe.Calls(), 1u) << "the target's failures alone";
  ASSERT_TRUE(ingest.Start()) << ingest.Log();
  ASSERT_TRUE(Eventually(
      [&] { return status().state == State::kRunning && status().video == ffmpeg::VideoPlan::kH264; }, 90s))
      << status().Json() << "\n"
      << log();
  EXPECT_EQ(ffprobe.Calls(), 2u);
  EXPECT_THAT(log(), HasSubstr("Video codec hevc not compatible with flv"));
  EXPECT_EQ(ingest.Codec("recovery", "video"), "h264");
}

}  // namespace
}  // namespace tarvix::supervisor
