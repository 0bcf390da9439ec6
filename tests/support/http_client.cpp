/*
 * Sends raw bytes over a loopback connection and parses replies out of a buffer that outlives a
 * single read. ReadReply() calls Fill() until the header block and then the body are in buf_,
 * takes them out and leaves the rest for the next call. ClosedWithin() reads the socket directly
 * and does not look at buf_. Fetch() wraps one request and its reply, while Refused() tests just
 * the connection attempt.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <stdexcept>

namespace tarvix::http_test {

namespace {

// Returns a connected descriptor that the caller must close, or -1 with the reason in *err. The
// errno value is saved before close(), which may overwrite it.
int ConnectLoopback(int port, int* err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::string> Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first because a bounded comparison alone would accept a longer name
    // that merely begins with k.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

Client::Client(int port) {
  int err = 0;
  fd_ = ConnectLoopback(port, &err);
  if (fd_ < 0) throw std::runtime_error("connect failed");
}

Client::~Client() {
  ::close(fd_);
}

void Client::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("send failed");
    }
    // send() may take part of the bytes, so the loop goes on with what is left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool Client::Fill(std::chrono::steady_clock::time_point until) {
  // The cast drops fractions, so less than 1 ms left counts as expired.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<Reply> Client::ReadReply(bool head, std::chrono::milliseconds timeout) {
  // One deadline covers both header and body, so a server that trickles bytes cannot stretch the
  // wait.
  auto until = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(until)) return std::nullopt;
  }
  std::string_view hdr(buf_.data(), end);
  Reply r;
  auto line_end = hdr.find("\r\n");
  std::string_view status_line = hdr.substr(0, line_end);
  // "HTTP/1.1 200" has 12 characters, with the status code at positions 9 to 11.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12)
    throw std::runtime_error("bad status line");
  r.status = std::stoi(std::string(status_line.substr(9, 3)));
  // The first pass cuts off the status line. The last header has no line end within hdr, so
  // line_end becomes npos and the loop stops after it.
  while (line_end != std::string_view::npos) {
    hdr.remove_prefix(line_end + 2);
    line_end = hdr.find("\r\n");
    std::string_view line = hdr.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  // hdr points into buf_ and is invalid from here on; the status and headers were copied out
  // before.
  buf_.erase(0, end + 4);
  std::size_t length = 0;
  // Replies to HEAD and those with status 1xx, 204 or 304 carry no body, so a Content-Length in
  // them must not be waited for.
  if (!head && r.status >= 200 && r.status != 204 && r.status != 304) {
    auto cl = r.Header("Content-Length");
    if (!cl) throw std::runtime_error("reply without Content-Length");
    length = std::stoul(*cl);
  }
  while (buf_.size() < length) {
    if (!Fill(until)) return std::nullopt;
  }
  r.body = buf_.substr(0, length);
  // Bytes beyond this body belong to the next pipelined reply and stay buffered.
  buf_.erase(0, length);
  return r;
}

bool Client::ClosedWithin(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char c[4096];
    ssize_t n = ::recv(fd_, c, sizeof c, 0);
    // A server that closes with unread request bytes may cause a reset instead of an orderly end;
    // both count as closed.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n > 0) return false;
  }
}

std::optional<Reply> Fetch(int port, std::string_view method, std::string_view target, std::string_view body,
                           std::vector<std::pair<std::string, std::string>> headers) {
  Client c(port);
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // An empty POST or PUT still states "Content-Length: 0", so the server knows that no body
  // follows.
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  c.Send(req);
  return c.ReadReply(method == "HEAD");
}

bool Refused(int port) {
  int err = 0;
  int fd = ConnectLoopback(port, &err);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  // Other connection errors give false, as does a connection that succeeds.
  return err == ECONNREFUSED;
}

}  // namespace tarvix::http_test
