// The relay's start, as the ingest sees it, with real components: the GStreamer camera, Debian's
// ffmpeg and nginx-rtmp. A player that joins the stream key before the relay publishes gets
// every message from the first; a second reader decodes the stream for 5 s. The first picture
// must be a key frame, timestamps must never go back, the decoder must not complain, and a
// transcoded stream must keep the camera's frame rate.
#include <filesystem>
#include <iostream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cancel.hpp"
#include "relay_rule.hpp"
#include "supervisor/supervisor.hpp"
#include "support/camera.hpp"
#include "support/poll.hpp"
#include "support/rtmp_ingest.hpp"
#include "support/rtmp_reader.hpp"
#include "support/spawned.hpp"
#include "support/support.hpp"

namespace tarvix::supervisor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testing::Eventually;
using testing::RtmpMessage;

config::Rule Rule(std::string id, std::string source, std::string target) {
  return RelayRule(std::move(id), "fast start", std::move(source), std::move(target));
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string Describe(const std::vector<RtmpMessage>& media, std::size_t n = 40) {
  std::string s;
  for (std::size_t i = 0; i < media.size() && i < n; ++i) {
    const auto& m = media[i];
    s += (m.type == RtmpMessage::kVideo ? "video" : "audio") + std::string(" ts=") +
         std::to_string(m.timestamp) + " frame=" + std::to_string(m.frame_type) +
         " codec=" + std::to_string(m.codec) + " packet=" + std::to_string(m.packet_type) + "\n";
  }
  return s;
}

// A second reader of the ingest: decodes `seconds` of the stream and reports every error.
struct Decoder {
  Decoder(const testing::RtmpIngest& ingest, const std::string& key, int seconds)
      : proc({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-rw_timeout", "30000000", "-i",
              ingest.Url(key), "-t", std::to_string(seconds), "-f", "null", "-"}) {}
  testing::Spawned proc;
};

// What the player saw from the relay's first message on: the decoder configuration first, then
// a key frame, then pictures whose timestamps only go forward; audio never goes back either.
void ExpectCleanStart(const testing::RtmpReader& reader, std::size_t want_pictures) {
  ASSERT_TRUE(reader.FromTheStart()) << "the player was there before the relay published";
  const auto media = reader.Media();
  SCOPED_TRACE(Describe(media));
  std::vector<const RtmpMessage*> video, audio;
  for (const auto& m : media) (m.type == RtmpMessage::kVideo ? video : audio).push_back(&m);
  ASSERT_GE(video.size(), want_pictures);
  EXPECT_EQ(video[0]->packet_type, 0) << "the H.264 configuration comes first";
  const RtmpMessage* first = nullptr;
  for (const auto* m : video) {
    if (m->Picture()) {
      first = m;
      break;
    }
  }
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->Key()) << "the first picture is a key frame";
  std::size_t pictures = 0;
  for (std::size_t i = 1; i < video.size(); ++i) {
    if (video[i]->Picture()) ++pictures;
    if (video[i - 1]->Picture() && video[i]->Picture()) {
      EXPECT_GT(video[i]->timestamp, video[i - 1]->timestamp) << "picture " << i;
    }
  }
  EXPECT_GE(pictures, want_pictures);
  for (std::size_t i = 1; i < audio.size(); ++i) {
    EXPECT_GE(audio[i]->timestamp, audio[i - 1]->timestamp) << "audio " << i;
  }
}

// Copy from a camera with a 2 s GOP that another client already watches: the relay joins the
// running stream mid-GOP, with no key frame made for it.
TEST(FastStartE2E, CopyJoinsMidGop) {
  testing::MediaRig rig;
  ASSERT_EQ(rig.Fault(), "");
  auto& [ingest, camera] = rig;
  testing::Spawned watcher({"/usr/bin/ffmpeg", "-nostdin", "-v", "quiet", "-rtsp_transport", "tcp", "-i",
                            camera.Url("/h264gop2"), "-c", "copy", "-f", "null", "-"});
  std::this_thread::sleep_for(3s);  // the camera's stream is well under way

  testing::RtmpReader reader(ingest.Port(), "live", "midgop");
  ASSERT_TRUE(reader.Ready()) << reader.Failure();
  Decoder decoder(ingest, "midgop", 5);
  Manager m(DebianOptions());
  const auto r = Rule("r-0fa501", camera.Url("/h264gop2"), ingest.Url("midgop"));
  const auto t0 = Clock::now();
  m.Apply({r});
  auto first = reader.FirstPicture(60s);
  ASSERT_TRUE(first.has_value()) << reader.Failure() << "\n" << ::testing::PrintToString(*m.Log(r.id));
  ASSERT_TRUE(reader.Pictures(5 * 15, 30s));
  ExpectCleanStart(reader, 5 * 15);
  // Frames before the first key frame were left out: the stream's clock had run on meanwhile.
  std::cout << "enabled -> first picture " << Ms(first->arrived - t0) << " ms; its timestamp "
            << first->timestamp << " ms\n";
  ASSERT_TRUE(decoder.proc.Wait(30s).has_value());
  EXPECT_EQ(decoder.proc.Wait(0s), 0);
  EXPECT_EQ(decoder.proc.Err(), "") << "the ingest's stream decodes without an error";
  EXPECT_EQ(m.Statuses()[r.id].video, ffmpeg::VideoPlan::kCopy);
}

// A camera whose session description carries no parameter sets, joined mid-GOP: the copy's
// short analysis cannot learn the picture size from the description, so it waits for the first
// key frame and its parameter sets. Slower, but the first attempt goes on air, cleanly.
TEST(FastStartE2E, CopyOfACameraWithoutParameterSetsInItsDescription) {
  testing::MediaRig rig;
  ASSERT_EQ(rig.Fault(), "");
  auto& [ingest, camera] = rig;
  testing::Spawned watcher({"/usr/bin/ffmpeg", "-nostdin", "-v", "quiet", "-rtsp_transport", "tcp", "-i",
                            camera.Url("/h264bare"), "-c", "copy", "-f", "null", "-"});
  std::this_thread::sleep_for(3s);

  testing::RtmpReader reader(ingest.Port(), "live", "bare");
  ASSERT_TRUE(reader.Ready()) << reader.Failure();
  Decoder decoder(ingest, "bare", 5);
  Manager m(DebianOptions());
  const auto r = Rule("r-0fa504", camera.Url("/h264bare"), ingest.Url("bare"));
  const auto t0 = Clock::now();
  m.Apply({r});
  auto first = reader.FirstPicture(60s);
  ASSERT_TRUE(first.has_value()) << reader.Failure() << "\n" << ::testing::PrintToString(*m.Log(r.id));
  ASSERT_TRUE(reader.Pictures(5 * 15, 30s));
  ExpectCleanStart(reader, 5 * 15);
  std::cout << "enabled -> first picture " << Ms(first->arrived - t0) << " ms\n";
  ASSERT_TRUE(decoder.proc.Wait(30s).has_value());
  EXPECT_EQ(decoder.proc.Wait(0s), 0);
  EXPECT_EQ(decoder.proc.Err(), "") << "the ingest's stream decodes without an error";
  const Status st = m.Statuses()[r.id];
  EXPECT_EQ(st.video, ffmpeg::VideoPlan::kCopy);
  EXPECT_EQ(st.restarts, 0) << ::testing::PrintToString(*m.Log(r.id));
}

// The frame rate ffprobe reports for the stream's video at the ingest ("15/1,15/1": the real
// and the average rate).
std::string FrameRate(const testing::RtmpIngest& ingest, const std::string& key) {
  auto r = testing::RunProgram(
      {"/usr/bin/ffprobe", "-v", "error", "-rw_timeout", "5000000", "-select_streams", "v:0", "-show_entries",
       "stream=r_frame_rate,avg_frame_rate", "-of", "csv=p=0", ingest.Url(key)},
      {}, 20s);
  return r.out.substr(0, r.out.find('\n'));
}

// H.265 and G.711 from the camera: libx264 and AAC at the ingest, at the camera's 15 frames a
// second (the relay no longer measures the rate itself; the encoder must still learn it).
TEST(FastStartE2E, TranscodesAtTheCamerasFrameRate) {
  testing::MediaRig rig;
  ASSERT_EQ(rig.Fault(), "");
  auto& [ingest, camera] = rig;

  testing::RtmpReader reader(ingest.Port(), "live", "transcoded");
  ASSERT_TRUE(reader.Ready()) << reader.Failure();
  Decoder decoder(ingest, "transcoded", 5);
  Manager m(DebianOptions());
  auto r = Rule("r-0fa502", camera.Url("/h265pcma"), ingest.Url("transcoded"));
  r.transcode_hevc = true;
  const auto t0 = Clock::now();
  m.Apply({r});
  auto first = reader.FirstPicture(60s);
  ASSERT_TRUE(first.has_value()) << reader.Failure() << "\n" << ::testing::PrintToString(*m.Log(r.id));
  EXPECT_EQ(FrameRate(ingest, "transcoded"), "15/1,15/1");
  ASSERT_TRUE(reader.Pictures(5 * 15, 30s));
  ExpectCleanStart(reader, 5 * 15);
  const auto media = reader.Media();
  std::size_t aac = 0;
  for (const auto& msg : media) {
    if (msg.type != RtmpMessage::kAudio) continue;
    EXPECT_EQ(msg.codec, 10) << "AAC";
    if (aac++ == 0) {
      EXPECT_EQ(msg.packet_type, 0) << "the AAC configuration comes first";
    }
  }
  EXPECT_GT(aac, 5u);
  std::cout << "enabled -> first picture " << Ms(first->arrived - t0) << " ms\n";
  ASSERT_TRUE(decoder.proc.Wait(30s).has_value());
  EXPECT_EQ(decoder.proc.Wait(0s), 0);
  EXPECT_EQ(decoder.proc.Err(), "") << "the ingest's stream decodes without an error";
  const Status st = m.Statuses()[r.id];
  EXPECT_EQ(st.video, ffmpeg::VideoPlan::kH264);
  EXPECT_EQ(st.audio, ffmpeg::AudioPlan::kAac);
  EXPECT_EQ(st.restarts, 0) << ::testing::PrintToString(*m.Log(r.id));
}

// An on-demand relay whose source was probed while it waited: "start" from the control channel,
// then the first picture, as clean as ever; with its ffmpeg started when "start" comes, and held
// ready by the hold library while the rule waited.
TEST(FastStartE2E, OnDemandStartToFirstPicture) {
  testing::MediaRig rig;
  ASSERT_EQ(rig.Fault(), "");
  auto& [ingest, camera] = rig;

  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "started at \"start\"");
    const std::string key = held ? "ondemand-held" : "ondemand";
    std::mutex mu;
    std::function<void(bool)> want;
    Manager::Options options = DebianOptions();
    if (held) options.hold_library = TARVIX_HOLD_LIBRARY;
    options.seams.watch = [&](std::stop_token token, const std::string&, std::function<void(bool)> on_want,
                              std::function<void(const base::Error&)>) {
      {
        std::lock_guard lock(mu);
        want = std::move(on_want);
      }
      base::WaitFor(token, std::chrono::hours(1));
    };
    Manager m(options);
    auto r = Rule(held ? "r-0fa504" : "r-0fa503", camera.Url("/h264aac"), ingest.Url(key));
    r.on_demand = true;
    m.Apply({r});
    ASSERT_TRUE(Eventually([&] { return m.Statuses()[r.id].state == State::kWaiting; }, 60s))
        << m.Statuses()[r.id].Json();

    testing::RtmpReader reader(ingest.Port(), "live", key);
    ASSERT_TRUE(reader.Ready()) << reader.Failure();
    Decoder decoder(ingest, key, 5);
    // Long enough for a held ffmpeg to have loaded its libraries; it must not publish meanwhile.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(reader.FirstPicture(0ms).has_value()) << "nothing on air before \"start\"";
    const auto t0 = Clock::now();
    {
      std::lock_guard lock(mu);
      ASSERT_TRUE(want);
      want(true);
    }
    std::optional<Clock::time_point> running;
    std::optional<RtmpMessage> first;
    ASSERT_TRUE(Eventually(
        [&] {
          if (!running && m.Statuses()[r.id].state == State::kRunning) running = Clock::now();
          if (!first) first = reader.FirstPicture(0ms);
          return running && first;
        },
        60s))
        << reader.Failure() << "\n"
        << ::testing::PrintToString(*m.Log(r.id));
    EXPECT_LT(first->arrived - t0, 20s) << "generous: the machine may be busy";
    std::cout << (held ? "held: " : "") << "\"start\" -> first picture " << Ms(first->arrived - t0)
              << " ms, -> \"running\" " << Ms(*running - t0) << " ms\n";
    ASSERT_TRUE(reader.Pictures(5 * 15, 30s));
    ExpectCleanStart(reader, 5 * 15);
    ASSERT_TRUE(decoder.proc.Wait(30s).has_value());
    EXPECT_EQ(decoder.proc.Wait(0s), 0);
    EXPECT_EQ(decoder.proc.Err(), "") << "the ingest's stream decodes without an error";
    EXPECT_EQ(m.Statuses()[r.id].audio, ffmpeg::AudioPlan::kCopy);
  }
}

}  // namespace
}  // namespace tarvix::supervisor
