#include "web/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "faults/faults.hpp"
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
       "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action "
       "'self'"},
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
  return [this](const http::Request& r) {
    if (Authorized(r)) return true;
    std::string credentials = r.Header("Authorization");
    return !credentials.empty() && auth_.PeekBearer(credentials).has_value();
  };
}

http::Response BusyReply() {
  http::Response w;
  Server::Fail(w, 503, faults::ServerBusy());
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
    // Over TLS the panel's own pages are https ones: an http page of the same host is not ours.
    if (base::EqualFold(name, "Origin") &&
        (!SameOrigin(value, host) || (r.secure && !base::EqualFold(value.substr(0, 8), "https://")))) {
      cross_origin = true;
    }
  }
  if (bad_host) {
    Fail(w, 403, faults::RequestBadHost());
    return w;
  }
  if (cross_origin) {
    Fail(w, 403, faults::RequestCrossOrigin());
    return w;
  }
  http::Request routed = r;
  w = mux_.Dispatch(routed);
  // A cookie set over HTTPS never travels back in the clear.
  if (r.secure) {
    for (auto& [name, value] : w.headers) {
      if (base::EqualFold(name, "Set-Cookie")) value += "; Secure";
    }
  }
  return w;
}

http::Handler Server::Open(Endpoint h) {
  return [this, h](const http::Request& r) {
    http::Response w;
    (this->*h)(w, r);
    return w;
  };
}

http::Handler Server::Protect(Endpoint h, Access access) {
  return [this, h, access](const http::Request& r) {
    http::Response w;
    if (Allow(w, r, access)) (this->*h)(w, r);
    return w;
  };
}

bool Server::MayChange(const http::Request& r) const {
  return Authorized(r) || auth_.PeekBearer(r.Header("Authorization")) == auth::Scope::kAdmin;
}

bool Server::Allow(http::Response& w, const http::Request& r, Access access) {
  if (Authorized(r)) return true;
  std::string credentials = r.Header("Authorization");
  if (credentials.empty()) {
    Fail(w, 401, faults::AuthRequired());
    return false;
  }
  base::Result<auth::Scope> scope = auth_.CheckBearer(credentials);
  if (!scope) {
    if (faults::Is(scope.error(), faults::AuthLocked())) {
      Fail(w, 429, scope.error());
    } else if (faults::Is(scope.error(), faults::AuthTokenWrong())) {
      w.SetHeader("WWW-Authenticate", R"(Bearer realm="tarvix", error="invalid_token")");
      Fail(w, 401, scope.error());
    } else {
      Fail(w, 401, faults::AuthRequired());
    }
    return false;
  }
  if (access == Access::kSession) {
    Fail(w, 403, faults::AuthSessionRequired());
    return false;
  }
  if (access == Access::kAdmin && *scope != auth::Scope::kAdmin) {
    Fail(w, 403, faults::AuthScope());
    return false;
  }
  return true;
}

void Server::Route(std::string_view pattern, Endpoint h, Access access, http::Work work) {
  bool open = access == Access::kOpen || access == Access::kMonitor;
  mux_.Handle(pattern, open ? Open(h) : Protect(h, access), work);
  route_list_.push_back({std::string(pattern), access});
}

void Server::Routes() {
  // Quick: answered from memory on the io thread (logout checks the token's signature, and
  // stores nothing else; an API token costs one SHA-256). The rest may wait on a password hash, the disk or a
  // relay's stop, and get threads of their own.
  constexpr http::Work kQuick = http::Work::kQuick;
  constexpr Access kOpen = Access::kOpen, kRead = Access::kRead, kAdmin = Access::kAdmin,
                   kSession = Access::kSession;
  Route("GET /api/state", &Server::HandleState, kOpen, kQuick);
  Route("POST /api/setup", &Server::HandleSetup, kOpen);
  Route("POST /api/login", &Server::HandleLogin, kOpen);
  Route("POST /api/logout", &Server::HandleLogout, kOpen, kQuick);
  Route("POST /api/password", &Server::HandlePassword, kSession);

  Route("GET /api/rules", &Server::HandleListRules, kRead, kQuick);
  Route("POST /api/rules", &Server::HandleCreateRule, kAdmin);
  Route("PUT /api/rules/{id}", &Server::HandleUpdateRule, kAdmin);
  Route("DELETE /api/rules/{id}", &Server::HandleDeleteRule, kAdmin);
  Route("POST /api/rules/{id}/start", &Server::HandleStartRule, kAdmin);
  Route("POST /api/rules/{id}/stop", &Server::HandleStopRule, kAdmin);
  Route("GET /api/rules/{id}/log", &Server::HandleRuleLog, kRead, kQuick);
  Route("GET /api/rules/{id}/history", &Server::HandleRuleHistory, kRead, kQuick);
  // Quick: a picture is answered from memory or taken on the supervisor's loop, answering later.
  Route("GET /api/rules/{id}/snapshot", &Server::HandleRuleSnapshot, kRead, kQuick);

  Route("GET /api/settings", &Server::HandleGetSettings, kRead, kQuick);
  Route("PUT /api/settings", &Server::HandlePutSettings, kAdmin);

  // Quick: the check runs on the supervisor's loop and answers later.
  Route("POST /api/check", &Server::HandleCheck, kAdmin, kQuick);

  Route("GET /api/tokens", &Server::HandleListTokens, kSession, kQuick);
  Route("POST /api/tokens", &Server::HandleCreateToken, kSession);
  Route("DELETE /api/tokens/{id}", &Server::HandleRevokeToken, kSession);

  Route("GET /api/health", &Server::HandleHealth, kOpen);
  // Guarded by a session, a token or Basic credentials, which HandleMetrics checks itself.
  Route("GET /metrics", &Server::HandleMetrics, Access::kMonitor);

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

void Server::Fail(http::Response& w, int status, const Error& err) {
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
    Fail(w, 415, faults::RequestNotJSON());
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
    Fail(w, 400, faults::RequestMalformed(err.Text()));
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

}  // namespace tarvix::web
