#include "web/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "faults/faults.hpp"
#include "metrics/metrics.hpp"
#include "web/detail.hpp"

namespace tarvix::web {
using base::Error;
namespace bj = boost::json;

namespace {

// "host:port" -> {"host", "port"}; "[v6]:port" -> {"[v6]", "port"}; no port -> {"host", ""}.
// has_port tells whether a ":" was there at all.
struct HostPort {
  std::string_view host, port;
  bool has_port = false;
};

std::optional<HostPort> splitHostPort(std::string_view s) {
  HostPort hp;
  std::size_t colon;
  if (s.starts_with("[")) {
    auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = s.substr(0, close + 1);
    std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return hp;
    if (rest.front() != ':') return std::nullopt;
    colon = close + 1;
  } else {
    colon = s.find(':');
    hp.host = s.substr(0, colon);
    if (colon == std::string_view::npos) return hp;
    if (s.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  }
  hp.port = s.substr(colon + 1);
  hp.has_port = true;
  return hp;
}

bool validPort(std::string_view p) {
  return !p.empty() && p.size() <= 5 && std::ranges::all_of(p, [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoi(std::string(p)) <= 65535;
}

// Lower case, without a default port: the form two authorities are compared in.
std::string comparable(std::string_view authority) {
  std::string s(authority);
  std::ranges::transform(s, s.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  for (std::string_view port : {":80", ":443"}) {
    auto bracket = s.rfind(']');
    if (s.ends_with(port) && (bracket == std::string::npos || bracket < s.size() - port.size())) {
      s.resize(s.size() - port.size());
      break;
    }
  }
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first value of a query parameter in a request target, percent-decoded ("+" is a blank),
// or as it stands when its escapes are broken; nullopt when it is not there.
std::optional<std::string> queryValue(std::string_view target, std::string_view name) {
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
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        out += ' ';
      } else if (raw[i] == '%') {
        if (i + 2 >= raw.size()) return std::string(raw);
        int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
        if (hi < 0 || lo < 0) return std::string(raw);
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        out += raw[i];
      }
    }
    return out;
  }
  return std::nullopt;
}

bool isJSONType(std::string_view content_type) {
  return base::equal_fold(base::trim(content_type.substr(0, content_type.find(';'))), "application/json");
}

}  // namespace

http::Headers SecurityHeaders() {
  return {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
  };
}

bool LoopbackHost(std::string_view host) {
  auto hp = splitHostPort(host);
  if (!hp || (hp->has_port && !validPort(hp->port))) return false;
  std::string name(hp->host);
  if (name.starts_with("[")) {
    in6_addr a6{};
    return inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &a6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&a6);
  }
  if (base::equal_fold(name, "localhost")) return true;
  in_addr a4{};
  return inet_pton(AF_INET, name.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || host.empty()) return false;
  std::string_view authority = origin.substr(scheme_end + 3);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) return false;
  return comparable(authority) == comparable(host);
}

Server::Server(config::Store& cfg, auth::Manager& auth, supervisor::Manager& sup, std::string version,
               Reach reach)
    : cfg_(cfg), auth_(auth), sup_(sup), version_(std::move(version)), reach_(reach) {
  routes();
}

http::Handler Server::Handler() const {
  return [this](const http::Request& r) { return serve(r); };
}

http::Response Server::serve(const http::Request& r) const {
  Writer w;
  bool bad_host = false, cross_origin = false;
  std::string host = r.header("Host");
  bool loopback_only = reach_ == Reach::kLoopback;
  if (loopback_only && host.empty()) bad_host = true;
  for (const auto& [name, value] : r.headers) {
    if (loopback_only && base::equal_fold(name, "Host") && !LoopbackHost(value)) bad_host = true;
    if (base::equal_fold(name, "Origin") && !SameOrigin(value, host)) cross_origin = true;
  }
  if (bad_host) {
    fail(w, 403, faults::kRequestBadHost, faults::kRequestBadHostMsg);
    return w;
  }
  if (cross_origin) {
    fail(w, 403, faults::kRequestCrossOrigin, faults::kRequestCrossOriginMsg);
    return w;
  }
  http::Request routed = r;
  return mux_.dispatch(routed);
}

http::Handler Server::endpoint(Endpoint h) {
  return [this, h](const http::Request& r) {
    Writer w;
    (this->*h)(w, r);
    return w;
  };
}

http::Handler Server::protect(Endpoint h) {
  return [this, h](const http::Request& r) {
    Writer w;
    if (authorized(r)) {
      (this->*h)(w, r);
    } else {
      fail(w, 401, faults::kAuthRequired, faults::kAuthRequiredMsg);
    }
    return w;
  };
}

void Server::routes() {
  mux_.handle("GET /api/state", endpoint(&Server::handleState));
  mux_.handle("POST /api/setup", endpoint(&Server::handleSetup));
  mux_.handle("POST /api/login", endpoint(&Server::handleLogin));
  mux_.handle("POST /api/logout", endpoint(&Server::handleLogout));
  mux_.handle("POST /api/password", protect(&Server::handlePassword));

  mux_.handle("GET /api/rules", protect(&Server::handleListRules));
  mux_.handle("POST /api/rules", protect(&Server::handleCreateRule));
  mux_.handle("PUT /api/rules/{id}", protect(&Server::handleUpdateRule));
  mux_.handle("DELETE /api/rules/{id}", protect(&Server::handleDeleteRule));
  mux_.handle("POST /api/rules/{id}/start", protect(&Server::handleStartRule));
  mux_.handle("POST /api/rules/{id}/stop", protect(&Server::handleStopRule));
  mux_.handle("GET /api/rules/{id}/log", protect(&Server::handleRuleLog));
  mux_.handle("GET /api/rules/{id}/history", protect(&Server::handleRuleHistory));

  mux_.handle("GET /api/settings", protect(&Server::handleGetSettings));
  mux_.handle("PUT /api/settings", protect(&Server::handlePutSettings));

  mux_.handle("GET /api/health", endpoint(&Server::handleHealth));
  // Guarded by a session or Basic credentials, which handleMetrics checks itself.
  mux_.handle("GET /metrics", endpoint(&Server::handleMetrics));

  std::vector<http::StaticFile> files = assets();
  if (std::ranges::none_of(files, [](const http::StaticFile& f) { return f.path == "/index.html"; })) {
    throw base::Fatal{"web: admin panel assets are missing: open index.html: file does not exist"};
  }
  mux_.handle("GET /", http::static_files(std::move(files)));
}

bool Server::authorized(const http::Request& r) const {
  std::optional<std::string> token = r.cookie(kSessionCookie);
  return token && auth_.Valid(*token);
}

// ---- replies -------------------------------------------------------------------------------

void Server::writeJSON(Writer& w, int status, std::string json) {
  w.set_header("Content-Type", "application/json; charset=utf-8");
  w.set_header("Cache-Control", "no-store");
  w.status = status;
  w.body = std::move(json);
  w.body += '\n';
}

void Server::writeOK(Writer& w) {
  writeJSON(w, 200, R"({"ok":true})");
}

void Server::fail(Writer& w, int status, std::string_view code, std::string_view message) {
  base::json::Writer j;
  j.begin_object().key("code").string(code).key("error").string(message).end_object();
  writeJSON(w, status, j.take());
}

void Server::failErr(Writer& w, int status, const Error& err) {
  base::json::Writer j;
  j.begin_object();
  if (const faults::Coded* c = faults::Of(err)) {
    j.key("code").string(c->code());
    if (!c->detail().empty()) j.key("detail").string(c->detail());
    j.key("error").string(c->msg());
  } else {
    j.key("error").string(err.text());
  }
  j.end_object();
  writeJSON(w, status, j.take());
}

bool Server::readJSON(Writer& w, const http::Request& r, const Decoder& decode) {
  // The HTTP server hands over at most one byte past the limit; either way the rest of the body
  // was never read, so the connection cannot carry another request.
  bool over = r.body_truncated || r.body.size() > kMaxBody;
  if (over || !r.body_error.empty()) w.close = true;
  // A plain HTML form can send text/plain, form or multipart bodies to any site; none of them
  // is accepted, so only a script of the panel's own origin can change anything.
  if (!isJSONType(r.header("Content-Type"))) {
    fail(w, 415, faults::kRequestNotJSON, faults::kRequestNotJSONMsg);
    return false;
  }
  std::string_view body = r.body;
  if (body.size() > kMaxBody) body = body.substr(0, kMaxBody);

  Error err;
  base::Result<bj::value> parsed;
  if (!r.body_error.empty()) {
    err = Error::plain(r.body_error);
  } else if (!(parsed = base::json::parse_one(body))) {
    // A value cut off by the limit is too large rather than malformed.
    err = over && parsed.error().text() == "unexpected end of JSON input"
              ? Error::plain("http: request body too large")
              : parsed.error();
  } else {
    err = decode(*parsed);
  }
  if (err) {
    fail(w, 400, faults::kRequestMalformed, faults::kRequestMalformedMsg + err.text());
    return false;
  }
  return true;
}

void Server::setSession(Writer& w, const std::string& token) {
  http::Cookie c;
  c.name = kSessionCookie;
  c.value = token;
  c.path = "/";
  c.max_age = kSessionMaxAge;
  c.http_only = true;
  c.same_site = "Strict";
  w.headers.emplace_back("Set-Cookie", c.text());
}

// ---- request bodies ------------------------------------------------------------------------

namespace {

struct passwordRequest {
  std::string Password, OldPassword, NewPassword;

  Error decode(const bj::value& v) {
    using base::json::field;
    return base::json::decode_object(v, "web.passwordRequest",
                                     {field("password", Password, "passwordRequest.password"),
                                      field("old_password", OldPassword, "passwordRequest.old_password"),
                                      field("new_password", NewPassword, "passwordRequest.new_password")});
  }
};

struct ruleRequest {
  std::string Name, Source, Target, Transport, Audio;
  bool TranscodeHEVC = false, OnDemand = false;
  std::optional<bool> Enabled;  // absent or null: not given

  Error decode(const bj::value& v) {
    using base::json::field;
    return base::json::decode_object(v, "web.ruleRequest",
                                     {field("name", Name, "ruleRequest.name"),
                                      field("source", Source, "ruleRequest.source"),
                                      field("target", Target, "ruleRequest.target"),
                                      field("transport", Transport, "ruleRequest.transport"),
                                      field("audio", Audio, "ruleRequest.audio"),
                                      field("transcode_hevc", TranscodeHEVC, "ruleRequest.transcode_hevc"),
                                      field("on_demand", OnDemand, "ruleRequest.on_demand"),
                                      {"enabled", [this](const bj::value& e) -> Error {
                                         if (!e.is_bool())
                                           return base::json::type_error(e, "ruleRequest.enabled", "bool");
                                         Enabled = e.get_bool();
                                         return {};
                                       }}});
  }
};

struct settingsRequest {
  std::string Bind;
  std::int64_t Port = 0;  // a whole number of any size; the range is the settings' rule
  std::string Lang;

  Error decode(const bj::value& v) {
    using base::json::field;
    return base::json::decode_object(v, "web.settingsRequest",
                                     {field("bind", Bind, "settingsRequest.bind"),
                                      {"port",
                                       [this](const bj::value& p) -> Error {
                                         if (!p.is_int64())
                                           return base::json::type_error(p, "settingsRequest.port", "int");
                                         Port = p.get_int64();
                                         return {};
                                       }},
                                      field("lang", Lang, "settingsRequest.lang")});
  }
};

void writeRule(base::json::Writer& j, const config::Rule& r) {
  j.key("id").string(r.ID);
  j.key("name").string(r.Name);
  j.key("source").string(r.Source);
  j.key("target").string(r.Target);
  j.key("enabled").boolean(r.Enabled);
  j.key("transport").string(r.Transport);
  j.key("audio").string(r.Audio);
  j.key("transcode_hevc").boolean(r.TranscodeHEVC);
  j.key("on_demand").boolean(r.OnDemand);
}

}  // namespace

bool detail::readBody(http::Response& w, const http::Request& r, BodyKind kind) {
  switch (kind) {
    case BodyKind::kPassword: {
      passwordRequest req;
      return Server::readJSON(w, r, [&](const bj::value& v) { return req.decode(v); });
    }
    case BodyKind::kRule: {
      ruleRequest req;
      return Server::readJSON(w, r, [&](const bj::value& v) { return req.decode(v); });
    }
    case BodyKind::kSettings: {
      settingsRequest req;
      return Server::readJSON(w, r, [&](const bj::value& v) { return req.decode(v); });
    }
  }
  return false;
}

// ---- account -------------------------------------------------------------------------------

void Server::handleState(Writer& w, const http::Request& r) {
  base::json::Writer j;
  j.begin_object();
  j.key("needs_setup").boolean(auth_.NeedsSetup());
  j.key("authenticated").boolean(authorized(r));
  j.key("version").string(version_);
  j.key("lang").string(cfg_.Get().Lang);
  j.end_object();
  writeJSON(w, 200, j.take());
}

void Server::handleSetup(Writer& w, const http::Request& r) {
  passwordRequest req;
  if (!readJSON(w, r, [&](const bj::value& v) { return req.decode(v); })) return;
  if (Error e = auth_.SetInitialPassword(req.Password)) return failErr(w, 400, e);
  auto token = auth_.Login(req.Password);
  if (!token) return failErr(w, 500, token.error());
  setSession(w, *token);
  writeOK(w);
}

void Server::handleLogin(Writer& w, const http::Request& r) {
  passwordRequest req;
  if (!readJSON(w, r, [&](const bj::value& v) { return req.decode(v); })) return;
  auto token = auth_.Login(req.Password);
  if (!token) {
    if (faults::Is(token.error(), faults::AuthLocked())) return failErr(w, 429, token.error());
    return failErr(w, 401, token.error());
  }
  setSession(w, *token);
  writeOK(w);
}

void Server::handleLogout(Writer& w, const http::Request& r) {
  if (std::optional<std::string> token = r.cookie(kSessionCookie)) auth_.Logout(*token);
  http::Cookie c;
  c.name = kSessionCookie;
  c.path = "/";
  c.max_age = -1;  // Max-Age=0: delete now
  c.http_only = true;
  c.same_site = "Strict";
  w.headers.emplace_back("Set-Cookie", c.text());
  writeOK(w);
}

void Server::handlePassword(Writer& w, const http::Request& r) {
  passwordRequest req;
  if (!readJSON(w, r, [&](const bj::value& v) { return req.decode(v); })) return;
  if (Error e = auth_.ChangePassword(req.OldPassword, req.NewPassword)) return failErr(w, 400, e);
  // The new hash signs sessions from now on: give this browser a session under it.
  auto token = auth_.Login(req.NewPassword);
  if (!token) return failErr(w, 500, token.error());
  setSession(w, *token);
  writeOK(w);
}

// ---- rules ---------------------------------------------------------------------------------

void Server::handleListRules(Writer& w, const http::Request&) {
  std::vector<config::Rule> rules = cfg_.Rules();
  std::map<std::string, supervisor::Status> statuses = sup_.Statuses();
  base::json::Writer j;
  j.begin_array();
  for (const config::Rule& rule : rules) {
    j.begin_object();
    writeRule(j, rule);
    auto it = statuses.find(rule.ID);
    if (it != statuses.end()) {
      j.key("status").raw(it->second.json());
    } else {
      supervisor::Status fallback;
      fallback.ID = rule.ID;
      j.key("status").raw(fallback.json());
    }
    j.end_object();
  }
  j.end_array();
  writeJSON(w, 200, j.take());
}

void Server::handleCreateRule(Writer& w, const http::Request& r) {
  ruleRequest req;
  if (!readJSON(w, r, [&](const bj::value& v) { return req.decode(v); })) return;
  config::Rule rule;
  rule.Name = req.Name;
  rule.Source = req.Source;
  rule.Target = req.Target;
  rule.Enabled = req.Enabled.value_or(true);
  rule.Transport = req.Transport;
  rule.Audio = req.Audio;
  rule.TranscodeHEVC = req.TranscodeHEVC;
  rule.OnDemand = req.OnDemand;
  Error err = cfg_.Update([&](config::Config& c) -> Error {
    // Drawn under the store's lock, so no other create can take the same identifier meanwhile.
    rule.ID = config::FreeID(c.Rules, ids_);
    c.Rules.push_back(rule);
    return {};
  });
  if (err) return failErr(w, 400, err);
  sync();
  // The record as built from the request; the stored copy holds the normalised values.
  base::json::Writer j;
  j.begin_object();
  writeRule(j, rule);
  j.end_object();
  writeJSON(w, 200, j.take());
}

void Server::handleUpdateRule(Writer& w, const http::Request& r) {
  std::string id = r.param("id");
  ruleRequest req;
  if (!readJSON(w, r, [&](const bj::value& v) { return req.decode(v); })) return;
  respond(w, updateRule(id, [&](config::Rule& rule) {
            rule.Name = req.Name;
            rule.Source = req.Source;
            rule.Target = req.Target;
            rule.Transport = req.Transport;
            rule.Audio = req.Audio;
            rule.TranscodeHEVC = req.TranscodeHEVC;
            rule.OnDemand = req.OnDemand;
            if (req.Enabled) rule.Enabled = *req.Enabled;
          }));
}

void Server::handleDeleteRule(Writer& w, const http::Request& r) {
  std::string id = r.param("id");
  respond(w, cfg_.Update([&](config::Config& c) -> Error {
    auto it = std::ranges::find(c.Rules, id, &config::Rule::ID);
    if (it == c.Rules.end()) return faults::RuleNotFound();
    c.Rules.erase(it);
    return {};
  }));
}

void Server::handleStartRule(Writer& w, const http::Request& r) {
  respond(w, updateRule(r.param("id"), [](config::Rule& rule) { rule.Enabled = true; }));
}

void Server::handleStopRule(Writer& w, const http::Request& r) {
  respond(w, updateRule(r.param("id"), [](config::Rule& rule) { rule.Enabled = false; }));
}

void Server::handleRuleLog(Writer& w, const http::Request& r) {
  std::string id = r.param("id");
  if (!cfg_.Rule(id)) return failErr(w, 404, faults::RuleNotFound());
  std::optional<std::vector<std::string>> lines = sup_.Log(id);
  base::json::Writer j;
  j.begin_object().key("lines");
  if (!lines || lines->empty()) {
    j.null();
  } else {
    j.begin_array();
    for (const std::string& line : *lines) j.string(line);
    j.end_array();
  }
  j.end_object();
  writeJSON(w, 200, j.take());
}

void Server::handleRuleHistory(Writer& w, const http::Request& r) {
  std::string id = r.param("id");
  std::string name = queryValue(r.target, "window").value_or("1h");
  std::optional<supervisor::Window> window = supervisor::ParseWindow(name);
  if (!window) {
    return failErr(w, 400, faults::Detailed(faults::kRequestBadWindow, faults::kRequestBadWindowMsg, name));
  }
  if (!cfg_.Rule(id)) return failErr(w, 404, faults::RuleNotFound());
  std::optional<supervisor::HistoryView> view = sup_.History(id, *window);
  if (!view) {
    // Stored but not yet handed to the supervisor: a rule with no past.
    supervisor::History fresh(std::chrono::system_clock::now(), supervisor::kStopped);
    view = fresh.View(std::chrono::system_clock::now(), *window);
  }
  // Points are [state, min, max, mean] in kbit/s, the three rates null when no progress block
  // came in; a point with nothing known (before the history began) is null.
  base::json::Writer j;
  j.begin_object();
  j.key("window").string(supervisor::WindowName(*window));
  j.key("step").integer(view->step.count());
  j.key("start").string(base::format_rfc3339(view->start));
  j.key("points").begin_array();
  for (const supervisor::HistoryPoint& p : view->points) {
    if (p.worst.empty()) {
      j.null();
      continue;
    }
    j.begin_array().string(p.worst);
    if (p.has_bitrate) {
      j.integer(p.min_kbps).integer(p.max_kbps).integer(p.mean_kbps);
    } else {
      j.null().null().null();
    }
    j.end_array();
  }
  j.end_array();
  j.key("events").begin_array();
  for (const supervisor::HistoryEvent& e : view->events) {
    j.begin_object();
    j.key("at").string(base::format_rfc3339(e.at));
    j.key("from").string(e.from);
    j.key("to").string(e.to);
    if (!e.code.empty()) j.key("code").string(e.code);
    if (!e.detail.empty()) j.key("detail").string(e.detail);
    j.end_object();
  }
  j.end_array();
  j.end_object();
  writeJSON(w, 200, j.take());
}

Error Server::updateRule(const std::string& id, const std::function<void(config::Rule&)>& change) {
  return cfg_.Update([&](config::Config& c) -> Error {
    auto it = std::ranges::find(c.Rules, id, &config::Rule::ID);
    if (it == c.Rules.end()) return faults::RuleNotFound();
    change(*it);
    return {};
  });
}

void Server::respond(Writer& w, const Error& err) {
  if (faults::HasCode(err, "rule.not_found")) return failErr(w, 404, err);
  if (err) return failErr(w, 400, err);
  sync();
  writeOK(w);
}

void Server::sync() {
  // One step with respect to every other sync: the list applied last is never older than one
  // applied before it.
  std::lock_guard lock(sync_mu_);
  sup_.Apply(cfg_.Rules());
}

// ---- settings ------------------------------------------------------------------------------

void Server::handleGetSettings(Writer& w, const http::Request&) {
  config::Config c = cfg_.Get();
  base::json::Writer j;
  j.begin_object();
  j.key("bind").string(c.Web.Bind);
  j.key("port").integer(c.Web.Port);
  j.key("lang").string(c.Lang);
  j.end_object();
  writeJSON(w, 200, j.take());
}

void Server::handlePutSettings(Writer& w, const http::Request& r) {
  settingsRequest req;
  if (!readJSON(w, r, [&](const bj::value& v) { return req.decode(v); })) return;
  std::string bind = base::trim(req.Bind);
  if (bind != "127.0.0.1" && bind != "0.0.0.0") {
    return fail(w, 400, faults::kBindInvalid, faults::kBindInvalidMsg);
  }
  Error err = cfg_.Update([&](config::Config& c) -> Error {
    if (req.Port < INT32_MIN || req.Port > INT32_MAX) {
      return faults::With(faults::WebPortRange(), std::to_string(req.Port));
    }
    c.Web.Bind = bind;
    c.Web.Port = static_cast<std::int32_t>(req.Port);
    if (!req.Lang.empty()) c.Lang = req.Lang;
    return {};
  });
  if (err) return failErr(w, 400, err);
  writeOK(w);
}

// ---- monitoring ----------------------------------------------------------------------------

void Server::handleHealth(Writer& w, const http::Request&) {
  // Answering at all shows the HTTP side is alive; the settings show the rest can work. A write
  // of the settings that hangs (a stuck disk) holds them locked, and that is what 503 reports.
  if (!cfg_.TryGet(health_wait_)) return writeJSON(w, 503, R"({"ok":false})");
  writeOK(w);
}

void Server::handleMetrics(Writer& w, const http::Request& r) {
  if (!authorized(r)) {
    std::string credentials = r.header("Authorization");
    Error err = credentials.empty() ? Error::plain("no credentials") : auth_.CheckBasic(credentials);
    if (faults::Is(err, faults::AuthLocked())) return failErr(w, 429, err);
    if (err) {
      w.set_header("WWW-Authenticate", R"(Basic realm="tarvix", charset="UTF-8")");
      if (faults::Is(err, faults::AuthPasswordWrong())) return failErr(w, 401, err);
      return fail(w, 401, faults::kAuthRequired, faults::kAuthRequiredMsg);
    }
  }

  std::vector<config::Rule> rules = cfg_.Rules();
  std::map<std::string, supervisor::Status> statuses = sup_.Statuses();
  const auto now = std::chrono::system_clock::now();
  std::vector<supervisor::Status> st;  // in the rules' order
  st.reserve(rules.size());
  for (const config::Rule& rule : rules) {
    auto it = statuses.find(rule.ID);
    supervisor::Status s;
    if (it != statuses.end()) {
      s = it->second;
    } else {
      s.ID = rule.ID;
    }
    st.push_back(std::move(s));
  }
  auto labels = [&](std::size_t i) { return metrics::Labels{{"id", rules[i].ID}, {"name", rules[i].Name}}; };
  auto onAir = [&](std::size_t i) { return st[i].State_ == supervisor::kRunning; };

  metrics::Writer m;
  m.Family("tarvix_build_info", "gauge", "The agent's version; always 1.")
      .Sample("tarvix_build_info", {{"version", version_}}, 1);
  m.Family("tarvix_relay_up", "gauge", "1 while the relay is on air, else 0.");
  for (std::size_t i = 0; i < rules.size(); ++i) m.Sample("tarvix_relay_up", labels(i), onAir(i) ? 1 : 0);
  m.Family("tarvix_relay_state", "gauge", "The relay's state: 1 for the current one, 0 for the others.");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    for (const supervisor::State* s : {&supervisor::kStopped, &supervisor::kStarting, &supervisor::kWaiting,
                                       &supervisor::kRunning, &supervisor::kError}) {
      metrics::Labels l = labels(i);
      l.emplace_back("state", *s);
      m.Sample("tarvix_relay_state", l, st[i].State_ == *s ? 1 : 0);
    }
  }
  // In bytes, the base unit Prometheus' own checker insists on (a name in bits fails its lint).
  m.Family("tarvix_relay_bitrate_bytes_per_second", "gauge",
           "Output bitrate ffmpeg last reported while on air, in bytes per second; 0 when there is none.");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    std::optional<double> kbps = onAir(i) ? supervisor::ParseBitrate(st[i].Bitrate) : std::nullopt;
    m.Sample("tarvix_relay_bitrate_bytes_per_second", labels(i), kbps ? *kbps * 1000 / 8 : 0);
  }
  m.Family("tarvix_relay_output_bytes", "gauge",
           "Bytes the current ffmpeg run has written; 0 while not on air.");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    m.Sample("tarvix_relay_output_bytes", labels(i), onAir(i) ? static_cast<double>(st[i].Bytes) : 0);
  }
  m.Family("tarvix_relay_restarts_total", "counter",
           "Failed attempts since the rule was added or the agent started.");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    m.Sample("tarvix_relay_restarts_total", labels(i), static_cast<double>(st[i].Restarts));
  }
  m.Family("tarvix_relay_on_air_seconds", "gauge",
           "Seconds the current run has been on air; 0 while not on air.");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    double secs = 0;
    if (onAir(i) && st[i].StartedAt)
      secs = std::max(0.0, std::chrono::duration<double>(now - *st[i].StartedAt).count());
    m.Sample("tarvix_relay_on_air_seconds", labels(i), std::floor(secs * 1000) / 1000);
  }
  m.Family("tarvix_relay_last_error_info", "gauge",
           "The relay's last error by its code (empty for an error without one); only while it has one.");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (st[i].LastError.empty()) continue;
    metrics::Labels l = labels(i);
    l.emplace_back("code", st[i].ErrorCode);
    m.Sample("tarvix_relay_last_error_info", l, 1);
  }
  if (auto proc = metrics::ReadProcess()) metrics::WriteProcess(m, *proc);

  w.status = 200;
  w.set_header("Content-Type", metrics::kContentType);
  w.set_header("Cache-Control", "no-store");
  w.body = m.Take();
}

}  // namespace tarvix::web
