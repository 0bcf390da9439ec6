// The probe against scripted ffprobe stand-ins, for the outputs and timings a real one will not
// give on cue.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "faults/faults.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "support/coded.hpp"
#include "support/support.hpp"

namespace tarvix::ffmpeg {
namespace {

using namespace std::chrono_literals;
using testing::CodeOf;
using testing::DetailOf;
using testing::MsgOf;
using testing::TempDir;

struct Fake {
  TempDir dir;
  Binaries bins;
  explicit Fake(const std::string& body) {
    bins.ffprobe = dir / "ffprobe";
    testing::WriteFile(bins.ffprobe, "#!/bin/sh\n" + body + "\n", 0755);
  }
};

config::Rule Rule(std::string transport = "tcp") {
  config::Rule r;
  r.source = "rtsp://10.1.2.3/live";
  r.transport = std::move(transport);
  return r;
}

TEST(ProbeTest, PassesTheSeventeenArguments) {
  Fake f(R"(printf '%s\n' "$@" > "$(dirname "$0")/args"
echo '{"streams":[{"codec_type":"video","codec_name":"h264"}]}')");
  auto r = Probe({}, f.bins, Rule("udp"), 10s);
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(
      testing::ReadFile(f.dir / "args"),
      "-hide_banner\n-loglevel\nerror\n-rtsp_transport\nudp\n-timeout\n10000000\n-analyzeduration\n1000000\n"
      "-probesize\n500000\n-print_format\njson\n-show_entries\nstream=codec_type,codec_name,width,height\n-"
      "i\n"
      "rtsp://10.1.2.3/live\n");
}

TEST(ProbeTest, ReadsTheReport) {
  struct Case {
    std::string name, out;
    Streams want;
    std::string code, detail;
  };
  const Case cases[] = {
      {"video and audio",
       R"({"programs": [], "streams": [{"codec_name": "h264", "codec_type": "video", "width": 320},
           {"codec_name": "aac", "codec_type": "audio"}]})",
       {"h264", "aac", 320, 0},
       "",
       ""},
      {"first non-empty name per type, with its picture size",
       R"({"streams":[{"codec_type":"video","codec_name":"","width":64,"height":48},{"codec_type":"audio"},
           {"codec_type":"video","codec_name":"h264","width":1920,"height":1080},
           {"codec_type":"video","codec_name":"hevc","width":640,"height":480},
           {"codec_type":"audio","codec_name":"pcm_alaw"},{"codec_type":"audio","codec_name":"aac"}]})",
       {"h264", "pcm_alaw", 1920, 1080},
       "",
       ""},
      {"keys without regard to case, null members ignored",
       R"({"Streams":[null,{"CODEC_TYPE":"video","Codec_Name":"mjpeg"},{"codec_type":null}]})",
       {"mjpeg", ""},
       "",
       ""},
      {"capital V is not video",
       R"({"streams":[{"codec_type":"Video","codec_name":"h264"},{"codec_type":"audio","codec_name":"aac"}]})",
       {"", "aac"},
       "stream.no_video",
       ""},
      {"data and subtitle streams skipped",
       R"({"streams":[{"codec_type":"data","codec_name":"h264"},{"codec_type":"subtitle","codec_name":"x"}]})",
       {},
       "stream.no_video",
       ""},
      {"no streams", R"({"streams":[]})", {}, "stream.no_video", ""},
      {"null report", "null", {}, "stream.no_video", ""},
      {"empty output",
       "",
       {},
       "stream.probe_failed",
       "unexpected ffprobe output: unexpected end of JSON input"},
      {"not JSON",
       "hello",
       {},
       "stream.probe_failed",
       "unexpected ffprobe output: invalid character 'h' looking for beginning of value"},
      {"text after the report",
       R"({"streams":[]} {})",
       {},
       "stream.probe_failed",
       "unexpected ffprobe output: invalid character '{' after top-level value"},
      {"streams not an array",
       R"({"streams":{"codec_type":"video"}})",
       {},
       "stream.probe_failed",
       "unexpected ffprobe output: json: cannot unmarshal object into Go struct field probeOutput.streams of "
       "type []ffmpeg.probeStream"},
      {"codec name not a string",
       R"({"streams":[{"codec_type":"video","codec_name":264}]})",
       {},
       "stream.probe_failed",
       "unexpected ffprobe output: json: cannot unmarshal number 264 into Go struct field "
       "probeOutput.streams.codec_name of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    testing::WriteFile(d / "report", c.out);
    Fake f("cat '" + (d / "report") + "'");
    auto r = Probe({}, f.bins, Rule(), 10s);
    EXPECT_EQ(CodeOf(r.error), c.code);
    EXPECT_EQ(DetailOf(r.error), c.detail);
    EXPECT_EQ(r.streams, c.want);
  }
}

TEST(ProbeTest, FailedRuns) {
  struct Case {
    std::string name, script, detail;
  };
  const Case cases[] = {
      {"error line, trimmed", "printf '\\n  rtsp://10.1.2.3/live: Connection refused \\n\\n' >&2; exit 1",
       "rtsp://10.1.2.3/live: Connection refused"},
      {"password in the error line",
       "echo 'rtsp://cam:s3cret@10.1.2.3/live: Server returned 401 Unauthorized (authorization failed)' >&2; "
       "exit 1",
       "rtsp://cam:xxxxx@10.1.2.3/live: Server returned 401 Unauthorized (authorization failed)"},
      {"silent failure", "echo '{\"streams\":[]}'; exit 3", "exit status 3"},
      {"killed by something else", "kill -KILL $$", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f(c.script);
    auto r = Probe({}, f.bins, Rule(), 10s);
    EXPECT_EQ(CodeOf(r.error), "stream.probe_failed");
    EXPECT_EQ(MsgOf(r.error), "cannot read the source");
    EXPECT_EQ(DetailOf(r.error), c.detail);
    EXPECT_EQ(r.streams, Streams{});
  }

  Binaries gone{"", "/nonexistent/ffprobe"};
  auto r = Probe({}, gone, Rule(), 10s);
  EXPECT_EQ(CodeOf(r.error), "stream.probe_failed");
  EXPECT_EQ(DetailOf(r.error), "fork/exec /nonexistent/ffprobe: no such file or directory");
}

TEST(ProbeTest, TimeLimitKillsAndSaysSo) {
  struct Case {
    std::string script;
    std::chrono::nanoseconds limit;
    std::string msg, detail;
  };
  const Case cases[] = {
      {"exec sleep 60", 300ms, "source did not answer in 300ms", "signal: killed"},
      {"echo 'still connecting' >&2; exec sleep 60", 1500ms, "source did not answer in 1.5s",
       "still connecting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    Fake f(c.script);
    auto start = std::chrono::steady_clock::now();
    auto r = Probe({}, f.bins, Rule(), c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(CodeOf(r.error), "stream.probe_timeout");
    EXPECT_EQ(MsgOf(r.error), c.msg);
    EXPECT_EQ(DetailOf(r.error), c.detail);
  }
}

TEST(ProbeTest, CallersStopIsAFailureNotATimeout) {
  Fake f("exec sleep 60");
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto r = Probe(stop.get_token(), f.bins, Rule(), 60s);
  EXPECT_EQ(CodeOf(r.error), "stream.probe_failed");
  EXPECT_EQ(DetailOf(r.error), "signal: killed");
}

}  // namespace
}  // namespace tarvix::ffmpeg
