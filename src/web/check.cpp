// The check before saving: POST /api/check tries a camera, a target or both as a rule would
// use them, without saving anything; and GET /api/rules/{id}/snapshot, a picture of a rule's
// camera. Requests are read on the io thread; the work runs on the supervisor's loop and the
// reply comes later (http::Response::later), so it holds no handler thread, and a client that
// goes away ends it.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "config/codec.hpp"
#include "faults/faults.hpp"
#include "web/server.hpp"

namespace tarvix::web {
using base::Error;
namespace bj = boost::json;

namespace {

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// "code", "detail" and "error" of a coded error into the object w has open.
void WriteFault(base::json::Writer& j, const Error& err) {
  if (const faults::Coded* c = faults::Of(err)) {
    j.Key("code").String(c->Code());
    if (!c->Detail().empty()) j.Key("detail").String(c->Detail());
    j.Key("error").String(c->Msg());
  } else {
    j.Key("error").String(err.Text());
  }
}

std::string ReportJson(const supervisor::CheckReport& report) {
  base::json::Writer j;
  j.BeginObject();
  if (const auto& cam = report.camera) {
    j.Key("camera").BeginObject();
    if (cam->error) WriteFault(j, cam->error);
    const ffmpeg::Streams& s = cam->streams;
    if (!s.video.empty()) j.Key("video").String(s.video);
    if (!s.audio.empty()) j.Key("audio").String(s.audio);
    if (s.width > 0 && s.height > 0) j.Key("width").Integer(s.width).Key("height").Integer(s.height);
    if (!s.frame_rate.empty() && s.frame_rate != "0/0") j.Key("frame_rate").String(s.frame_rate);
    if (cam->video) j.Key("video_plan").String(ffmpeg::PlanName(*cam->video));
    if (cam->audio) j.Key("audio_plan").String(ffmpeg::PlanName(*cam->audio));
    if (!cam->picture.empty()) j.Key("picture").String("data:image/jpeg;base64," + Base64(cam->picture));
    if (!cam->picture_failure.empty()) j.Key("picture_error").String(cam->picture_failure);
    j.Key("probe_ms").Integer(cam->probe_time.count());
    j.Key("picture_ms").Integer(cam->picture_time.count());
    j.EndObject();
  }
  if (const auto& tgt = report.target) {
    j.Key("target").BeginObject();
    if (tgt->error) WriteFault(j, tgt->error);
    if (!tgt->address.empty()) j.Key("address").String(tgt->address);
    j.Key("tls").Boolean(tgt->tls);
    j.Key("ms").Integer(tgt->time.count());
    j.EndObject();
  }
  j.Key("ms").Integer(report.time.count());
  j.EndObject();
  return j.Take();
}

// How long a rule's picture is answered again instead of taking a new one.
constexpr auto kPictureReuse = std::chrono::seconds(30);

}  // namespace

void Server::HandleRuleSnapshot(http::Response& w, const http::Request& r) {
  const std::string id = r.Param("id");
  const auto cfg = cfg_.Snapshot();
  const auto found = std::ranges::find(cfg->rules, id, &config::Rule::id);
  if (found == cfg->rules.end()) return Fail(w, 404, faults::RuleNotFound());
  const config::Rule rule = *found;

  auto write_picture = [](http::Response& out, const Picture& p) {
    out.status = 200;
    out.SetHeader("Content-Type", "image/jpeg");
    out.SetHeader("Cache-Control", "no-store");
    out.SetHeader("Last-Modified", base::FormatHttpDate(p.taken));
    out.pieces.emplace_back(*p.jpeg);
    out.keep.push_back(p.jpeg);
  };
  {
    std::lock_guard lk(pictures_mu_);
    auto it = pictures_.find(id);
    if (it != pictures_.end() && it->second.source == rule.source &&
        std::chrono::steady_clock::now() - it->second.taken_steady < kPictureReuse) {
      return write_picture(w, it->second);
    }
  }
  // A camera that fails more often than once a minute is not asked for a second session.
  if (auto history = sup_.History(id, supervisor::Window::kHour)) {
    const auto minute_ago = std::chrono::system_clock::now() - std::chrono::minutes(1);
    const auto failures = std::ranges::count_if(history->events, [&](const supervisor::HistoryEvent& e) {
      return e.to == supervisor::State::kError && e.at >= minute_ago;
    });
    if (failures >= 2) {
      const auto statuses = sup_.Statuses();
      const auto st = statuses.find(id);
      if (st != statuses.end() && !st->second.error_code.empty()) {
        return Fail(w, 502, faults::Detailed(st->second.error_code, st->second.last_error, ""));
      }
      return Fail(w, 502, faults::StreamProbeFailed());
    }
  }
  w.later = [this, rule, write_picture](std::function<void(http::Response)> answer, std::stop_token gone) {
    auto reply = std::make_shared<std::function<void(http::Response)>>(std::move(answer));
    bool started = sup_.Picture(
        rule, std::move(gone), [this, rule, reply, write_picture](supervisor::PictureReport report) {
          http::Response out;
          if (report.error) {
            Fail(out, 502, report.error);
          } else {
            Picture p{rule.source, std::make_shared<const std::string>(std::move(report.jpeg)),
                      std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
            write_picture(out, p);
            const auto now = cfg_.Snapshot();
            std::lock_guard lk(pictures_mu_);
            // Pictures of rules deleted since go with this one.
            std::erase_if(pictures_, [&](const auto& kept) {
              return std::ranges::none_of(now->rules,
                                          [&](const config::Rule& x) { return x.id == kept.first; });
            });
            pictures_[rule.id] = std::move(p);
          }
          (*reply)(std::move(out));
        });
    if (started) return;
    // Two pictures are being taken: the last one of this camera, if there is one, will do.
    http::Response out;
    {
      std::lock_guard lk(pictures_mu_);
      auto it = pictures_.find(rule.id);
      if (it != pictures_.end() && it->second.source == rule.source) write_picture(out, it->second);
    }
    if (out.pieces.empty()) {
      Fail(out, 503, faults::ServerBusy());
      out.SetHeader("Retry-After", "5");
    }
    (*reply)(std::move(out));
  };
}

void Server::HandleCheck(http::Response& w, const http::Request& r) {
  config::RuleRequest req;
  if (!ReadJSON(w, r, [&](const bj::value& v) { return config::DecodeRuleRequest(v, req); })) return;
  supervisor::CheckRequest check;
  check.rule = std::move(req.rule);
  check.rule.source = base::Trim(check.rule.source);
  check.rule.target = base::Trim(check.rule.target);
  check.camera = !check.rule.source.empty();
  check.target = !check.rule.target.empty();
  if (!check.camera && !check.target) return Fail(w, 400, faults::CheckEmpty());
  // The rule's own checks, with the codes a save would give; a part left out is given a
  // stand-in address that passes them, so only what was sent is judged.
  config::Rule judged = check.rule;
  judged.name = "check";
  if (!check.camera) judged.source = "rtsp://127.0.0.1/";
  if (!check.target) judged.target = "rtmp://127.0.0.1/";
  if (Error err = judged.Validate()) return Fail(w, 400, err);
  check.rule.transport = judged.transport;
  check.rule.audio = judged.audio;

  w.later = [this, check = std::move(check)](std::function<void(http::Response)> answer,
                                             std::stop_token gone) mutable {
    auto reply = std::make_shared<std::function<void(http::Response)>>(std::move(answer));
    bool started = sup_.Check(std::move(check), std::move(gone), [reply](supervisor::CheckReport report) {
      http::Response out;
      WriteJSON(out, 200, ReportJson(report));
      (*reply)(std::move(out));
    });
    if (!started) {
      http::Response busy;
      Fail(busy, 429, faults::CheckBusy());
      busy.SetHeader("Retry-After", "5");
      (*reply)(std::move(busy));
    }
  };
}

}  // namespace tarvix::web
