// ffprobe's report: any output gives the first video and audio codec named in it, or one of the
// probe's coded errors; never anything in between.
#include "base/json.hpp"
#include "faults/faults.hpp"
#include "ffmpeg/detail.hpp"
#include "fuzz/check.hpp"

using namespace tarvix;
using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view out = fuzz::Text(data, size);
  ffmpeg::ProbeResult r = ffmpeg::detail::ReadReport(out);
  if (!r.error) {
    Check(!r.streams.video.empty(), "a probe without error found video");
    return 0;
  }
  if (faults::Is(r.error, faults::StreamNoVideo())) {
    Check(r.streams.video.empty(), "no_video comes without a video codec");
    Check(faults::Of(r.error)->Detail().empty(), "no_video has no detail");
    return 0;
  }
  Check(faults::Is(r.error, faults::StreamProbeFailed()), "a refused report is probe_failed");
  Check(faults::Of(r.error)->Detail().starts_with("unexpected ffprobe output: "),
        "the detail says what was wrong");
  Check(r.streams == ffmpeg::Streams{}, "a refused report finds nothing");
  auto doc = base::json::ParseExact(out);
  Check(!doc || doc->is_object() || !doc->is_null(), "only what is not the report is refused");
  return 0;
}
