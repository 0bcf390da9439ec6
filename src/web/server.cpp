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
#include "base/url.hpp"
#include "config/codec.hpp"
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

std::optional<HostPort> SplitHostPort(std::string_view s) {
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

bool ValidPort(std::string_view p) {
  return !p.empty() && p.size() <= 5 && std::ranges::all_of(p, [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoi(std::string(p)) <= 65535;
}

// Lower case, without a default port: the form two authorities are compared in.
std::string Comparable(std::string_view authority) {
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

bool IsJSONType(std::string_view content_type) {
  return base::EqualFold(base::Trim(content_type.substr(0, content_type.find(';'))), "application/json");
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
  auto hp = SplitHostPort(host);
  if (!hp || (hp->has_port && !ValidPort(hp->port))) return false;
  std::string name(hp->host);
  if (name.starts_with("[")) {
    in6_addr a6{};
    return inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &a6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&a6);
  }
  if (base::EqualFold(name, "localhost")) return true;
  in_addr a4{};
  return inet_pton(AF_INET, name.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || host.empty()) return false;
  std::string_view authority = origin.substr(scheme_end + 3);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) return false;
  return Comparable(authority) == Comparable(host);
}

Server::Server(config::Store& cfg, auth::Manager& auth, supervisor::Manager& sup, std::string version,
               Reach reach)
    : cfg_(cfg), auth_(auth), sup_(sup), version_(std::move(version)), reach_(reach) {
  Routes();
}

http::Handler Server::Handler() const {
  return [this](const http::Request& r) { return Serve(r); };
}

std::function<bool(const http::Request&)> Server::Quick() const {
  return [this](const http::Request& r) { return mux_.Quick(r); };
}

std::function<bool(const http::Request&)> Server::Trusted() const {
  return [this](const http::Request& r) { return Authorized(r); };
}

http::Response BusyReply() {
  http::Response w;
  Server::FailErr(w, 503, faults::ServerBusy());
  w.SetHeader("Retry-After", "1");
  return w;
}

http::Response Server::Serve(const http::Request& r) const {
  http::Response w;
  bool bad_host = false, cross_origin = false;
  std::string host = r.Header("Host");
  bool loopback_only = reach_ == Reach::kLoopback;
  if (loopback_only && host.empty()) bad_host = true;
  for (const auto& [name, value] : r.headers) {
    if (loopback_only && base::EqualFold(name, "Host") && !LoopbackHost(value)) bad_host = true;
    if (base::EqualFold(name, "Origin") && !SameOrigin(value, host)) cross_origin = true;
  }
  if (bad_host) {
    Fail(w, 403, faults::kRequestBadHost, faults::kRequestBadHostMsg);
    return w;
  }
  if (cross_origin) {
    Fail(w, 403, faults::kRequestCrossOrigin, faults::kRequestCrossOriginMsg);
    return w;
  }
  http::Request routed = r;
  return mux_.Dispatch(routed);
}

http::Handler Server::Open(Endpoint h) {
  return [this, h](const http::Request& r) {
    http::Response w;
    (this->*h)(w, r);
    return w;
  };
}

http::Handler Server::Protect(Endpoint h) {
  return [this, h](const http::Request& r) {
    http::Response w;
    if (Authorized(r)) {
      (this->*h)(w, r);
    } else {
      Fail(w, 401, faults::kAuthRequired, faults::kAuthRequiredMsg);
    }
    return w;
  };
}

void Server::Routes() {
  // Quick: answered from memory on the io thread (logout checks the token's signature, and
  // stores nothing else). The rest may wait on a password hash, the disk or a relay's stop, and
  // get threads of their own.
  constexpr http::Work kQuick = http::Work::kQuick;
  mux_.Handle("GET /api/state", Open(&Server::HandleState), kQuick);
  mux_.Handle("POST /api/setup", Open(&Server::HandleSetup));
  mux_.Handle("POST /api/login", Open(&Server::HandleLogin));
  mux_.Handle("POST /api/logout", Open(&Server::HandleLogout), kQuick);
  mux_.Handle("POST /api/password", Protect(&Server::HandlePassword));

  mux_.Handle("GET /api/rules", Protect(&Server::HandleListRules), kQuick);
  mux_.Handle("POST /api/rules", Protect(&Server::HandleCreateRule));
  mux_.Handle("PUT /api/rules/{id}", Protect(&Server::HandleUpdateRule));
  mux_.Handle("DELETE /api/rules/{id}", Protect(&Server::HandleDeleteRule));
  mux_.Handle("POST /api/rules/{id}/start", Protect(&Server::HandleStartRule));
  mux_.Handle("POST /api/rules/{id}/stop", Protect(&Server::HandleStopRule));
  mux_.Handle("GET /api/rules/{id}/log", Protect(&Server::HandleRuleLog), kQuick);
  mux_.Handle("GET /api/rules/{id}/history", Protect(&Server::HandleRuleHistory), kQuick);

  mux_.Handle("GET /api/settings", Protect(&Server::HandleGetSettings), kQuick);
  mux_.Handle("PUT /api/settings", Protect(&Server::HandlePutSettings));

  mux_.Handle("GET /api/health", Open(&Server::HandleHealth));
  // Guarded by a session or Basic credentials, which HandleMetrics checks itself.
  mux_.Handle("GET /metrics", Open(&Server::HandleMetrics));

  std::vector<http::StaticFile> files = Assets();
  if (std::ranges::none_of(files, [](const http::StaticFile& f) { return f.path == "/index.html"; })) {
    throw base::Fatal{"web: admin panel assets are missing: open index.html: file does not exist"};
  }
  mux_.Handle("GET /", http::StaticFiles(std::move(files)), kQuick);
}

bool Server::Authorized(const http::Request& r) const {
  std::optional<std::string> token = r.Cookie(kSessionCookie);
  return token && auth_.Valid(*token);
}

// ---- replies -------------------------------------------------------------------------------

void Server::WriteJSON(http::Response& w, int status, std::string json) {
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.status = status;
  w.body = std::move(json);
  w.body += '\n';
}

void Server::WriteOK(http::Response& w) {
  WriteJSON(w, 200, R"({"ok":true})");
}

void Server::Fail(http::Response& w, int status, std::string_view code, std::string_view message) {
  base::json::Writer j;
  j.BeginObject().Key("code").String(code).Key("error").String(message).EndObject();
  WriteJSON(w, status, j.Take());
}

void Server::FailErr(http::Response& w, int status, const Error& err) {
  base::json::Writer j;
  j.BeginObject();
  if (const faults::Coded* c = faults::Of(err)) {
    j.Key("code").String(c->Code());
    if (!c->Detail().empty()) j.Key("detail").String(c->Detail());
    j.Key("error").String(c->Msg());
  } else {
    j.Key("error").String(err.Text());
  }
  j.EndObject();
  WriteJSON(w, status, j.Take());
}

bool Server::ReadJSON(http::Response& w, const http::Request& r, const Decoder& decode) {
  // The HTTP server hands over at most one byte past the limit; either way the rest of the body
  // was never read, so the connection cannot carry another request.
  bool over = r.body_truncated || r.body.size() > kMaxBody;
  if (over || !r.body_error.empty()) w.close = true;
  // A plain HTML form can send text/plain, form or multipart bodies to any site; none of them
  // is accepted, so only a script of the panel's own origin can change anything.
  if (!IsJSONType(r.Header("Content-Type"))) {
    Fail(w, 415, faults::kRequestNotJSON, faults::kRequestNotJSONMsg);
    return false;
  }
  std::string_view body = r.body;
  if (body.size() > kMaxBody) body = body.substr(0, kMaxBody);

  Error err;
  base::Result<bj::value> parsed;
  if (!r.body_error.empty()) {
    err = Error::Plain(r.body_error);
  } else if (!(parsed = base::json::ParseOne(body))) {
    // A value cut off by the limit is too large rather than malformed.
    err = over && base::json::Truncated(parsed.error()) ? Error::Plain("http: request body too large")
                                                        : parsed.error();
  } else {
    err = decode(*parsed);
  }
  if (err) {
    Fail(w, 400, faults::kRequestMalformed, faults::kRequestMalformedMsg + err.Text());
    return false;
  }
  return true;
}

void Server::SetSession(http::Response& w, const std::string& token) {
  http::Cookie c;
  c.name = kSessionCookie;
  c.value = token;
  c.path = "/";
  c.max_age = kSessionMaxAge;
  c.http_only = true;
  c.same_site = "Strict";
  w.headers.emplace_back("Set-Cookie", c.Text());
}

// ---- request bodies ------------------------------------------------------------------------

namespace {

struct PasswordRequest {
  std::string password, old_password, new_password;

  Error Decode(const bj::value& v) {
    using base::json::Bind;
    return base::json::DecodeObject(v, "web.passwordRequest",
                                    {Bind("password", password, "passwordRequest.password"),
                                     Bind("old_password", old_password, "passwordRequest.old_password"),
                                     Bind("new_password", new_password, "passwordRequest.new_password")});
  }
};

struct SettingsRequest {
  std::string bind;
  std::int64_t port = 0;  // a whole number of any size; the range is the settings' rule
  std::string lang;

  Error Decode(const bj::value& v) {
    using base::json::Bind;
    return base::json::DecodeObject(v, "web.settingsRequest",
                                    {Bind("bind", bind, "settingsRequest.bind"),
                                     {"port",
                                      [this](const bj::value& p) -> Error {
                                        if (!p.is_int64())
                                          return base::json::TypeError(p, "settingsRequest.port", "int");
                                        port = p.get_int64();
                                        return {};
                                      }},
                                     Bind("lang", lang, "settingsRequest.lang")});
  }
};

}  // namespace

bool detail::ReadBody(http::Response& w, const http::Request& r, BodyKind kind) {
  switch (kind) {
    case BodyKind::kPassword: {
      PasswordRequest req;
      return Server::ReadJSON(w, r, [&](const bj::value& v) { return req.Decode(v); });
    }
    case BodyKind::kRule: {
      config::RuleRequest req;
      return Server::ReadJSON(w, r, [&](const bj::value& v) { return config::DecodeRuleRequest(v, req); });
    }
    case BodyKind::kSettings: {
      SettingsRequest req;
      return Server::ReadJSON(w, r, [&](const bj::value& v) { return req.Decode(v); });
    }
  }
  return false;
}

// ---- account -------------------------------------------------------------------------------

void Server::HandleState(http::Response& w, const http::Request& r) {
  base::json::Writer j;
  j.BeginObject();
  j.Key("needs_setup").Boolean(auth_.NeedsSetup());
  j.Key("authenticated").Boolean(Authorized(r));
  j.Key("version").String(version_);
  j.Key("lang").String(cfg_.Snapshot()->lang);
  j.EndObject();
  WriteJSON(w, 200, j.Take());
}

void Server::HandleSetup(http::Response& w, const http::Request& r) {
  PasswordRequest req;
  if (!ReadJSON(w, r, [&](const bj::value& v) { return req.Decode(v); })) return;
  if (Error e = auth_.SetInitialPassword(req.password)) return FailErr(w, 400, e);
  auto token = auth_.Login(req.password);
  if (!token) return FailErr(w, 500, token.error());
  SetSession(w, *token);
  WriteOK(w);
}

void Server::HandleLogin(http::Response& w, const http::Request& r) {
  PasswordRequest req;
  if (!ReadJSON(w, r, [&](const bj::value& v) { return req.Decode(v); })) return;
  auto token = auth_.Login(req.password);
  if (!token) {
    if (faults::Is(token.error(), faults::AuthLocked())) return FailErr(w, 429, token.error());
    return FailErr(w, 401, token.error());
  }
  SetSession(w, *token);
  WriteOK(w);
}

void Server::HandleLogout(http::Response& w, const http::Request& r) {
  if (std::optional<std::string> token = r.Cookie(kSessionCookie)) auth_.Logout(*token);
  http::Cookie c;
  c.name = kSessionCookie;
  c.path = "/";
  c.max_age = -1;  // Max-Age=0: delete now
  c.http_only = true;
  c.same_site = "Strict";
  w.headers.emplace_back("Set-Cookie", c.Text());
  WriteOK(w);
}

void Server::HandlePassword(http::Response& w, const http::Request& r) {
  PasswordRequest req;
  if (!ReadJSON(w, r, [&](const bj::value& v) { return req.Decode(v); })) return;
  if (Error e = auth_.ChangePassword(req.old_password, req.new_password)) {
    return FailErr(w, faults::Is(e, faults::AuthLocked()) ? 429 : 400, e);
  }
  // The new hash signs sessions from now on: give this browser a session under it.
  auto token = auth_.Login(req.new_password);
  if (!token) return FailErr(w, 500, token.error());
  SetSession(w, *token);
  WriteOK(w);
}

// ---- rules ---------------------------------------------------------------------------------

std::shared_ptr<const Server::EncodedRules> Server::RulesOf(std::shared_ptr<const config::Config> cfg) {
  {
    std::lock_guard lk(rules_mu_);
    if (rules_ && rules_->snapshot == cfg) return rules_;
  }
  auto enc = std::make_shared<EncodedRules>();
  enc->heads.reserve(cfg->rules.size());
  for (const config::Rule& rule : cfg->rules) {
    base::json::Writer j;
    j.BeginObject();
    config::WriteRule(j, rule);
    j.Key("status");
    // What comes before the rule in the array: its start, or the end of the rule before.
    enc->heads.push_back((enc->heads.empty() ? "[" : "},") + j.Take());
  }
  enc->snapshot = std::move(cfg);
  std::lock_guard lk(rules_mu_);
  rules_ = enc;
  return enc;
}

void Server::HandleListRules(http::Response& w, const http::Request&) {
  std::shared_ptr<const EncodedRules> enc = RulesOf(cfg_.Snapshot());
  const std::vector<config::Rule>& rules = enc->snapshot->rules;
  std::vector<std::shared_ptr<const std::string>> statuses = sup_.StatusJson(rules);
  // The array of objects a JSON writer would make, sent from the kept encodings as they are:
  // each rule's members, then its status. Nothing is copied into one body, which at some 100
  // KB a request cost more than everything else the reply takes.
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.status = 200;
  w.pieces.reserve(2 * rules.size() + 1);
  w.keep.reserve(rules.size() + 1);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    std::shared_ptr<const std::string> status = std::move(statuses[i]);
    if (!status) {
      supervisor::Status fallback;
      fallback.id = rules[i].id;
      status = std::make_shared<const std::string>(fallback.Json());
    }
    w.pieces.push_back(enc->heads[i]);
    w.pieces.push_back(*status);
    w.keep.push_back(std::move(status));
  }
  w.pieces.push_back(rules.empty() ? "[]\n" : "}]\n");
  w.keep.push_back(std::move(enc));
}

void Server::HandleCreateRule(http::Response& w, const http::Request& r) {
  config::RuleRequest req;
  if (!ReadJSON(w, r, [&](const bj::value& v) { return config::DecodeRuleRequest(v, req); })) return;
  config::Rule rule = req.rule;
  rule.enabled = req.enabled.value_or(true);
  Error err = cfg_.Update([&](config::Config& c) -> Error {
    // Drawn under the store's lock, so no other create can take the same identifier meanwhile.
    rule.id = config::FreeID(c.rules, ids_);
    c.rules.push_back(rule);
    return {};
  });
  if (err) return FailErr(w, 400, err);
  Sync();
  // The record as built from the request; the stored copy holds the normalised values.
  base::json::Writer j;
  j.BeginObject();
  config::WriteRule(j, rule);
  j.EndObject();
  WriteJSON(w, 200, j.Take());
}

void Server::HandleUpdateRule(http::Response& w, const http::Request& r) {
  std::string id = r.Param("id");
  config::RuleRequest req;
  if (!ReadJSON(w, r, [&](const bj::value& v) { return config::DecodeRuleRequest(v, req); })) return;
  Respond(w, UpdateRule(id, [&](config::Rule& rule) {
            // Every setting from the request; the identifier stays, and so does the enabled
            // flag unless the request gives one.
            config::Rule updated = req.rule;
            updated.id = rule.id;
            updated.enabled = req.enabled.value_or(rule.enabled);
            rule = std::move(updated);
          }));
}

void Server::HandleDeleteRule(http::Response& w, const http::Request& r) {
  std::string id = r.Param("id");
  Respond(w, cfg_.Update([&](config::Config& c) -> Error {
    auto it = std::ranges::find(c.rules, id, &config::Rule::id);
    if (it == c.rules.end()) return faults::RuleNotFound();
    c.rules.erase(it);
    return {};
  }));
}

void Server::HandleStartRule(http::Response& w, const http::Request& r) {
  Respond(w, UpdateRule(r.Param("id"), [](config::Rule& rule) { rule.enabled = true; }));
}

void Server::HandleStopRule(http::Response& w, const http::Request& r) {
  Respond(w, UpdateRule(r.Param("id"), [](config::Rule& rule) { rule.enabled = false; }));
}

void Server::HandleRuleLog(http::Response& w, const http::Request& r) {
  std::string id = r.Param("id");
  if (!cfg_.Rule(id)) return FailErr(w, 404, faults::RuleNotFound());
  std::optional<std::vector<std::string>> lines = sup_.Log(id);
  base::json::Writer j;
  j.BeginObject().Key("lines");
  if (!lines || lines->empty()) {
    j.Null();
  } else {
    j.BeginArray();
    for (const std::string& line : *lines) j.String(line);
    j.EndArray();
  }
  j.EndObject();
  WriteJSON(w, 200, j.Take());
}

void Server::HandleRuleHistory(http::Response& w, const http::Request& r) {
  std::string id = r.Param("id");
  std::string name = QueryValue(r.target, "window").value_or("1h");
  std::optional<supervisor::Window> window = supervisor::ParseWindow(name);
  if (!window) {
    return FailErr(w, 400, faults::Detailed(faults::kRequestBadWindow, faults::kRequestBadWindowMsg, name));
  }
  if (!cfg_.Rule(id)) return FailErr(w, 404, faults::RuleNotFound());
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

Error Server::UpdateRule(const std::string& id, const std::function<void(config::Rule&)>& change) {
  return cfg_.Update([&](config::Config& c) -> Error {
    auto it = std::ranges::find(c.rules, id, &config::Rule::id);
    if (it == c.rules.end()) return faults::RuleNotFound();
    change(*it);
    return {};
  });
}

void Server::Respond(http::Response& w, const Error& err) {
  if (faults::Is(err, faults::RuleNotFound())) return FailErr(w, 404, err);
  if (err) return FailErr(w, 400, err);
  Sync();
  WriteOK(w);
}

void Server::Sync() {
  // One step with respect to every other sync: the list applied last is never older than one
  // applied before it.
  std::lock_guard lock(sync_mu_);
  sup_.Apply(cfg_.Rules());
}

// ---- settings ------------------------------------------------------------------------------

void Server::HandleGetSettings(http::Response& w, const http::Request&) {
  const auto cfg = cfg_.Snapshot();
  const config::Config& c = *cfg;
  base::json::Writer j;
  j.BeginObject();
  j.Key("bind").String(c.web.bind);
  j.Key("port").Integer(c.web.port);
  j.Key("lang").String(c.lang);
  j.EndObject();
  WriteJSON(w, 200, j.Take());
}

void Server::HandlePutSettings(http::Response& w, const http::Request& r) {
  SettingsRequest req;
  if (!ReadJSON(w, r, [&](const bj::value& v) { return req.Decode(v); })) return;
  std::string bind = base::Trim(req.bind);
  if (bind != "127.0.0.1" && bind != "0.0.0.0") {
    return Fail(w, 400, faults::kBindInvalid, faults::kBindInvalidMsg);
  }
  Error err = cfg_.Update([&](config::Config& c) -> Error {
    if (req.port < INT32_MIN || req.port > INT32_MAX) {
      return faults::With(faults::WebPortRange(), std::to_string(req.port));
    }
    c.web.bind = bind;
    c.web.port = static_cast<std::int32_t>(req.port);
    if (!req.lang.empty()) c.lang = req.lang;
    return {};
  });
  if (err) return FailErr(w, 400, err);
  WriteOK(w);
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
    Error err = credentials.empty() ? Error::Plain("no credentials") : auth_.CheckBasic(credentials);
    if (faults::Is(err, faults::AuthLocked())) return FailErr(w, 429, err);
    if (err) {
      w.SetHeader("WWW-Authenticate", R"(Basic realm="tarvix", charset="UTF-8")");
      if (faults::Is(err, faults::AuthPasswordWrong())) return FailErr(w, 401, err);
      return Fail(w, 401, faults::kAuthRequired, faults::kAuthRequiredMsg);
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
