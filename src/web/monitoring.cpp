// What a monitor reads: a rule's history, the health check and the metrics page.
#include "web/server.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "faults/faults.hpp"
#include "metrics/metrics.hpp"

namespace tarvix::web {
using base::Error;
namespace bj = boost::json;

namespace {

// The first value of a query parameter in a request target, percent-decoded ("+" is a blank),
// or as it stands when its escapes are broken; nullopt when it is not there.
std::optional<std::string> QueryValue(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    return base::PercentDecode(raw, true).value_or(std::string(raw));
  }
  return std::nullopt;
}

// Whether an Authorization header value names the Bearer scheme.
bool IsBearer(std::string_view authorization) {
  std::string value = base::Trim(authorization);
  return base::EqualFold(value.substr(0, value.find(' ')), "Bearer");
}

}  // namespace

// ---- history -------------------------------------------------------------------------------

void Server::HandleRuleHistory(http::Response& w, const http::Request& r) {
  std::string id = r.Param("id");
  std::string name = QueryValue(r.target, "window").value_or("1h");
  std::optional<supervisor::Window> window = supervisor::ParseWindow(name);
  if (!window) {
    return Fail(w, 400, faults::With(faults::RequestBadWindow(), name));
  }
  if (!cfg_.Rule(id)) return Fail(w, 404, faults::RuleNotFound());
  std::optional<supervisor::HistoryView> view = sup_.History(id, *window);
  if (!view) {
    // Stored but not yet handed to the supervisor: a rule with no past.
    supervisor::History fresh(std::chrono::system_clock::now(), supervisor::State::kStopped);
    view = fresh.View(std::chrono::system_clock::now(), *window);
  }
  // Points are [state, min, max, mean] in kbit/s, the three rates null when no progress block
  // came in; a point with nothing known (before the history began) is null.
  base::json::Writer j;
  j.BeginObject();
  j.Key("window").String(supervisor::WindowName(*window));
  j.Key("step").Integer(view->step.count());
  j.Key("start").String(base::FormatRfc3339(view->start));
  j.Key("points").BeginArray();
  for (const supervisor::HistoryPoint& p : view->points) {
    if (!p.worst) {
      j.Null();
      continue;
    }
    j.BeginArray().String(supervisor::StateName(*p.worst));
    if (p.has_bitrate) {
      j.Integer(p.min_kbps).Integer(p.max_kbps).Integer(p.mean_kbps);
    } else {
      j.Null().Null().Null();
    }
    j.EndArray();
  }
  j.EndArray();
  // The points with time under a slate, by index; left out when there are none.
  bool any_slate = false;
  for (std::size_t i = 0; i < view->points.size(); ++i) {
    if (!view->points[i].slate) continue;
    if (!any_slate) j.Key("slate").BeginArray();
    any_slate = true;
    j.Integer(static_cast<std::int64_t>(i));
  }
  if (any_slate) j.EndArray();
  j.Key("events").BeginArray();
  for (const supervisor::HistoryEvent& e : view->events) {
    j.BeginObject();
    j.Key("at").String(base::FormatRfc3339(e.at));
    j.Key("from").String(supervisor::StateName(e.from));
    j.Key("to").String(supervisor::StateName(e.to));
    if (!e.code.empty()) j.Key("code").String(e.code);
    if (!e.detail.empty()) j.Key("detail").String(e.detail);
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
  WriteJSON(w, 200, j.Take());
}

// ---- monitoring ----------------------------------------------------------------------------

void Server::HandleHealth(http::Response& w, const http::Request&) {
  // Answering at all shows the HTTP side is alive; the settings show the rest can work. A write
  // of the settings that hangs (a stuck disk) holds them locked, and that is what 503 reports.
  if (!cfg_.TryGet(health_wait_)) return WriteJSON(w, 503, R"({"ok":false})");
  WriteOK(w);
}

void Server::HandleMetrics(http::Response& w, const http::Request& r) {
  if (!Authorized(r)) {
    std::string credentials = r.Header("Authorization");
    Error err;
    if (credentials.empty()) {
      err = Error::Plain("no credentials");
    } else if (IsBearer(credentials)) {
      // Either scope reads the metrics.
      if (auto scope = auth_.CheckBearer(credentials); !scope) err = scope.error();
    } else {
      err = auth_.CheckBasic(credentials);
    }
    if (faults::Is(err, faults::AuthLocked())) return Fail(w, 429, err);
    if (err) {
      w.SetHeader("WWW-Authenticate", R"(Basic realm="tarvix", charset="UTF-8")");
      if (faults::Is(err, faults::AuthPasswordWrong()) || faults::Is(err, faults::AuthTokenWrong())) {
        return Fail(w, 401, err);
      }
      return Fail(w, 401, faults::AuthRequired());
    }
  }

  const auto cfg = cfg_.Snapshot();
  const std::vector<config::Rule>& rules = cfg->rules;
  std::map<std::string, supervisor::Status> statuses = sup_.Statuses();
  const auto now = std::chrono::system_clock::now();
  std::vector<supervisor::Status> st;  // in the rules' order
  st.reserve(rules.size());
  for (const config::Rule& rule : rules) {
    auto it = statuses.find(rule.id);
    supervisor::Status s;
    if (it != statuses.end()) {
      s = it->second;
    } else {
      s.id = rule.id;
    }
    st.push_back(std::move(s));
  }
  auto labels = [&](std::size_t i) { return metrics::Labels{{"id", rules[i].id}, {"name", rules[i].name}}; };
  auto on_air = [&](std::size_t i) { return st[i].state == supervisor::State::kRunning; };

  metrics::Writer m;
  m.Family("tarvix_build_info", "gauge", "The agent's version; always 1.")
      .Sample("tarvix_build_info", {{"version", version_}}, 1);
  m.Family("tarvix_relay_up", "gauge", "1 while the relay is on air, else 0.");
  for (std::size_t i = 0; i < rules.size(); ++i) m.Sample("tarvix_relay_up", labels(i), on_air(i) ? 1 : 0);
  m.Family("tarvix_relay_slate", "gauge",
           "1 while the relay's slate is on air in place of its camera, else 0.");
  for (std::size_t i = 0; i < rules.size(); ++i)
    m.Sample("tarvix_relay_slate", labels(i), st[i].slate ? 1 : 0);
  m.Family("tarvix_relay_state", "gauge", "The relay's state: 1 for the current one, 0 for the others.");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    for (supervisor::State s : supervisor::kAllStates) {
      metrics::Labels l = labels(i);
      l.emplace_back("state", supervisor::StateName(s));
      m.Sample("tarvix_relay_state", l, st[i].state == s ? 1 : 0);
    }
  }
  // In bytes, the base unit Prometheus' own checker insists on (a name in bits fails its lint).
  m.Family("tarvix_relay_bitrate_bytes_per_second", "gauge",
           "Output bitrate ffmpeg last reported while on air, in bytes per second; 0 when there is none.");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    std::optional<double> kbps = on_air(i) ? supervisor::ParseBitrate(st[i].bitrate) : std::nullopt;
    m.Sample("tarvix_relay_bitrate_bytes_per_second", labels(i), kbps ? *kbps * 1000 / 8 : 0);
  }
  m.Family("tarvix_relay_output_bytes", "gauge",
           "Bytes the current ffmpeg run has written; 0 while not on air.");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    m.Sample("tarvix_relay_output_bytes", labels(i), on_air(i) ? static_cast<double>(st[i].bytes) : 0);
  }
  m.Family("tarvix_relay_restarts_total", "counter",
           "Failed attempts since the rule was added or the agent started.");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    m.Sample("tarvix_relay_restarts_total", labels(i), static_cast<double>(st[i].restarts));
  }
  m.Family("tarvix_relay_on_air_seconds", "gauge",
           "Seconds the current run has been on air; 0 while not on air.");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    double secs = 0;
    if (on_air(i) && st[i].started_at)
      secs = std::max(0.0, std::chrono::duration<double>(now - *st[i].started_at).count());
    m.Sample("tarvix_relay_on_air_seconds", labels(i), std::floor(secs * 1000) / 1000);
  }
  m.Family("tarvix_relay_last_error_info", "gauge",
           "The relay's last error by its code (empty for an error without one); only while it has one.");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (st[i].last_error.empty()) continue;
    metrics::Labels l = labels(i);
    l.emplace_back("code", st[i].error_code);
    m.Sample("tarvix_relay_last_error_info", l, 1);
  }
  if (auto proc = metrics::ReadProcess()) metrics::WriteProcess(m, *proc);

  w.status = 200;
  w.SetHeader("Content-Type", metrics::kContentType);
  w.SetHeader("Cache-Control", "no-store");
  w.body = m.Take();
}

}  // namespace tarvix::web
