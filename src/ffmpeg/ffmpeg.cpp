#include "ffmpeg/ffmpeg.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "base/collect.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "faults/faults.hpp"
#include "ffmpeg/detail.hpp"

namespace tarvix::ffmpeg {

namespace {

// Shared by the probe and the relay: RTSP socket time-out (µs), analysis window (µs), probe
// size (bytes).
constexpr const char* kSocketTimeout = "10000000";
constexpr const char* kAnalyzeDuration = "1000000";
constexpr const char* kProbeSize = "500000";
// A picture needs the video's size and format only, not the frame rate nor the other tracks: half
// the window is enough, and the check of a camera then waits for its probe, not for its picture.
constexpr const char* kPictureAnalyzeDuration = "500000";

// How both tools reach the camera: the RTSP transport, the socket time-out, the analysis window.
std::vector<std::string> InputOptions(const config::Rule& rule, const char* analyze = kAnalyzeDuration) {
  return {"-rtsp_transport",  rule.transport, "-timeout",   kSocketTimeout,
          "-analyzeduration", analyze,        "-probesize", kProbeSize};
}

struct ProbeStream {
  std::string codec_type;
  std::string codec_name;
  std::int32_t width = 0, height = 0;
  std::string r_frame_rate;
};

// The report ffprobe prints: {"streams": [{"codec_type": ..., "codec_name": ...}, ...]}.
base::Result<std::vector<ProbeStream>> ParseProbeOutput(std::string_view out) {
  namespace json = base::json;
  auto doc = json::ParseExact(out);
  if (!doc) return base::Fail(doc.error());
  std::vector<ProbeStream> streams;
  auto read_streams = [&](const boost::json::value& v) -> base::Error {
    if (!v.is_array()) return json::TypeError(v, "probeOutput.streams", "[]ffmpeg.probeStream");
    for (const auto& item : v.get_array()) {
      ProbeStream s;
      base::Error e = json::DecodeObject(
          item, "ffmpeg.probeStream",
          {json::Bind("codec_type", s.codec_type, "probeOutput.streams.codec_type"),
           json::Bind("codec_name", s.codec_name, "probeOutput.streams.codec_name"),
           json::Bind("width", s.width, "probeOutput.streams.width"),
           json::Bind("height", s.height, "probeOutput.streams.height"),
           json::Bind("r_frame_rate", s.r_frame_rate, "probeOutput.streams.r_frame_rate")});
      if (e) return e;
      streams.push_back(std::move(s));
    }
    return {};
  };
  base::Error err = json::DecodeObject(*doc, "ffmpeg.probeOutput", {{"streams", read_streams}});
  if (err) return base::Fail(err);
  return streams;
}

}  // namespace

std::vector<std::string> ProbeArgv(const Binaries& bins, const config::Rule& rule, bool frame_rate) {
  std::vector<std::string> argv = {bins.ffprobe, "-hide_banner", "-loglevel", "error"};
  std::ranges::copy(InputOptions(rule), std::back_inserter(argv));
  argv.insert(argv.end(), {"-print_format", "json", "-show_entries",
                           frame_rate ? "stream=codec_type,codec_name,width,height,r_frame_rate"
                                      : "stream=codec_type,codec_name,width,height",
                           "-i", rule.source});
  return argv;
}

std::vector<std::string> SnapshotArgv(const Binaries& bins, const config::Rule& rule, int max_width) {
  std::vector<std::string> argv = {bins.ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error"};
  std::ranges::copy(InputOptions(rule, kPictureAnalyzeDuration), std::back_inserter(argv));
  // Only key frames are decoded, and only the first one is kept: the picture costs one decode.
  // The quotes keep the comma inside the filter's argument.
  argv.insert(argv.end(), {"-fpsprobesize",
                           "0",
                           "-skip_frame",
                           "nokey",
                           "-i",
                           rule.source,
                           "-map",
                           "0:v:0",
                           "-an",
                           "-sn",
                           "-dn",
                           "-frames:v",
                           "1",
                           "-vf",
                           fmt::format("scale=w='min({},iw)':h=-2", max_width),
                           "-c:v",
                           "mjpeg",
                           "-q:v",
                           "5",
                           "-f",
                           "image2pipe",
                           "pipe:1"});
  return argv;
}

ProbeResult ProbeOutcome(const base::Result<base::Collected>& run, bool expired,
                         std::chrono::nanoseconds limit) {
  base::Error failed;
  std::string stderr_text;
  if (!run) {
    failed = run.error();
  } else if (!run->status.Success()) {
    failed = base::Error::Plain(run->status.Text());
    // ffprobe repeats the source address with its password; the detail is shown and logged.
    stderr_text = base::RedactPasswords(base::Trim(run->err));
  }
  if (failed) {
    std::string detail = stderr_text.empty() ? failed.Text() : stderr_text;
    if (expired) return {{}, faults::StreamProbeTimeout(base::FormatDuration(limit), std::move(detail))};
    return {{}, faults::With(faults::StreamProbeFailed(), std::move(detail))};
  }
  return detail::ReadReport(run->out);
}

ProbeResult Probe(std::stop_token token, const Binaries& bins, const config::Rule& rule,
                  std::chrono::nanoseconds limit) {
  bool expired = false;
  auto run = base::RunCollect(token, ProbeArgv(bins, rule), limit, &expired);
  return ProbeOutcome(run, expired, limit);
}

ProbeResult detail::ReadReport(std::string_view out) {
  auto report = ParseProbeOutput(out);
  if (!report) {
    return {{},
            faults::With(faults::StreamProbeFailed(), "unexpected ffprobe output: " + report.error().Text())};
  }
  Streams found;
  for (const auto& s : *report) {
    if (s.codec_type == "video") {
      if (found.video.empty()) {
        found.video = s.codec_name;
        found.width = s.width;
        found.height = s.height;
        found.frame_rate = s.r_frame_rate;
      }
    } else if (s.codec_type == "audio") {
      if (found.audio.empty()) found.audio = s.codec_name;
    }
  }
  if (found.video.empty()) return {found, faults::StreamNoVideo()};
  return {found, {}};
}

std::vector<std::string> detail::FlvOutput(const std::string& target) {
  std::vector<std::string> a = {"-max_interleave_delta", "100000"};
  if (base::EqualFold(std::string_view(target).substr(0, 8), "rtmps://")) {
    // ffmpeg checks no TLS certificate unless told to: an ingest reached over rtmps:// must
    // prove who it is (against the system's trusted certificates) before it gets the stream key.
    a.insert(a.end(), {"-tls_verify", "1"});
  } else {
    // Small RTMP writes otherwise wait for the ingest's delayed acknowledgements (Nagle's
    // algorithm), some 40 ms a time while the connection is set up. ffmpeg applies the option
    // to plain RTMP only; over TLS it would be ignored.
    a.insert(a.end(), {"-tcp_nodelay", "1"});
  }
  a.insert(a.end(), {"-f", "flv", "-flvflags", "no_duration_filesize", target});
  return a;
}

std::string_view PlanName(VideoPlan p) {
  return p == VideoPlan::kH264 ? "h264" : "copy";
}

std::string_view PlanName(AudioPlan p) {
  static constexpr std::string_view kNames[] = {"none", "copy", "aac", "silent"};  // indexed by AudioPlan
  return kNames[static_cast<int>(p)];
}

base::Result<VideoPlan> ResolveVideo(std::string_view video_codec, bool transcode_hevc) {
  if (video_codec.empty()) return base::Fail(faults::StreamNoVideo());
  if (video_codec == "h264") return VideoPlan::kCopy;
  if (video_codec == "h265" || video_codec == "hevc") {
    if (transcode_hevc) return VideoPlan::kH264;
    return base::Fail(faults::StreamHEVC());
  }
  return base::Fail(faults::With(faults::StreamCodecUnsupported(), std::string(video_codec)));
}

AudioPlan ResolveAudio(std::string_view mode, std::string_view audio_codec, bool silent_audio) {
  if (mode == "none" || audio_codec.empty()) return silent_audio ? AudioPlan::kSilent : AudioPlan::kNone;
  if (mode == "aac") return AudioPlan::kAac;
  if (mode == "copy") return AudioPlan::kCopy;
  // "auto": AAC passes through, anything else is transcoded to AAC.
  return audio_codec == "aac" ? AudioPlan::kCopy : AudioPlan::kAac;
}

std::vector<std::string> Args(const config::Rule& rule, VideoPlan video, AudioPlan audio) {
  // "-fpsprobesize 0": the probe has found the codecs already, and guessing the frame rate from
  // some 20 frames would use up the whole analysis window.
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-loglevel",     "warning",
                                "-progress",    "pipe:1",   "-stats_period", "1"};
  std::ranges::copy(InputOptions(rule), std::back_inserter(a));
  a.insert(a.end(), {"-fpsprobesize", "0"});
  if (video == VideoPlan::kCopy) {
    // "-max_ts_probe 1": a copy needs no decoding timestamps before it starts, and waiting for
    // them has the analysis decode some 7 pictures (about half a second at 15 fps). It ends
    // once each stream's parameters are known: from the first picture when the camera's
    // session description carries them (sprop-parameter-sets), else from the first key frame
    // with its parameter sets, as before.
    a.insert(a.end(), {"-max_ts_probe", "1"});
  }
  a.insert(a.end(), {"-i", rule.source});
  if (audio == AudioPlan::kSilent) {
    a.insert(a.end(), {"-f", "lavfi", "-i", std::string(kSilence)});
  }
  a.insert(a.end(), {"-map", "0:v:0"});
  if (video == VideoPlan::kH264) {
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "main",
                       "-pix_fmt", "yuv420p", "-crf", "23", "-g", "50"});
  } else {
    a.insert(a.end(), {"-c:v", "copy"});
  }
  if (audio == AudioPlan::kAac) {
    a.insert(a.end(), {"-map", "0:a:0", "-c:a", "aac", "-ar", "44100", "-ac", "1", "-b:a", "64k"});
  } else if (audio == AudioPlan::kCopy) {
    a.insert(a.end(), {"-map", "0:a:0", "-c:a", "copy"});
  } else if (audio == AudioPlan::kSilent) {
    // The silence never ends: "-shortest" ends the output with the camera's video, so that a
    // camera that goes away still ends the run.
    a.insert(a.end(),
             {"-map", "1:a:0", "-c:a", "aac", "-ar", "44100", "-ac", "2", "-b:a", "64k", "-shortest"});
  } else {
    a.push_back("-an");
  }
  std::ranges::copy(detail::FlvOutput(rule.target), std::back_inserter(a));
  return a;
}

bool IsInputError(std::string_view line, std::string_view source) {
  // "rtsp://cam/1: Connection refused": ffmpeg names the input before each failure to read it.
  if (!source.empty() && line.starts_with(source) && line.substr(source.size()).starts_with(": ")) {
    return true;
  }
  // The RTSP demuxer speaks as "[rtsp @ 0x55d0c1a2b340] method DESCRIBE failed: 404 Not Found".
  if (line.starts_with("[rtsp @ ")) return true;
  // The source no longer sends what the probe found: a probed track is missing ("Stream map
  // '0:a:0' matches no streams."), or a copied track's codec is one FLV cannot carry ("[flv @
  // 0x...] Video codec hevc not compatible with flv").
  if (line.starts_with("Stream map '0:") && line.find("matches no streams") != std::string_view::npos) {
    return true;
  }
  if (line.starts_with("[flv @ ") && line.find("codec") != std::string_view::npos &&
      line.ends_with("not compatible with flv")) {
    return true;
  }
  return false;
}

}  // namespace tarvix::ffmpeg
