// The admin API and panel. Server maps the JSON routes under /api/ (account, rules, settings)
// and the compiled-in panel files onto an http::Router; the agent installs Handler() in its HTTP
// server. Every change is written through the settings store first; only then is the store's
// complete rule list handed to the supervisor (sync), so the relays follow what is on disk.
//
// No other site may drive the panel. Before any route runs, Handler() refuses (403, nothing
// done) a request whose Origin names another host or port than its Host, and, while the panel
// listens on a loopback address, one whose Host is not a loopback name (a rebound DNS name
// would otherwise reach it). A body read as JSON must be sent as application/json (415), which
// no plain HTML form can do. Over HTTPS the Origin must be an https one and cookies are Secure.
// SecurityHeaders() keep the panel out of frames and its files from
// being read as anything else.
//
// Access: every route but the account's first steps, the health check and the panel's files
// needs the panel's session cookie or an API token (Authorization: Bearer). A read token may GET
// the rules (their addresses with passwords and stream keys masked), their logs and history, the
// settings and the metrics; an admin token may also change rules and settings; only a session
// changes the password and manages the tokens (/api/tokens). A wrong token is refused like a
// wrong password (counted towards the lockout); a bearer request needs no Origin, and every
// other check holds for it.
//
// Monitoring: GET /metrics answers the Prometheus text format to the panel's session, an API
// token of either scope or HTTP Basic credentials (any user name, the admin password; checked
// like a login, an accepted header remembered for a while by the auth manager). GET /api/health needs no
// session and says only whether the agent serves and can read its settings: {"ok":true} 200, else 503.
//
// Thread safety: handlers run concurrently on the HTTP server's threads. Server itself is fixed
// after construction apart from one lock that makes each sync (read the rules, Apply) a single
// step, and the rule list's encoded settings, kept for the latest snapshot under a lock of their
// own that is never held while encoding, and the HTTPS mode and fingerprint in use, under a third
// lock held for a copy; all other shared state lives in the store, the auth manager and the
// supervisor, which guard themselves. Those three are borrowed: they must outlive the Server, and the Server
// must outlive every call of Handler(). Construction throws base::Fatal when the panel's files are missing
// from the program.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "auth/auth.hpp"
#include "base/error.hpp"
#include "config/store.hpp"
#include "http/http.hpp"
#include "supervisor/supervisor.hpp"

namespace tarvix::web {

namespace detail {
enum class BodyKind;
bool ReadBody(http::Response& w, const http::Request& r, BodyKind kind);
}  // namespace detail

// Name of the session cookie and its lifetime in seconds (the token's).
inline constexpr const char* kSessionCookie = "tarvix_session";
inline constexpr int kSessionMaxAge = std::chrono::seconds(auth::kSessionTTL).count();
// Request bodies are read up to this many bytes; a JSON value must end within them.
inline constexpr std::size_t kMaxBody = 65536;

// The panel's files compiled into the program ("/index.html", "/app.js", ...).
std::vector<http::StaticFile> Assets();

// The answer to a request the HTTP server has no room for (http::Server::Options::busy): 503
// with the coded error "server.busy" and "Retry-After: 1".
http::Response BusyReply();

// Headers for every reply of the admin server: no sniffing, no framing, no referrer, and a
// content security policy the panel works under.
http::Headers SecurityHeaders();

// Where the panel listens, which decides the Host names it answers to.
enum class Reach {
  kLoopback,  // a loopback address: only loopback Host names (127.0.0.0/8, [::1], localhost)
  kNetwork,   // any other address (0.0.0.0 among them): every Host
};

// A Host header value naming loopback: an IPv4 loopback literal, [::1] or localhost in any
// letter case, each with or without a port.
bool LoopbackHost(std::string_view host);
// Whether an Origin header value names the same host and port as a Host header value: compared
// without the scheme, a default port (80, 443) dropped on both sides, letter case ignored.
bool SameOrigin(std::string_view origin, std::string_view host);

// Who may use a route: anyone; a read or an admin token or a session; an admin token or a
// session; a session only; the metrics' own check (a session, a token or Basic credentials).
enum class Access { kOpen, kRead, kAdmin, kSession, kMonitor };

// A route of the admin API and who may use it.
struct RouteAccess {
  std::string pattern;  // "METHOD /path/{id}"
  Access access;
};

class Server {
 public:
  Server(config::Store& cfg, auth::Manager& auth, supervisor::Manager& sup, std::string version, Reach reach);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The router as an HTTP handler behind the Host and Origin checks; refers to this Server.
  http::Handler Handler() const;
  // Which requests Handler() answers without blocking (http::Server::Options::quick); refers to
  // this Server.
  std::function<bool(const http::Request&)> Quick() const;
  // Which requests come with a valid session (http::Server::Options::trusted) or a right API token,
  // checked without blocking (a wrong token is not counted here); refers to this Server.
  std::function<bool(const http::Request&)> Trusted() const;
  // Every route of the API with its access, in the order they were added.
  const std::vector<RouteAccess>& RouteList() const { return route_list_; }

  // Where identifiers of created rules come from (NewID unless replaced). Set before serving.
  void SetIDSource(config::IDSource ids) { ids_ = std::move(ids); }

  // How long the health check waits for the settings before it answers 503 (2 s by default).
  // Call before serving.
  void SetHealthWait(std::chrono::milliseconds wait) { health_wait_ = wait; }

  // What the admin server speaks now, which the settings show beside the saved mode (a change
  // applies at the next start): the HTTPS mode in use ("off" when plain) and the SHA-256
  // fingerprint of its certificate. Any thread, at any time (the keys may be reloaded).
  void SetTlsInUse(std::string mode, std::string fingerprint);

 private:
  using Endpoint = void (Server::*)(http::Response&, const http::Request&);
  // Binds the members of a decoded request body.
  using Decoder = std::function<base::Error(const boost::json::value&)>;

  void Routes();
  http::Response Serve(const http::Request& r) const;
  http::Handler Open(Endpoint h);
  http::Handler Protect(Endpoint h, Access access);
  // Adds a route to the router, guarded as `access` says, and to the route list.
  void Route(std::string_view pattern, Endpoint h, Access access, http::Work work = http::Work::kMayBlock);
  // Whether r carries a valid session cookie.
  bool Authorized(const http::Request& r) const;
  // Whether r, already allowed in, may also change rules and settings: a session or an admin
  // token. Checks without counting.
  bool MayChange(const http::Request& r) const;
  // Whether r may use a route of this access (kRead, kAdmin or kSession): true, or false with
  // the refusal written to w. A bearer token is checked and counted here.
  bool Allow(http::Response& w, const http::Request& r, Access access);

  friend bool detail::ReadBody(http::Response& w, const http::Request& r, detail::BodyKind kind);
  friend http::Response BusyReply();

  static void WriteJSON(http::Response& w, int status, std::string json);
  static bool ReadJSON(http::Response& w, const http::Request& r, const Decoder& decode);
  // The one form of a coded reply: {"code", "detail" when there is one, "error"} from the
  // faults catalogue value inside err; an uncoded error gives its text alone.
  static void Fail(http::Response& w, int status, const base::Error& err);
  static void WriteOK(http::Response& w);
  static void SetSession(http::Response& w, const std::string& token);

  // Account.
  void HandleState(http::Response& w, const http::Request& r);
  void HandleSetup(http::Response& w, const http::Request& r);
  void HandleLogin(http::Response& w, const http::Request& r);
  void HandleLogout(http::Response& w, const http::Request& r);
  void HandlePassword(http::Response& w, const http::Request& r);

  // Rules.
  void HandleListRules(http::Response& w, const http::Request& r);
  void HandleCreateRule(http::Response& w, const http::Request& r);
  void HandleUpdateRule(http::Response& w, const http::Request& r);
  void HandleDeleteRule(http::Response& w, const http::Request& r);
  void HandleStartRule(http::Response& w, const http::Request& r);
  void HandleStopRule(http::Response& w, const http::Request& r);
  void HandleRuleLog(http::Response& w, const http::Request& r);
  void HandleRuleHistory(http::Response& w, const http::Request& r);
  base::Error UpdateRule(const std::string& id, const std::function<void(config::Rule&)>& change);
  void Respond(http::Response& w, const base::Error& err);
  void Sync();

  // Settings.
  void HandleGetSettings(http::Response& w, const http::Request& r);
  void HandlePutSettings(http::Response& w, const http::Request& r);

  // API tokens.
  void HandleListTokens(http::Response& w, const http::Request& r);
  void HandleCreateToken(http::Response& w, const http::Request& r);
  void HandleRevokeToken(http::Response& w, const http::Request& r);
  // The check before saving, and each rule's camera picture.
  void HandleCheck(http::Response& w, const http::Request& r);
  void HandleRuleSnapshot(http::Response& w, const http::Request& r);

  // Monitoring.
  void HandleHealth(http::Response& w, const http::Request& r);
  void HandleMetrics(http::Response& w, const http::Request& r);

  config::Store& cfg_;
  auth::Manager& auth_;
  supervisor::Manager& sup_;
  std::string version_;
  Reach reach_;
  config::IDSource ids_ = config::NewID;
  std::chrono::milliseconds health_wait_{2000};
  mutable std::mutex tls_mu_;  // guards the two below
  std::string tls_mode_ = "off", tls_fingerprint_;
  http::Router mux_;
  std::vector<RouteAccess> route_list_;
  std::mutex sync_mu_;  // held across reading the rule list and Apply

  // Each rule's settings as the rule list sends them, encoded once per settings snapshot: only
  // the live status is encoded per request. The masked form (secrets hidden, for read tokens) is
  // kept apart and made only when one asks.
  struct EncodedRules {
    std::shared_ptr<const config::Config> snapshot;  // held, so its address names it
    // `[{"id":...,"status":` for the first rule, `},{"id":...,"status":` for each after it
    std::vector<std::string> heads;
  };
  std::shared_ptr<const EncodedRules> RulesOf(std::shared_ptr<const config::Config> cfg, bool masked);
  std::mutex rules_mu_;  // guards rules_ and masked_rules_ (the pointers only)
  std::shared_ptr<const EncodedRules> rules_, masked_rules_;

  // The last picture of each rule's camera, answered again while it is young.
  struct Picture {
    std::string source;  // the address it was taken from
    std::shared_ptr<const std::string> jpeg;
    std::chrono::system_clock::time_point taken;
    std::chrono::steady_clock::time_point taken_steady;
  };
  std::mutex pictures_mu_;  // guards pictures_
  std::map<std::string, Picture> pictures_;
};

}  // namespace tarvix::web
