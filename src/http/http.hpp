// The admin server's HTTP layer, the only place Beast and Asio appear. Handlers see plain
// Request/Response values and run each on its own thread (they may block for seconds).
//
// Server serves an already opened listening socket with one io thread: request header read
// limited to 10 s, default header size limit, HEAD answered for GET routes without a body,
// graceful shutdown within a deadline. A handler that throws ends its request without a
// reply (the connection is closed); the fault is logged and serving goes on.
// Router maps "METHOD /path" patterns ({name} matches one segment, handed over decoded) to
// handlers; "GET /" is the catch-all; 405 with Allow; plain-text 404.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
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
  std::map<std::string, std::string> params;  // route wildcards, decoded
  std::string remote;                         // peer address

  // First header with this name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  std::string param(std::string_view name) const;
  // The value of the first cookie with this name in the Cookie headers.
  std::optional<std::string> cookie(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool close = false;  // close the connection after this reply

  void set_header(std::string name, std::string value);
};

using Handler = std::function<Response(const Request&)>;

// Set-Cookie values.
struct Cookie {
  std::string name, value, path = "/";
  std::optional<std::chrono::system_clock::time_point> expires;
  std::optional<int> max_age;  // negative: delete ("Max-Age=0")
  bool http_only = false, secure = false;
  std::string same_site;  // "Lax", "Strict" or empty
  std::string text() const;
};

class Router {
 public:
  // pattern: "METHOD /path/{id}". "GET /" matches every GET path no other route takes.
  void handle(std::string_view pattern, Handler h);
  Response dispatch(Request& req) const;
  Handler handler() const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Static files compiled into the program: path (e.g. "/app.js") to content.
struct StaticFile {
  std::string_view path;
  std::string_view content;
};
// Serves "/" as index.html, "/index.html" as 301 to "/", others by path with a content type
// from the extension; 404 otherwise.
Handler static_files(std::vector<StaticFile> files);

class Server {
 public:
  struct Options {
    std::chrono::seconds header_timeout{10};
    std::size_t max_body = 65537;
  };
  Server(int listen_fd, Handler handler, Options opts, base::LogFunc log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until shutdown() (then no error) or a failure of the listener.
  base::Error serve();
  // Stops accepting, closes idle connections and waits for in-flight requests up to the
  // deadline. Returns false when the deadline passed first (requests then finish by themselves).
  bool shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvix::http
