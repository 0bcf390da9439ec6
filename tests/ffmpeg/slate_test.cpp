// The slate clip made by Debian's ffmpeg: what it holds, and that a rule's name reaches the
// picture as text only, whatever characters it has.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/collect.hpp"
#include "base/process.hpp"
#include "ffmpeg/slate.hpp"
#include "support/support.hpp"

namespace tarvix::ffmpeg {
namespace {

using Strings = std::vector<std::string>;

base::Collected Exec(Strings argv) {
  auto got = base::RunCollect({}, argv);
  EXPECT_TRUE(got.has_value());
  return got ? *got : base::Collected{};
}

// Builds the clip for `name` in `dir` as the supervisor does; the clip's path, empty on a failure.
std::string Build(const std::string& dir, const std::string& name, SlateSize size) {
  std::filesystem::create_directories(dir);
  const std::string stem = SlateStem(name, size);
  SlateText text{dir + "/" + stem + ".txt", dir + "/offline.txt", name};
  EXPECT_FALSE(WriteSlateText(text.name_file, name));
  EXPECT_FALSE(WriteSlateText(text.offline_file, kSlateOffline));
  const std::string out = dir + "/" + stem + ".mp4";
  Strings argv = {"/usr/bin/ffmpeg"};
  for (auto& a : SlateBuildArgs(text, size, out)) argv.push_back(a);
  base::Collected got = Exec(argv);
  EXPECT_TRUE(got.status.Success()) << name << ": " << got.err;
  return got.status.Success() ? out : "";
}

TEST(SlateTest, SizesAndCacheNames) {
  EXPECT_EQ(SlateSizeFor(320, 240), (SlateSize{320, 240}));
  EXPECT_EQ(SlateSizeFor(1920, 1080), (SlateSize{1920, 1080}));
  for (auto [w, h] : {std::pair{0, 0}, {321, 240}, {320, 0}, {8, 8}, {10000, 720}, {-2, 720}}) {
    EXPECT_EQ(SlateSizeFor(w, h), kSlateDefaultSize) << w << "x" << h;
  }
  // The name and the size make the cache name; nothing else.
  std::set<std::string> stems = {SlateStem("Gate", {1280, 720}), SlateStem("Gate ", {1280, 720}),
                                 SlateStem("Gate", {1280, 722}), SlateStem("Gatf", {1280, 720}),
                                 SlateStem("", {1280, 720})};
  EXPECT_EQ(stems.size(), 5u);
  EXPECT_EQ(SlateStem("Gate", {1280, 720}), SlateStem("Gate", {1280, 720}));
  EXPECT_EQ(SlateStem("Gate", {1280, 720}).size(), 22u);
}

TEST(SlateTest, ArgumentsThatLoopTheClip) {
  EXPECT_EQ(SlateLoopArgs("/var/cache/tarvix/slate-0123456789abcdef.mp4", "rtmp://in/live/key"),
            (Strings{"-hide_banner",
                     "-nostdin",
                     "-loglevel",
                     "warning",
                     "-progress",
                     "pipe:1",
                     "-stats_period",
                     "1",
                     "-re",
                     "-stream_loop",
                     "-1",
                     "-i",
                     "/var/cache/tarvix/slate-0123456789abcdef.mp4",
                     "-map",
                     "0:v:0",
                     "-map",
                     "0:a:0",
                     "-c",
                     "copy",
                     "-max_interleave_delta",
                     "100000",
                     "-tcp_nodelay",
                     "1",
                     "-f",
                     "flv",
                     "-flvflags",
                     "no_duration_filesize",
                     "rtmp://in/live/key"}));
  const Strings tls = SlateLoopArgs("/c.mp4", "rtmps://in/live/key");
  EXPECT_EQ(Strings(tls.end() - 7, tls.end() - 5), (Strings{"-tls_verify", "1"}));
}

TEST(SlateTest, FilterPathsKeepEveryCharacter) {
  EXPECT_EQ(FilterPath("/var/cache/tarvix/a.txt"), "/var/cache/tarvix/a.txt");
  // An option's value escapes \ ' : once; the graph then escapes \ ' [ ] , ; again.
  EXPECT_EQ(FilterPath("a:b"), "a\\\\:b");
  EXPECT_EQ(FilterPath("a'b"), "a\\\\\\'b");
  EXPECT_EQ(FilterPath("a,b;c[d]"), "a\\,b\\;c\\[d\\]");
}

// The clip: H.264 at the asked size with a key frame every 2 s, AAC stereo 44.1 kHz, 10.24 s.
TEST(SlateTest, ClipIsH264AndAacWithKeyFramesEveryTwoSeconds) {
  testing::TempDir dir;
  const std::string clip = Build(dir.Path().string(), "Gate", {320, 240});
  ASSERT_FALSE(clip.empty());
  base::Collected streams = Exec({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                  "stream=codec_type,codec_name,width,height,sample_rate,channels", "-of",
                                  "compact=p=0:nk=0", clip});
  EXPECT_NE(streams.out.find("codec_name=h264|codec_type=video|width=320|height=240"), std::string::npos)
      << streams.out;
  EXPECT_NE(streams.out.find("codec_name=aac|codec_type=audio|sample_rate=44100|channels=2"),
            std::string::npos)
      << streams.out;
  base::Collected keys = Exec({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "packet=pts_time,flags", "-of", "csv=p=0", clip});
  std::vector<double> key_times;
  std::size_t packets = 0;
  std::istringstream lines(keys.out);
  for (std::string line; std::getline(lines, line);) {
    ++packets;
    if (line.find(",K") != std::string::npos) key_times.push_back(std::stod(line));
  }
  EXPECT_EQ(packets, 128u);  // 10.24 s at 12.5 pictures a second
  ASSERT_FALSE(key_times.empty());
  EXPECT_EQ(key_times.front(), 0.0);
  for (std::size_t i = 1; i < key_times.size(); ++i) EXPECT_LE(key_times[i] - key_times[i - 1], 2.0001);
  EXPECT_GE(10.24 - key_times.back(), 0.0);
  EXPECT_LE(10.24 - key_times.back(), 2.0001);
}

// Names with the filter graph's and drawtext's special characters, drawn by the picture's own
// filter (taken from the build's arguments) into raw frames: each draws, its picture stays the
// same from the first frame to the last (no "%{...}" is expanded, not even "%{pts}" or "%{n}",
// which change every frame), and each name draws a picture of its own. The cache path has the
// graph's special characters too.
TEST(SlateTest, HostileNamesAreDrawnAsText) {
  testing::TempDir dir;
  const std::string cache = (dir.Path() / "ca:c'he,[x];y\\z").string();
  std::filesystem::create_directories(cache);
  const std::vector<std::string> names = {
      "Gate",
      "It's \"quoted\"",
      "back\\slash\\\\ and \\n",
      "100% %{pts} %{n} %%",
      "a:b=c, d;e [out] 'x'",
      "Ворота у склада",
      "Camera 🎥 ✨",
      "%{eif:1/0:d}",
  };
  std::map<std::string, std::string> pictures;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const SlateSize size{320, 240};
    SlateText text{cache + "/" + SlateStem(name, size) + ".txt", cache + "/offline.txt", name};
    ASSERT_FALSE(WriteSlateText(text.name_file, name));
    ASSERT_FALSE(WriteSlateText(text.offline_file, kSlateOffline));
    EXPECT_EQ(testing::ReadFile(text.name_file), name);
    const Strings build = SlateBuildArgs(text, size, cache + "/unused.mp4");
    auto vf = std::ranges::find(build, "-vf");
    ASSERT_NE(vf, build.end());
    base::Collected got = Exec({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                "color=c=black:s=320x240:r=25:d=1", "-vf", *(vf + 1), "-f", "framemd5", "-"});
    ASSERT_TRUE(got.status.Success()) << got.err;
    std::vector<std::string> sums;
    std::istringstream lines(got.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') sums.push_back(line.substr(line.rfind(',') + 1));
    }
    ASSERT_EQ(sums.size(), 25u);
    EXPECT_EQ(std::set<std::string>(sums.begin(), sums.end()).size(), 1u) << "the picture changes over time";
    pictures[sums[0]] = name;
  }
  EXPECT_EQ(pictures.size(), names.size()) << "two names drew the same picture";
}

}  // namespace
}  // namespace tarvix::ffmpeg
