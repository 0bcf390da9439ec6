// A deliberately small HTTP/1.1 client over a blocking loopback socket, so tests can send
// exactly the bytes they mean (partial headers, pipelining, bodies that never end) and see
// exactly what comes back, including a connection closed without a reply.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvix::http_test {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First header with this name (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

class Client {
 public:
  // Connects to 127.0.0.1:port; throws std::runtime_error when the connection is refused.
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(std::string_view bytes);
  // One reply (a reply to HEAD has no body). nullopt when the connection ends first or nothing
  // complete arrives within the timeout.
  std::optional<Reply> ReadReply(bool head = false, std::chrono::milliseconds timeout = 10s);
  // True when the server ends the connection within the timeout; any bytes still arriving
  // before the end count as "not closed".
  bool ClosedWithin(std::chrono::milliseconds timeout);

 private:
  // Reads more into buf_; false on end of connection or timeout.
  bool Fill(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
std::optional<Reply> Fetch(int port, std::string_view method, std::string_view target,
                           std::string_view body = {},
                           std::vector<std::pair<std::string, std::string>> headers = {});

// Whether a TCP connection to 127.0.0.1:port is refused.
bool Refused(int port);

}  // namespace tarvix::http_test
