// Raw bytes to the HTTP server's own session code over a loopback connection, with the limits
// the agent serves with, in front of the panel's files and the endpoints' body reader. Every
// connection ends in replies and a close, and leaves no descriptor or thread behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "base/fd.hpp"
#include "fuzz/check.hpp"
#include "http/http.hpp"
#include "web/detail.hpp"
#include "web/server.hpp"

using namespace tarvix;
using fuzz::Check;

namespace {

std::size_t Entries(const char* dir) {
  std::size_t n = 0;
  DIR* d = opendir(dir);
  Check(d != nullptr, "opendir");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

http::Handler BodyRoute(web::detail::BodyKind kind) {
  return [kind](const http::Request& r) {
    http::Response w;
    if (web::detail::ReadBody(w, r, kind)) w = http::PlainError(200, "taken " + r.Param("id"));
    return w;
  };
}

struct Served {
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::jthread serving;
  sockaddr_in addr{};
  std::size_t fds = 0, threads = 0;

  Served() {
    router.Handle("POST /api/login", BodyRoute(web::detail::BodyKind::kPassword));
    router.Handle("PUT /api/rules/{id}", BodyRoute(web::detail::BodyKind::kRule));
    router.Handle("PUT /api/settings", BodyRoute(web::detail::BodyKind::kSettings));
    router.Handle("POST /api/tokens", BodyRoute(web::detail::BodyKind::kToken));
    router.Handle("GET /", http::StaticFiles(web::Assets()));

    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    Check(fd && ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd.Get(), 64) == 0 &&
              ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0,
          "listen on loopback");
    // The agent's own limits.
    http::Server::Options opts;
    opts.header_timeout = std::chrono::seconds(10);
    opts.max_body = web::kMaxBody + 1;
    server = std::make_unique<http::Server>(std::move(fd), router.Handler(), opts, [](std::string_view) {});
    serving = std::jthread([this] { server->Serve(); });
    // Settled: the io thread and the serving thread run, the listening socket is open.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fds = Entries("/proc/self/fd");
    threads = Entries("/proc/self/task");
  }
};

// Waits until the process holds no more descriptors and threads than when serving began.
void Settle(const Served& s) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Entries("/proc/self/fd") > s.fds || Entries("/proc/self/task") > s.threads) {
    Check(std::chrono::steady_clock::now() < until, "a connection left a descriptor or a thread behind");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Served* s = new Served();  // serves for the whole run

  base::UniqueFd conn(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Check(static_cast<bool>(conn), "socket");
  const int c = conn.Get();
  int rc = ::connect(c, reinterpret_cast<const sockaddr*>(&s->addr), sizeof s->addr);
  if (rc != 0 && errno == EINTR) {
    // The connection goes on in the background; wait until it is made.
    pollfd p{c, POLLOUT, 0};
    while ((rc = ::poll(&p, 1, 20000)) < 0 && errno == EINTR) {
    }
    rc = rc == 1 ? 0 : -1;
  }
  Check(rc == 0, "connect");
  // The server may answer and close before everything is sent; what it did not read is its
  // business, so a failed send ends the sending.
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::send(c, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(c, SHUT_WR);

  std::string got;
  char buf[65536];
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd p{c, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count());
    Check(left > 0, "the server ends every connection it was sent");
    int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's own timer signal
    Check(ready == 1, "poll");
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end, or a reset after the server closed with unread bytes
    got.append(buf, static_cast<std::size_t>(n));
  }
  conn.Reset();
  Check(got.empty() || got.starts_with("HTTP/1.1 ") || got.starts_with("HTTP/1.0 "),
        "replies are HTTP responses");
  Settle(*s);
  return 0;
}
