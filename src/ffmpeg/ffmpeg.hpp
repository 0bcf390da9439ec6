// The media tools: locating ffmpeg and ffprobe, probing a source's codecs, and building the
// relay's ffmpeg argument list. Values here are plain records; functions are thread-safe.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/collect.hpp"
#include "base/error.hpp"
#include "config/config.hpp"

namespace tarvix::ffmpeg {

struct Binaries {
  std::string ffmpeg;
  std::string ffprobe;
  friend bool operator==(const Binaries&, const Binaries&) = default;
};

struct Streams {
  std::string video;
  std::string audio;
  // The video's picture size; 0 when the report did not give it.
  int width = 0, height = 0;
  // The video's frame rate as ffprobe gives it ("25/1"); only when the probe asked for it.
  std::string frame_rate{};
  friend bool operator==(const Streams&, const Streams&) = default;
};

// Locates ffmpeg then ffprobe. The error is "stream.ffmpeg_missing" with the tool's name.
base::Result<Binaries> Find();

// What a probe found and how it failed: both may be set ("stream.no_video" keeps Audio).
struct ProbeResult {
  Streams streams;
  base::Error error;
};

// Runs ffprobe on the rule's source under `limit`, ended early by `token`, and waits for it: the
// collection the agent runs on its loop (base::BeginCollect), on a loop of its own on the calling
// thread. Errors are coded.
ProbeResult Probe(std::stop_token token, const Binaries& bins, const config::Rule& rule,
                  std::chrono::nanoseconds limit);
// The two halves of Probe, for a caller that runs the child itself: the command line, and what
// the collected run means (`expired`: the limit ended it).
// With `frame_rate`, the report also gives the video's frame rate (Streams::frame_rate).
std::vector<std::string> ProbeArgv(const Binaries& bins, const config::Rule& rule, bool frame_rate = false);
// The command line that takes one picture of the rule's camera: a JPEG at most `max_width`
// pixels wide written to standard output, read the way the relay reads the camera, with only
// key frames decoded.
std::vector<std::string> SnapshotArgv(const Binaries& bins, const config::Rule& rule, int max_width);
ProbeResult ProbeOutcome(const base::Result<base::Collected>& run, bool expired,
                         std::chrono::nanoseconds limit);

// How the relay handles the video: passed through as it is, or transcoded to H.264.
enum class VideoPlan { kCopy, kH264 };
// How it handles the audio: left out, passed through, transcoded to AAC, or replaced by
// generated silence sent as AAC (the camera sends none, or its audio is left out).
enum class AudioPlan { kNone, kCopy, kAac, kSilent };
// The generated silence (a lavfi source) that the silent track and the slate send.
inline constexpr std::string_view kSilence = "anullsrc=channel_layout=stereo:sample_rate=44100";
// The words the status and the log show: "copy", "h264"; "none", "copy", "aac", "silent".
std::string_view PlanName(VideoPlan p);
std::string_view PlanName(AudioPlan p);

// The video plan for the probed codec, or a coded error.
base::Result<VideoPlan> ResolveVideo(std::string_view video_codec, bool transcode_hevc);
// The audio plan for the rule's audio mode and the probed codec; with `silent_audio`, a plan
// that would send no audio sends silence instead.
AudioPlan ResolveAudio(std::string_view mode, std::string_view audio_codec, bool silent_audio = false);
// The arguments after the program path.
std::vector<std::string> Args(const config::Rule& rule, VideoPlan video, AudioPlan audio);

// Whether one line of a relay's standard error tells of trouble with the source (`source` is the
// rule's address as passed to ffmpeg): the source could not be read, or it no longer sends what
// the probe found. Lines about the target or about ffmpeg itself are not.
bool IsInputError(std::string_view line, std::string_view source);

}  // namespace tarvix::ffmpeg
