// A check before saving: what a relay would meet with the given camera and target, found
// without saving anything or starting a relay. The camera part probes the source exactly as a
// relay's cycle does (same command, same limit), decides the plans a relay would, and takes one
// small picture; the target part resolves the ingest's host, opens TCP to it and, for rtmps://,
// completes a verified TLS handshake, but never speaks RTMP, so no live event starts. Both run
// at once on the supervisor's loop (Manager::Check); these are the plain records they fill.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "config/config.hpp"
#include "ffmpeg/ffmpeg.hpp"

namespace tarvix::supervisor {

// At most this many checks run at once; the whole of one never takes longer than kCheckLimit
// (the probe has the relay's own limit, the picture what remains of it, the target its own).
inline constexpr int kMaxChecks = 2;
inline constexpr std::chrono::seconds kCheckLimit{20};
inline constexpr std::chrono::seconds kTargetLimit{5};
// The picture's greatest width in pixels.
inline constexpr int kPictureWidth = 640;
// A rule's picture (Manager::Picture): at most this many are taken at once, each within the limit.
inline constexpr int kMaxPictures = 2;
inline constexpr std::chrono::seconds kPictureLimit{15};

struct CheckRequest {
  // Only the source, transport, audio, transcode_hevc, silent_audio and target are read.
  config::Rule rule;
  bool camera = false;  // check rule.source
  bool target = false;  // check rule.target
};

struct CameraReport {
  // The probe's coded error (nothing else is then set), or the refusal of the video plan
  // ("stream.hevc", ...), the streams being known.
  base::Error error;
  ffmpeg::Streams streams;
  std::optional<ffmpeg::VideoPlan> video;
  std::optional<ffmpeg::AudioPlan> audio;
  std::string picture;          // a JPEG; empty when none could be taken
  std::string picture_failure;  // why not, in ffmpeg's words (passwords masked)
  std::chrono::milliseconds probe_time{0}, picture_time{0};
};

struct TargetReport {
  // "target.unresolved", "target.refused", "target.timeout" or "target.tls"; none: reachable.
  base::Error error;
  std::string address;  // the address connected to, "203.0.113.5:1935" or "[2001:db8::1]:443"
  bool tls = false;     // rtmps://: the handshake completed with a verified certificate
  std::chrono::milliseconds time{0};
};

// One picture of a rule's camera, taken as the check takes it: the JPEG, or why there is none
// ("stream.probe_failed" with ffmpeg's words, "stream.probe_timeout").
struct PictureReport {
  std::string jpeg;
  base::Error error;
  std::chrono::milliseconds time{0};
};

struct CheckReport {
  std::optional<CameraReport> camera;
  std::optional<TargetReport> target;
  bool stopped = false;  // ended early (the client went away, or the agent stops)
  std::chrono::milliseconds time{0};
};

}  // namespace tarvix::supervisor
