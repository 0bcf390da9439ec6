// What every control-channel connection does, on libcurl: proxies from the environment
// (https_proxy, no_proxy...), connection reuse within one multi handle, HTTP/2 when the server
// offers it, libcurl's connect time-out, redirects followed up to 10 in a row, no overall time
// limit (an event stream may stay open for ever). When the process-wide root pool (trust.hpp)
// exists, it is the only trust anchor set and TLS 1.2 is the minimum. The types here are plain
// values.
#pragma once

#include <string>
#include <vector>

namespace tarvix::demand {

// Why a connection could not be set up or did not get its answer.
struct RequestError {
  enum Kind { kBadRequest, kTransport };
  Kind kind;
  std::string text;
};

struct ClientOptions {
  // Test seam: libcurl "connect to" entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"). They reroute
  // the connection only; the URL, the Host header and the certificate check stay those of HOST,
  // so a test server on any port can stand in for HOST:443.
  std::vector<std::string> connect_to;
};

}  // namespace tarvix::demand
