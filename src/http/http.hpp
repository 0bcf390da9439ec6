// The admin server's HTTP layer, the only place Beast and Asio appear. Handlers see plain
// Request/Response values and run on a small fixed pool of threads (they may block for seconds;
// while every pool thread is busy, further requests wait their turn in a bounded queue, and one
// that finds it full is answered busy at once), except those the Server is told are quick: they
// run on its io thread, with no thread of their own. Requests the Server is not told come from a
// trusted client hold at most a fixed share of the pool's threads and of its queue, so a flood
// of them leaves room for the others.
//
// Server serves an already opened listening socket with one io thread. Every limit it keeps is
// an Options member: time to read a header, a body, and to wait between requests; header size
// (431 past it); body size; how many connections are open at once. HEAD is answered for GET
// routes without a body; shutdown is graceful within a deadline. Nothing a client sends and no
// exception a handler throws ends the process: a fault ends that one connection without a reply
// and is logged once, and serving goes on.
// Router maps "METHOD /path" patterns ({name} matches one segment, handed over decoded) to
// handlers; "GET /" is the catch-all; 405 with Allow; plain-text 404.
//
// Thread safety: a Router is filled before serving starts and only read afterwards, so
// Dispatch() may run on any number of threads at once. Handler() refers to the Router, which
// must outlive the Server that calls it. The Server owns the listening socket it is given and
// joins every thread it starts before its destructor returns; a request still waiting for a pool
// thread then is dropped unhandled, its connection being closed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"

namespace tarvix::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as received, with the query
  std::string path;    // decoded path without the query
  Headers headers;
  std::string body;                           // at most Server::Options::max_body bytes
  bool body_truncated = false;                // the body was longer; the connection closes after the reply
  std::string body_error;                     // why the body could not be read (a broken chunk); the
                                              // connection closes after the reply
  std::map<std::string, std::string> params;  // route wildcards, decoded
  std::string remote;                         // peer address
  bool secure = false;                        // it came over TLS

  // First header with this name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
  std::string Param(std::string_view name) const;
  // The value of the first cookie with this name in the Cookie headers.
  std::optional<std::string> Cookie(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // More of the body, sent after `body` as it is, from memory the reply shares rather than
  // owns: each piece points into something `keep` holds until the reply has been written (such
  // as encodings kept for reuse). A large reply made of them is never copied into one buffer.
  std::vector<std::string_view> pieces;
  std::vector<std::shared_ptr<const void>> keep;
  bool close = false;  // close the connection after this reply
  // Set by a handler whose reply comes later, from work it has started elsewhere: the server
  // calls it once on its io thread instead of sending this Response, and the connection waits.
  // `answer` sends the reply from any thread, once (later calls do nothing). `gone` stops when
  // the client closes its connection or the server closes it (shutdown, destruction); the work
  // should then end soon, and may still answer. A shutdown waits for the answer as for a
  // running handler.
  std::function<void(std::function<void(Response)> answer, std::stop_token gone)> later;

  void SetHeader(std::string name, std::string value);
  // The whole body: `body`, then the pieces.
  std::string Text() const;
  std::size_t BodySize() const;
};

using Handler = std::function<Response(const Request&)>;

// A plain-text reply: status, "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff" and text + "\n" as the body (the router's own 404 and 405 look like this).
Response PlainError(int status, std::string_view text);
// The server's own answer to a request that finds no place in the handler queue: a plain-text
// 503 with "Retry-After: 1".
Response BusyReply();

// Set-Cookie values.
struct Cookie {
  std::string name, value, path = "/";
  std::optional<std::chrono::system_clock::time_point> expires;
  std::optional<int> max_age;  // negative: delete ("Max-Age=0")
  bool http_only = false, secure = false;
  std::string same_site;  // "Lax", "Strict" or empty
  std::string Text() const;
};

// What a handler may do. A quick one answers from memory and takes no lock that anyone holds
// for long: no disk, no child process, no password hash, no wait for a relay.
enum class Work { kMayBlock, kQuick };

class Router {
 public:
  // pattern: "METHOD /path/{id}". "GET /" matches every GET path no other route takes; more
  // generally a path ending in "/" matches every path below it. A GET route also answers HEAD.
  // The most specific match wins: an exact path before a prefix, a literal segment before a
  // wildcard. A malformed pattern throws std::invalid_argument (a programming error).
  void Handle(std::string_view pattern, http::Handler h, Work work = Work::kMayBlock);
  // Whether the route that takes req is quick; the router's own answers (404, 405, 400) are.
  bool Quick(const Request& req) const;
  // Fills req.params and runs the matching handler, or answers 404, 405 (with Allow) or 400 for a
  // path with a bad percent escape.
  Response Dispatch(Request& req) const;
  // Dispatch() as a Handler; refers to this Router.
  http::Handler Handler() const;

 private:
  struct Route {
    std::string method;  // empty: any method
    std::vector<std::string> segments;
    bool prefix = false;  // pattern ended in "/"
    http::Handler handler;
    Work work = Work::kMayBlock;
  };
  // The route that takes req, or null; nullopt for a path with a bad escape.
  std::optional<const Route*> Find(const Request& req, std::vector<std::string>& segs) const;
  static bool Matches(const Route& r, const std::vector<std::string>& segs);
  static bool MoreSpecific(const Route& a, const Route& b);
  std::vector<Route> routes_;
};

// Static files compiled into the program: path (e.g. "/app.js") to content.
struct StaticFile {
  std::string_view path;
  std::string_view content;
};
// Serves "/" as index.html, "/index.html" as 301 to "/", others by path with a content type
// from the extension; 404 otherwise. A redirect never starts with "//", which would leave the
// site.
Handler StaticFiles(std::vector<StaticFile> files);

// A certificate chain (the server's own certificate first) and its private key, as PEM texts.
struct TlsKeys {
  std::string chain_pem;
  std::string key_pem;
};

class Server {
 public:
  struct Options {
    // HTTPS with these keys when set: TLS 1.2 and 1.3 only, forward-secret AEAD ciphers, session
    // resumption by tickets and a small cache. The handshake counts towards the first request's
    // header time. A connection whose first byte cannot start a TLS handshake is read as plain
    // HTTP and each request on it answered with a redirect to the same host and path over
    // https, then closed. Requests over TLS are marked Request::secure.
    std::optional<TlsKeys> tls{};
    // Time to read a request header, counted from the connection's start for its first
    // request and from the first byte for later ones; a connection that overruns it is closed.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
    // Time to read a request body, counted from the end of its header.
    std::chrono::milliseconds body_timeout{std::chrono::seconds(10)};
    // How long a keep-alive connection may wait for its next request.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    // Bytes of a body kept in Request::body; a longer body is cut there (body_truncated) and
    // the connection closes after the reply, so the rest is never read.
    std::size_t max_body = 65537;
    // The whole header (request line and fields), and each field line or request target on its
    // own. Past either: 431 and the connection closes. Beast's field storage throws for a field
    // of 64 KiB or more, so the whole-header limit stays below that.
    std::size_t max_header_bytes = 64 * 1024;
    std::size_t max_field_bytes = 8 * 1024;
    // Connections open at once. A new connection past it takes the place of the oldest one that
    // is not in a request's handling or reply; when there is none it is closed at once.
    std::size_t max_connections = 256;
    // Sent with every reply (the server's own 400 and 431 too) that does not set them itself.
    Headers reply_headers{};
    // Requests it says are quick are handled on the io thread; every other one, or all of them
    // when it is unset, on the handler pool. It runs on the io thread and must be quick too.
    std::function<bool(const Request&)> quick{};
    // Threads of the handler pool (at least 1): how many requests that are not quick are
    // handled at once; the others wait in order.
    std::size_t handler_threads = 2;
    // Requests waiting for a pool thread, at most. One more is answered `busy` at once.
    std::size_t max_queued = 64;
    // Whether a request comes from a client the application vouches for (a signed-in session).
    // Requests it does not vouch for hold at most `untrusted_threads` pool threads (at least 1)
    // and `untrusted_queued` of the queue's places; while waiting, their connections may be
    // closed to admit new ones, as idle ones are. A trusted request waiting for a thread is
    // started before any untrusted one. Unset: every request is trusted. It runs on the io
    // thread, for requests that are not quick only, and must be quick too.
    std::function<bool(const Request&)> trusted{};
    std::size_t untrusted_threads = 1;
    std::size_t untrusted_queued = 16;
    // The reply to a request that finds no place in the queue (sent with keep-alive).
    Response busy = BusyReply();
  };
  // Takes ownership of listen_fd (a listening TCP socket, IPv4 or IPv6); it is closed at
  // shutdown. Diagnostics go through log, one line per call.
  Server(base::UniqueFd listen_fd, Handler handler, Options opts, base::LogFunc log);
  // Stops serving if Shutdown() has not, closes every connection and joins every thread; waits
  // for handlers still running and skips those still queued.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until Shutdown() (then no error) or a failure of the listener; call it once. The
  // thread that calls it must have returned from it before the Server is destroyed.
  base::Error Serve();
  // Stops accepting (the listening socket is closed), closes idle connections (between
  // requests, or new and silent so far) and waits for in-flight requests up to the
  // deadline. Returns false when the deadline passed first (requests then finish by themselves).
  bool Shutdown(std::chrono::milliseconds deadline);
  // True when the io thread runs a task posted now within the deadline: it is not stuck. Any
  // thread may call it, at any time in the Server's life.
  bool Ping(std::chrono::milliseconds deadline);
  // Replaces the keys of an HTTPS server for the connections accepted from now on (those open
  // keep theirs). A pair that cannot be used is refused with the reason, and the keys in use
  // stay. Any thread may call it.
  base::Error SetTls(const TlsKeys& keys);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvix::http
