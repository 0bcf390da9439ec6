// A relay's status as JSON.
#include "base/json.hpp"
#include "base/text.hpp"
#include "supervisor/supervisor.hpp"

namespace tarvix::supervisor {

// The id, state, both times and the restart count are written whatever they hold, so a count of 0
// still appears. The other keys depend on their value: a reader must take a missing "bytes" as 0
// and a missing "video" as no decision yet.
std::string Status::Json() const {
  base::json::Writer w;
  w.BeginObject();
  w.Key("id").String(id);
  w.Key("state").String(StateName(state));
  w.Key("since").String(base::FormatRfc3339(since));
  w.Key("started_at").String(base::FormatRfc3339(started_at));
  w.Key("restarts").Integer(restarts);
  if (!last_error.empty()) w.Key("last_error").String(last_error);
  if (!error_code.empty()) w.Key("last_error_code").String(error_code);
  if (!error_detail.empty()) w.Key("last_error_detail").String(error_detail);
  if (!bitrate.empty()) w.Key("bitrate").String(bitrate);
  if (bytes != 0) w.Key("bytes").Integer(bytes);
  if (video) w.Key("video").String(ffmpeg::PlanName(*video));
  if (audio) w.Key("audio").String(ffmpeg::PlanName(*audio));
  // Appears only as true; a missing key means false.
  if (slate) w.Key("slate").Boolean(true);
  w.EndObject();
  return w.Take();
}

}  // namespace tarvix::supervisor
