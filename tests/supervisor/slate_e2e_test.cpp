// The silent track and the slate with real components: the GStreamer camera killed and started
// again under a relay while an nginx-rtmp player records what the ingest forwards. The camera
// sends 15 pictures a second and the slate 12.5, so the recording tells them apart by the spacing
// of their timestamps (66-67 ms against 80 ms, exact: they are the streams' own).
#include <algorithm>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.hpp"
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
using testing::RtmpMessage;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// ffprobe's view of the published stream's audio: "aac,44100,2".
std::string AudioOf(const std::string& url) {
  auto got = base::RunCollect(
      {}, {"/usr/bin/ffprobe", "-v", "error", "-rw_timeout", "5000000", "-select_streams", "a:0",
           "-show_entries", "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", url});
  return got ? base::Trim(got->out) : "";
}

// A stretch of one publisher's messages: what sent it (by the spacing of its pictures' timestamps)
// and whether AAC came with it.
struct Segment {
  char kind = '?';  // 'c' the camera (15/s), 's' the slate (12.5/s)
  std::size_t pictures = 0, aac = 0;
  Clock::time_point first_picture;
};

std::vector<Segment> Segments(const std::vector<RtmpMessage>& media) {
  std::vector<std::vector<RtmpMessage>> runs;
  const RtmpMessage* last = nullptr;
  for (const RtmpMessage& m : media) {
    // A new publisher starts its timestamps again, after a pause.
    const bool fresh = !last || m.arrived - last->arrived > 700ms || (m.timestamp + 1000 < last->timestamp);
    if (fresh) runs.emplace_back();
    runs.back().push_back(m);
    last = &m;
  }
  std::vector<Segment> out;
  for (const auto& run : runs) {
    Segment s;
    std::vector<std::uint32_t> times;
    for (const RtmpMessage& m : run) {
      if (m.Picture()) {
        if (s.pictures++ == 0) s.first_picture = m.arrived;
        times.push_back(m.timestamp);
      }
      if (m.type == RtmpMessage::kAudio && m.codec == 10) ++s.aac;
    }
    if (times.size() < 10) continue;  // a publisher's last breath
    std::vector<std::uint32_t> gaps;
    for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    const std::uint32_t median = gaps[gaps.size() / 2];
    s.kind = median >= 60 && median <= 73 ? 'c' : median >= 75 && median <= 88 ? 's' : '?';
    // Merge a publisher split by a pause of its own.
    if (!out.empty() && out.back().kind == s.kind) {
      out.back().pictures += s.pictures;
      out.back().aac += s.aac;
      continue;
    }
    out.push_back(s);
  }
  return out;
}

std::string Kinds(const std::vector<Segment>& segments) {
  std::string k;
  for (const Segment& s : segments) k += s.kind;
  return k;
}

TEST(SlateE2E, SilentTrackOnACameraWithoutAudioEndsWithTheCamera) {
  testing::MediaRig rig;
  ASSERT_EQ(rig.Fault(), "");
  auto& [ingest, camera] = rig;
  Manager::Options options = DebianOptions();
  options.backoff = [](int) { return 1s; };
  Manager m(options);
  config::Rule r = RelayRule("r-511e47", "silent", camera.Url("/h264"), ingest.Url("silent"));
  r.silent_audio = true;
  auto status = [&] { return m.Statuses()[r.id]; };

  m.Apply({r});
  ASSERT_TRUE(Eventually([&] { return status().state == State::kRunning; }, 60s)) << status().Json();
  EXPECT_EQ(status().audio, ffmpeg::AudioPlan::kSilent);
  EXPECT_NE(status().Json().find("\"audio\":\"silent\""), std::string::npos);
  const std::string kinds = ingest.Probe("silent");
  EXPECT_TRUE(kinds == "video,audio" || kinds == "audio,video") << kinds;
  EXPECT_EQ(AudioOf(ingest.Url("silent")), "aac,44100,2");

  // The camera loses power: the silence must not keep the relay on air.
  camera.Kill();
  const auto gone = Clock::now();
  ASSERT_TRUE(Eventually([&] { return status().state != State::kRunning; }, 30s)) << status().Json();
  std::cout << "camera killed -> run ended " << Ms(Clock::now() - gone) << " ms\n";
  std::this_thread::sleep_for(3s);
  EXPECT_NE(status().state, State::kRunning) << status().Json();
  EXPECT_EQ(ingest.Probe("silent", 3s), "") << "nothing is published any more";
}

TEST(SlateE2E, CameraThenSlateThenCameraWithAacThroughout) {
  testing::MediaRig rig;
  ASSERT_EQ(rig.Fault(), "");
  auto& [ingest, camera] = rig;
  testing::TempDir cache;
  Manager::Options options = DebianOptions();
  // A back-off longer than the test: neither the slate nor the return may wait for it.
  options.backoff = [](int) { return 10min; };
  options.slate_cache = cache / "slates";
  Manager m(options);
  config::Rule r =
      RelayRule("r-5a7e00", "Ворота \"North\" 100%: a,b", camera.Url("/h264"), ingest.Url("slate"));
  r.slate = true;
  r.silent_audio = true;
  auto status = [&] { return m.Statuses()[r.id]; };
  auto log = [&] {
    std::string all;
    const auto lines = m.Log(r.id);
    for (const auto& line : lines.value()) all += line + "\n";
    return all;
  };
  testing::RtmpReader reader(ingest.Port(), "live", "slate");
  ASSERT_TRUE(reader.Ready()) << reader.Failure();

  m.Apply({r});
  ASSERT_TRUE(Eventually([&] { return status().state == State::kRunning; }, 60s)) << status().Json();
  ASSERT_TRUE(reader.Pictures(45, 30s));

  camera.Kill();
  std::optional<Clock::time_point> failed, on_air;
  ASSERT_TRUE(Eventually(
      [&] {
        const Status st = status();
        if (!failed && st.state == State::kError) failed = Clock::now();
        if (!on_air && st.slate) on_air = Clock::now();
        return failed && on_air;
      },
      60s))
      << status().Json() << "\n"
      << log();
  const Status down = status();
  EXPECT_EQ(down.state, State::kError) << "the camera's failure stays the state";
  EXPECT_FALSE(down.error_code.empty());
  EXPECT_NE(down.Json().find("\"slate\":true"), std::string::npos);
  EXPECT_FALSE(std::filesystem::is_empty(cache / "slates")) << "the clip is cached";
  std::this_thread::sleep_for(8s);  // long enough for a probe under the slate to fail
  EXPECT_TRUE(status().slate) << status().Json();

  ASSERT_TRUE(camera.Restart()) << camera.Log();
  const auto back = Clock::now();
  ASSERT_TRUE(Eventually([&] { return status().state == State::kRunning && !status().slate; }, 60s))
      << status().Json() << "\n"
      << log();
  const auto running = Clock::now();
  const std::size_t seen = reader.Media().size();
  ASSERT_TRUE(Eventually([&] { return reader.Media().size() > seen + 60; }, 30s));

  const std::vector<Segment> segments = Segments(reader.Media());
  ASSERT_EQ(Kinds(segments), "csc") << log();
  for (const Segment& s : segments) EXPECT_GT(s.aac, 10u) << s.kind << ": AAC throughout";
  EXPECT_LT(running - back, 30s) << "the relay starts at once when a probe finds the camera";
  std::cout << "camera reachable again -> relay running " << Ms(running - back)
            << " ms, -> first camera picture " << Ms(segments[2].first_picture - back) << " ms\n";

  // The history marks the slate's time, and only while it lasted.
  const auto view = m.History(r.id, Window::kHour);
  ASSERT_TRUE(view);
  EXPECT_TRUE(std::ranges::any_of(view->points, [](const HistoryPoint& p) { return p.slate; }));
  EXPECT_FALSE(view->points.front().slate);
}

// A slate that the ingest refuses is an ordinary failure: the state and the error say so.
TEST(SlateE2E, ASlateTheIngestRefusesFailsWithItsBackOff) {
  testing::MediaRig rig;
  ASSERT_EQ(rig.Fault(), "");
  auto& [ingest, camera] = rig;
  testing::TempDir cache;
  Manager::Options options = DebianOptions();
  options.backoff = [](int) { return 1s; };
  options.slate_cache = cache / "slates";
  Manager m(options);
  camera.Kill();
  ingest.Stop();
  config::Rule r = RelayRule("r-5a7e01", "Yard", camera.Url("/h264"), ingest.Url("refused"));
  r.slate = true;
  auto status = [&] { return m.Statuses()[r.id]; };
  m.Apply({r});
  ASSERT_TRUE(Eventually([&] { return status().restarts >= 4; }, 90s)) << status().Json();
  EXPECT_FALSE(status().slate);
  const std::string log = [&] {
    std::string all;
    const auto lines = m.Log(r.id);
    for (const auto& line : lines.value()) all += line + "\n";
    return all;
  }();
  EXPECT_NE(log.find("Connection refused"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarvix::supervisor
