// The HTTPS client of the control channel, on libcurl.
//
// HttpClient: proxies from the environment (https_proxy, no_proxy...), connection reuse,
// HTTP/2 when the server offers it, libcurl's connect time-out, redirects followed up to 10 in
// a row, no overall time limit (an event stream may stay open for ever). When the process-wide
// root pool (trust.hpp) exists, it is the only trust anchor set and TLS 1.2 is the minimum.
// One request at a time per client shares its connection cache; a request made while another
// is open gets a cache of its own. A client may be used from any thread.
//
// Get() returns when the final answer's headers have arrived; its body is then read with
// Body::read. The request ends, and every resource with it, when the Response is destroyed.
// A stopped token ends a request at any stage (name lookup, connect, TLS handshake, a silent
// stream) within milliseconds: the wait is woken through curl_multi_wakeup.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarvix::demand {

// A response body read in pieces.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to n bytes into buf: the count (> 0), 0 at the normal end of the body, or the
  // error that ended it early.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

struct Response {
  long status = 0;
  std::string content_type;  // as sent, empty when absent
  std::unique_ptr<Body> body;
};

struct RequestError {
  enum Kind { kBadRequest, kTransport, kCanceled };
  Kind kind;
  std::string text;
};

struct ClientOptions {
  // Test seam: libcurl "connect to" entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"). They reroute
  // the connection only; the URL, the Host header and the certificate check stay those of HOST,
  // so a test server on any port can stand in for HOST:443.
  std::vector<std::string> connect_to;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET url with the extra header lines ("Name: value").
  std::expected<Response, RequestError> Get(std::stop_token token, const std::string& url,
                                            const std::vector<std::string>& headers);

 private:
  friend class Transfer;
  ClientOptions opts_;
  std::mutex cache_mu_;  // held by the request that uses cache_
  void* cache_;          // CURLM*: the multi handle whose connection cache requests share
};

// A client for the control channel (the root pool is computed at the first call).
std::shared_ptr<HttpClient> NewClient(ClientOptions opts = {});

}  // namespace tarvix::demand
