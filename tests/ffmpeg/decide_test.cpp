#include <gtest/gtest.h>

#include "faults/faults.hpp"
#include "ffmpeg/ffmpeg.hpp"

namespace tarvix::ffmpeg {
namespace {

using Strings = std::vector<std::string>;

TEST(ResolveVideoTest, Table) {
  struct Case {
    std::string codec;
    bool transcode;
    std::string handling;  // empty when an error is expected
    std::string code, detail;
  };
  const Case cases[] = {
      {"h264", false, "copy", "", ""},
      {"h264", true, "copy", "", ""},
      {"hevc", true, "h264", "", ""},
      {"h265", true, "h264", "", ""},
      {"hevc", false, "", "stream.hevc", ""},
      {"h265", false, "", "stream.hevc", ""},
      {"", false, "", "stream.no_video", ""},
      {"", true, "", "stream.no_video", ""},
      {"mjpeg", true, "", "stream.codec_unsupported", "mjpeg"},
      {"H264", false, "", "stream.codec_unsupported", "H264"},
      {"HEVC", true, "", "stream.codec_unsupported", "HEVC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + (c.transcode ? " transcode" : " no transcode"));
    auto r = ResolveVideo(c.codec, c.transcode);
    if (c.handling.empty()) {
      ASSERT_FALSE(r.has_value()) << PlanName(*r);
      const auto* coded = faults::Of(r.error());
      ASSERT_NE(coded, nullptr);
      EXPECT_EQ(coded->Code(), c.code);
      EXPECT_EQ(coded->Detail(), c.detail);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(PlanName(*r), c.handling);
    }
  }
  auto hevc = ResolveVideo("hevc", false);
  ASSERT_FALSE(hevc.has_value());
  EXPECT_EQ(
      hevc.error().Text(),
      "the camera sends H.265, which RTMP does not accept — switch the camera stream to H.264 or enable "
      "transcoding in the rule");
}

TEST(ResolveAudioTest, Table) {
  struct Case {
    std::string mode, codec, handling;
  };
  const Case cases[] = {
      {"aac", "aac", "aac"},   {"aac", "pcm_alaw", "aac"},   {"aac", "", "none"},
      {"copy", "aac", "copy"}, {"copy", "pcm_alaw", "copy"}, {"copy", "", "none"},
      {"none", "aac", "none"}, {"none", "", "none"},         {"auto", "", "none"},
      {"auto", "aac", "copy"}, {"auto", "pcm_alaw", "aac"},  {"auto", "AAC", "aac"},
      {"", "aac", "copy"},     {"", "opus", "aac"},          {"AAC", "pcm_mulaw", "aac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlanName(ResolveAudio(c.mode, c.codec)), c.handling) << c.mode << " / " << c.codec;
    // The silent track takes the place of "none" only; a camera's own audio is never replaced.
    const std::string silent = c.handling == "none" ? "silent" : c.handling;
    EXPECT_EQ(PlanName(ResolveAudio(c.mode, c.codec, true)), silent) << c.mode << " / " << c.codec;
  }
}

Strings Concat(std::initializer_list<Strings> parts) {
  Strings all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(ArgsTest, SixCombinationsAsWholeLists) {
  config::Rule rule;
  rule.source = "rtsp://cam:p@ss w0rd@10.0.0.5:554/Streaming/Channels/101?x=1&y=2";
  rule.target = "rtmp://live.example.com/app/key with space";
  rule.transport = "udp";
  rule.audio = "aac";  // Args follows the handling it is given, not the rule's mode
  const Strings input = {
      "-hide_banner",     "-nostdin", "-loglevel",       "warning", "-progress",     "pipe:1",
      "-stats_period",    "1",        "-rtsp_transport", "udp",     "-timeout",      "10000000",
      "-analyzeduration", "1000000",  "-probesize",      "500000",  "-fpsprobesize", "0"};
  // A copy's analysis ends without waiting for decoding timestamps.
  const Strings quick = {"-max_ts_probe", "1"};
  const Strings open = {"-i", rule.source, "-map", "0:v:0"};
  const Strings copy = {"-c:v", "copy"};
  const Strings x264 = {"-c:v", "libx264",  "-preset", "veryfast", "-tune", "zerolatency", "-profile:v",
                        "main", "-pix_fmt", "yuv420p", "-crf",     "23",    "-g",          "50"};
  const Strings aac = {"-map", "0:a:0", "-c:a", "aac", "-ar", "44100", "-ac", "1", "-b:a", "64k"};
  const Strings acopy = {"-map", "0:a:0", "-c:a", "copy"};
  const Strings none = {"-an"};
  const Strings output = {"-max_interleave_delta", "100000",   "-tcp_nodelay", "1", "-f", "flv", "-flvflags",
                          "no_duration_filesize",  rule.target};
  struct Case {
    VideoPlan video;
    AudioPlan audio;
    Strings analysis;
    Strings middle;
    std::size_t total;
  };
  const Case cases[] = {
      {VideoPlan::kCopy, AudioPlan::kNone, quick, Concat({copy, none}), 36},
      {VideoPlan::kCopy, AudioPlan::kCopy, quick, Concat({copy, acopy}), 39},
      {VideoPlan::kCopy, AudioPlan::kAac, quick, Concat({copy, aac}), 45},
      {VideoPlan::kH264, AudioPlan::kNone, {}, Concat({x264, none}), 46},
      {VideoPlan::kH264, AudioPlan::kCopy, {}, Concat({x264, acopy}), 49},
      {VideoPlan::kH264, AudioPlan::kAac, {}, Concat({x264, aac}), 55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(PlanName(c.video)) + "/" + std::string(PlanName(c.audio)));
    Strings got = Args(rule, c.video, c.audio);
    EXPECT_EQ(got, Concat({input, c.analysis, open, c.middle, output}));
    EXPECT_EQ(got.size(), c.total);
  }
}

// The silent track: a second input of generated silence, encoded to AAC stereo 44.1 kHz, and the
// output ends with the camera's video. Both video plans, as whole lists.
TEST(ArgsTest, SilentTrackAsWholeLists) {
  config::Rule rule;
  rule.source = "rtsp://cam/1";
  rule.target = "rtmp://live.example.com/app/key";
  rule.transport = "tcp";
  const Strings head = {
      "-hide_banner",     "-nostdin", "-loglevel",       "warning", "-progress",     "pipe:1",
      "-stats_period",    "1",        "-rtsp_transport", "tcp",     "-timeout",      "10000000",
      "-analyzeduration", "1000000",  "-probesize",      "500000",  "-fpsprobesize", "0"};
  // A copy ends the stream analysis as soon as the parameters are known; a transcode does not.
  const Strings fast = {"-max_ts_probe", "1"};
  const Strings input = {"-i",    "rtsp://cam/1", "-f",
                         "lavfi", "-i",           "anullsrc=channel_layout=stereo:sample_rate=44100",
                         "-map",  "0:v:0"};
  const Strings silent = {"-map", "1:a:0", "-c:a", "aac", "-ar",      "44100",
                          "-ac",  "2",     "-b:a", "64k", "-shortest"};
  const Strings output = {"-max_interleave_delta", "100000",   "-tcp_nodelay", "1", "-f", "flv", "-flvflags",
                          "no_duration_filesize",  rule.target};
  const Strings copy = {"-c:v", "copy"};
  const Strings x264 = {"-c:v", "libx264",  "-preset", "veryfast", "-tune", "zerolatency", "-profile:v",
                        "main", "-pix_fmt", "yuv420p", "-crf",     "23",    "-g",          "50"};
  EXPECT_EQ(Args(rule, VideoPlan::kCopy, AudioPlan::kSilent),
            Concat({head, fast, input, copy, silent, output}));
  EXPECT_EQ(Args(rule, VideoPlan::kH264, AudioPlan::kSilent), Concat({head, input, x264, silent, output}));
}

TEST(ArgsTest, RtmpsTargetsMustProveTheirCertificate) {
  config::Rule rule;
  rule.source = "rtsp://cam/1";
  rule.transport = "tcp";
  for (const char* target : {"rtmps://live.example.com/app/key", "RTMPS://live.example.com:443/app/key"}) {
    rule.target = target;
    Strings got = Args(rule, VideoPlan::kCopy, AudioPlan::kNone);
    ASSERT_EQ(got.size(), 36u) << target;
    // No "-tcp_nodelay": ffmpeg does not pass it on to a TLS connection.
    const Strings tail = {"-max_interleave_delta", "100000", "-tls_verify", "1", "-f", "flv", "-flvflags",
                          "no_duration_filesize",  target};
    EXPECT_EQ(Strings(got.end() - 9, got.end()), tail) << target;
  }
  rule.target = "rtmp://live.example.com/app/rtmps://";
  const Strings plain = Args(rule, VideoPlan::kCopy, AudioPlan::kNone);
  ASSERT_EQ(plain.size(), 36u);
  EXPECT_EQ(Strings(plain.end() - 7, plain.end() - 5), (Strings{"-tcp_nodelay", "1"}));
}

// Lines as Debian's ffmpeg 5.1 writes them to standard error when a relay fails, with the
// source rtsp://cam:s3cret@127.0.0.1:8554/h264 and the target rtmp://127.0.0.1:19350/live/key.
TEST(IsInputErrorTest, RealLines) {
  const std::string source = "rtsp://cam:s3cret@127.0.0.1:8554/h264";
  struct Case {
    std::string line;
    bool input;
  };
  const Case cases[] = {
      // The camera refuses, rejects the login, has no such stream, stops answering.
      {"rtsp://cam:s3cret@127.0.0.1:8554/h264: Connection refused", true},
      {"rtsp://cam:s3cret@127.0.0.1:8554/h264: Server returned 401 Unauthorized (authorization failed)",
       true},
      {"rtsp://cam:s3cret@127.0.0.1:8554/h264: Connection timed out", true},
      {"rtsp://cam:s3cret@127.0.0.1:8554/h264: Invalid data found when processing input", true},
      {"[rtsp @ 0x557515a02340] method DESCRIBE failed: 404 Not Found", true},
      // The camera no longer sends what the probe found.
      {"[flv @ 0x564ac436e7c0] Video codec hevc not compatible with flv", true},
      {"[flv @ 0x564ac436e7c0] Audio codec opus not compatible with flv", true},
      {"Stream map '0:a:0' matches no streams.", true},
      {"Stream map '0:v:0' matches no streams.", true},
      // The ingest refuses or goes away; ffmpeg's own summaries; warnings of a healthy start.
      {"[tcp @ 0x5635fe1ee5c0] Connection to tcp://127.0.0.1:19350?tcp_nodelay=1 failed: Connection refused",
       false},
      {"[rtmp @ 0x5635fe21cec0] Cannot open connection tcp://127.0.0.1:19350?tcp_nodelay=1", false},
      {"rtmp://127.0.0.1:19350/live/key: Connection refused", false},
      {"av_interleaved_write_frame(): Broken pipe", false},
      {"Error writing trailer of rtmp://127.0.0.1:19350/live/key: Broken pipe", false},
      {"Error closing file rtmp://127.0.0.1:19350/live/key: Broken pipe", false},
      {"Could not write header for output file #0 (incorrect codec parameters ?): Function not implemented",
       false},
      {"[flv @ 0x555ad93a6800] Timestamps are unset in a packet for stream 0. This is deprecated and will "
       "stop "
       "working in the future. Fix your code to set the timestamps properly",
       false},
      {"To ignore this, add a trailing '?' to the map.", false},
      // Another address that merely begins like the source's.
      {"rtsp://cam:s3cret@127.0.0.1:8554/h2645: Connection refused", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInputError(c.line, source), c.input) << c.line;
  EXPECT_FALSE(IsInputError(": Connection refused", "")) << "no source, no match on the empty prefix";
}

}  // namespace
}  // namespace tarvix::ffmpeg
