// The server over TLS with real clients: curl and raw sockets on loopback, keys from the test
// PKI fixture. Protocol versions and hostile handshakes against the whole agent are in
// tests/agent/agent_tls_e2e_test.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/fd.hpp"
#include "http/http.hpp"
#include "support/support.hpp"

namespace tarvix::http_test {
namespace {

using testing::ReadFile;
using testing::RunProgram;

// An asterisk in no_proxy makes curl bypass proxies for every host, so a proxy set in the
// environment can't divert these loopback requests.
const std::map<std::string, std::string> kNoProxy = {{"no_proxy", "*"}, {"NO_PROXY", "*"}};

// Each test gets two key sets, a and b, in its own temporary directory. A test calls Serve to run
// a server on a background thread, then talks to it from outside through Curl or a raw socket;
// TearDown stops it.
class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"a", "b"}) {
      auto r = RunProgram({"/bin/sh", testing::FixturesDir() + "/make_test_pki.sh", pki_.Path().string(), n});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  }
  http::TlsKeys Keys(const std::string& cert, const std::string& key) const {
    return {ReadFile(pki_ / cert), ReadFile(pki_ / key)};
  }
  // Starts a server with these options on a free loopback port.
  void Serve(http::Server::Options opts) {
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
    // back. The socket already listens before the server exists, so a client that connects before
    // the thread runs waits in the backlog instead of being refused.
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_TRUE(fd && ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                ::listen(fd.Get(), 64) == 0 &&
                ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) == 0);
    port_ = ntohs(a.sin_port);
    server_ = std::make_unique<http::Server>(
        std::move(fd),
        [this](const http::Request& r) {
          // Atomic because the handler runs outside the test's thread. It is stored before the
          // response goes out, so it is set once curl has returned.
          secure_seen_ = r.secure;
          http::Response w;
          w.body = "path " + r.path;
          return w;
        },
        std::move(opts), [](std::string_view) {});
    // The string is written without a lock when Serve returns; read it only after joining the
    // thread.
    serving_ = std::jthread([this] { serve_error_ = server_->Serve().Text(); });
  }
  // The order matters: the thread uses server_, so it must be joined before the reset. Both checks
  // let this run when no server was started, after a test has joined the thread itself, or a
  // second time.
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::seconds(5));
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }
  // curl's exit code and output for an https URL of this server, trusting ca.
  testing::RunResult Curl(const std::string& ca, std::vector<std::string> more) const {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "10", "--cacert", pki_ / ca};
    argv.insert(argv.end(), more.begin(), more.end());
    return RunProgram(argv, kNoProxy);
  }
  // Uses the name localhost rather than the address because curl checks the host name against the
  // certificate.
  std::string Url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }

  testing::TempDir pki_;
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::jthread serving_;
  std::string serve_error_;
  std::atomic<bool> secure_seen_{false};
};

TEST_F(TlsServer, KeepAliveRequestsOverOneConnectionAreMarkedSecure) {
  http::Server::Options opts;
  opts.tls = Keys("a-server.pem", "a-server.key");
  Serve(opts);
  // Two requests, one TLS connection.
  auto r = Curl("a-ca.pem", {"-w", " %{num_connects}\n", Url("/one"), Url("/two")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // num_connects counts the new connections each transfer opened: 1 for the first, 0 for the
  // second, which reused it.
  EXPECT_EQ(r.out, "path /one 1\npath /two 0\n");
  EXPECT_TRUE(secure_seen_.load());
}

TEST_F(TlsServer, NewKeysServeNewConnectionsAndAnUnusablePairIsRefused) {
  http::Server::Options opts;
  opts.tls = Keys("a-server.pem", "a-server.key");
  Serve(opts);
  // Every call runs a fresh curl process, hence a new handshake that shows which certificate is
  // being served at that moment.
  auto trusted_by = [&](const std::string& ca) {
    return Curl(ca, {"-o", "/dev/null", Url("/")}).exit_code == 0;
  };
  ASSERT_TRUE(trusted_by("a-ca.pem"));
  struct Case {
    const char* what;
    http::TlsKeys keys;
    const char* says;
  } cases[] = {
      {"garbage", {"garbage", "garbage"}, "tls: certificate"},
      {"key of another certificate", Keys("a-server.pem", "b-server.key"), "tls: "},
      {"no key", {ReadFile(pki_ / "a-server.pem"), ""}, "tls: key"},
  };
  // A refused pair must leave the previous keys in use, so a's CA is tried again after each
  // failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Error err = server_->SetTls(c.keys);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with(c.says)) << err.Text();
    EXPECT_TRUE(trusted_by("a-ca.pem"));
  }
  // An Error converts to true on failure, so false here means the new pair was accepted.
  ASSERT_FALSE(server_->SetTls(Keys("b-server.pem", "b-server.key")));
  EXPECT_TRUE(trusted_by("b-ca.pem"));
  EXPECT_FALSE(trusted_by("a-ca.pem"));
}

TEST_F(TlsServer, APlainServerTakesNoKeysAndAnUnusablePairEndsServe) {
  {
    Serve({});
    base::Error err = server_->SetTls(Keys("a-server.pem", "a-server.key"));
    EXPECT_EQ(err.Text(), "tls: the server speaks plain HTTP");
    // Called by hand so that Serve can run again in this test; replacing server_ while the old
    // thread still used it would be a use after free.
    TearDown();
  }
  http::Server::Options opts;
  opts.tls = Keys("a-server.pem", "b-server.key");
  Serve(opts);
  // No Shutdown comes first: the join returns only if Serve gives up by itself on the mismatched
  // pair.
  serving_.join();
  EXPECT_TRUE(serve_error_.starts_with("tls: ")) << serve_error_;
}

TEST_F(TlsServer, PlainHttpIsRedirectedAndSilentHandshakesMeetTheHeaderTimeout) {
  http::Server::Options opts;
  opts.tls = Keys("a-server.pem", "a-server.key");
  opts.header_timeout = std::chrono::milliseconds(500);
  Serve(opts);
  // Without -L curl doesn't follow the redirect, and -i prints its headers for the checks below.
  auto plain = RunProgram({"/usr/bin/curl", "-sS", "-i", "--max-time", "10",
                           "http://localhost:" + std::to_string(port_) + "/a/b?c=%20d"},
                          kNoProxy);
  EXPECT_NE(plain.out.find("HTTP/1.1 301 Moved Permanently\r\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("\r\nLocation: " + Url("/a/b?c=%20d") + "\r\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("\r\nConnection: close\r\n"), std::string::npos) << plain.out;

  // Sends the bytes, reads until the peer closes or the connection fails, and returns what arrived
  // with the seconds it took.
  auto raw = [&](std::string_view send) {
    base::UniqueFd fd(testing::ConnectLoopback(port_));
    EXPECT_TRUE(fd);
    if (!send.empty()) ::send(fd.Get(), send.data(), send.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      pollfd p{fd.Get(), POLLIN, 0};
      // Ten seconds without data gives a marker text and 10.0, which fail the checks below instead
      // of hanging the test.
      if (::poll(&p, 1, 10000) <= 0) return std::make_pair(std::string("(still open)"), 10.0);
      ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return std::make_pair(got,
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
  // A request naming no host has nowhere to be sent.
  auto [no_host, t0] = raw("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(no_host.starts_with("HTTP/1.1 400 ")) << no_host;
  // Nothing at all, and a handshake that stops after its first bytes: closed by the header time.
  for (std::string_view start : {std::string_view(), std::string_view("\x16\x03\x01\x02\x00\x01", 6)}) {
    auto [got, seconds] = raw(start);
    EXPECT_EQ(got, "");
    // The lower bound sits under the 500 ms timeout because the clock starts only after connecting
    // and sending, when the server may already be counting.
    EXPECT_GE(seconds, 0.3);
    EXPECT_LT(seconds, 5.0);
  }
  // It still serves.
  EXPECT_EQ(Curl("a-ca.pem", {Url("/after")}).out, "path /after");
}

}  // namespace
}  // namespace tarvix::http_test
