// Inside the ffmpeg library: reading ffprobe's report, open to the library's fuzz target and
// tests. Not part of the library's interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/ffmpeg.hpp"

namespace tarvix::ffmpeg::detail {

// What a successful ffprobe run printed, read as Probe reads it: the first codec of each kind;
// "stream.probe_failed" ("unexpected ffprobe output: ...") for anything but the report, and
// "stream.no_video" (Audio kept) when it names no video codec.
ProbeResult ReadReport(std::string_view out);

// The output half of every argument list that publishes to `target`: interleaving, the
// connection's options (certificate check over TLS, no Nagle delay otherwise) and FLV.
std::vector<std::string> FlvOutput(const std::string& target);

}  // namespace tarvix::ffmpeg::detail
