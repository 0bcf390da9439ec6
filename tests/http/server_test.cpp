// The server over real loopback connections: framing, limits, time-outs, concurrency,
// shutdown and handler faults.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.hpp"
#include "http/http.hpp"
#include "support/http_client.hpp"
#include "support/poll.hpp"
#include "support/support.hpp"

namespace tarvix::http_test {
std::vector<http::StaticFile> TestUi();

namespace {

using http::Request;
using http::Response;

// A listening socket on a free loopback port, served on a thread of its own.
class Served {
 public:
  explicit Served(http::Handler h, http::Server::Options opts = {}) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.Get(), 64) != 0 || ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("listen");
    }
    port = ntohs(a.sin_port);
    server = std::make_unique<http::Server>(std::move(fd), std::move(h), opts, [this](std::string_view line) {
      std::lock_guard lk(mu_);
      logs_.emplace_back(line);
    });
    serving_ = std::jthread([this] {
      auto err = server->Serve();
      std::lock_guard lk(mu_);
      served_ = true;
      serve_error_ = err.Text();
    });
  }
  ~Served() {
    if (server) server->Shutdown(std::chrono::seconds(5));
    serving_.join();
    server.reset();
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }
  // The outcome of Serve(), once it has returned.
  std::optional<std::string> ServeResult() {
    std::lock_guard lk(mu_);
    return served_ ? std::optional(serve_error_) : std::nullopt;
  }

  int port = 0;
  std::unique_ptr<http::Server> server;

 private:
  std::mutex mu_;
  std::vector<std::string> logs_;
  bool served_ = false;
  std::string serve_error_;
  std::jthread serving_;
};

// Holds handlers until released; counts who is waiting. Gives up after 20 s so that a failed
// test cannot hang in the server's destructor.
class Gate {
 public:
  void Wait() {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return open_; });
  }
  bool Entered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

Response Text(std::string body) {
  Response r;
  r.SetHeader("Content-Type", "text/plain");
  r.body = std::move(body);
  return r;
}

std::string Get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

TEST(Server, RoutesStaticFilesAndHead) {
  http::Router router;
  router.Handle("GET /api/state", [](const Request& r) { return Text(r.method + " state " + r.path); });
  router.Handle("PUT /api/rules/{id}", [](const Request& r) { return Text("id=" + r.Param("id")); });
  router.Handle("GET /", http::StaticFiles(TestUi()));
  Served s(router.Handler());

  // HEAD and GET pipelined on one connection: the HEAD reply must carry no body bytes.
  Client c(s.port);
  c.Send("HEAD /api/state HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/api/state") +
         "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/"));
  auto head = c.ReadReply(true), body = c.ReadReply(), head_index = c.ReadReply(true), index = c.ReadReply();
  ASSERT_TRUE(head && body && head_index && index);
  EXPECT_EQ(body->body, "GET state /api/state");
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(std::string("HEAD state /api/state").size()));
  EXPECT_EQ(head_index->Header("Content-Length"), std::to_string(index->body.size()));
  EXPECT_EQ(index->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(index->Header("Cache-Control"));
  EXPECT_TRUE(index->Header("Date"));

  auto put = Fetch(s.port, "PUT", "/api/rules/r%2F1%20x", "{}");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->body, "id=r/1 x");

  auto not_allowed = Fetch(s.port, "DELETE", "/api/state");
  ASSERT_TRUE(not_allowed);
  EXPECT_EQ(not_allowed->status, 405);
  EXPECT_EQ(not_allowed->Header("Allow"), "GET, HEAD");

  auto missing = Fetch(s.port, "GET", "/api/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  EXPECT_EQ(missing->Header("Content-Type"), "text/plain; charset=utf-8");

  auto moved = Fetch(s.port, "GET", "/index.html");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->Header("Location"), "/");

  auto bad = Fetch(s.port, "GET", "/a%zz");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  // Neither a doubled slash nor an escaped one turns the index's redirect into another host.
  for (const char* target : {"//evil.example/index.html", "/%2F%2Fevil.example/index.html"}) {
    auto away = Fetch(s.port, "GET", target);
    ASSERT_TRUE(away) << target;
    EXPECT_EQ(away->status, 301) << target;
    EXPECT_EQ(away->Header("Location"), "/evil.example/") << target;
  }
}

// A reply made of pieces it shares: the client gets `body` then every piece, framed by the
// whole length (HEAD too), over one keep-alive connection with more pieces than one gathered
// write takes; what kept the pieces alive is let go once the reply has been written.
TEST(Server, RepliesWithSharedPieces) {
  auto text = std::make_shared<const std::string>("shared text\n");
  std::vector<std::shared_ptr<const std::string>> parts;
  std::string want = "own:";
  for (int i = 0; i < 300; ++i) {
    parts.push_back(std::make_shared<const std::string>(fmt::format("<piece {}>", i) + std::string(i, 'x')));
    want += *parts.back();
  }
  want += "<end>";
  http::Router router;
  router.Handle("GET /pieces", [&](const Request&) {
    Response r = Text("own:");
    for (const auto& p : parts) {
      r.pieces.push_back(*p);
      r.keep.push_back(p);
    }
    r.pieces.push_back("<end>");
    return r;
  });
  router.Handle("GET /only", [&](const Request&) {
    Response r;
    r.pieces = {"", *text, ""};
    r.keep = {text};
    return r;
  });
  Served s(router.Handler());

  Client c(s.port);
  c.Send(Get("/pieces") + "HEAD /pieces HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/only") + Get("/pieces"));
  auto first = c.ReadReply(), head = c.ReadReply(true), only = c.ReadReply(), again = c.ReadReply();
  ASSERT_TRUE(first && head && only && again);
  EXPECT_EQ(first->body, want);
  EXPECT_EQ(first->Header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(only->body, "shared text\n");
  EXPECT_EQ(again->body, want);
  // The server holds no piece once its replies are written.
  EXPECT_TRUE(testing::Eventually([&] { return text.use_count() == 1 && parts[0].use_count() == 1; }));
}

TEST(Server, BodyLimit) {
  Served s(
      [](const Request& r) {
        return Text(std::to_string(r.body.size()) + (r.body_truncated ? " truncated" : " whole") + " " +
                    (r.body.empty() ? "" : r.body.substr(r.body.size() - 1)));
      },
      {.header_timeout = std::chrono::seconds(10), .max_body = 1000});
  auto chunked = [](const std::string& body) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::size_t size;
    bool chunked;
    std::string want;
    bool closes;
  };
  const Case cases[] = {
      {"exactly the limit", 1000, false, "1000 whole x", false},
      {"one byte more", 1001, false, "1000 truncated x", true},
      {"chunked, exactly the limit", 1000, true, "1000 whole x", false},
      {"chunked, one byte more", 1001, true, "1000 truncated x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(s.port);
    std::string body(c.size, 'x');
    std::string req = "POST /echo HTTP/1.1\r\nHost: t\r\n";
    req += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n" + chunked(body)
                     : "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body;
    client.Send(req);
    auto r = client.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.want);
    EXPECT_EQ(r->Header("Connection") == "close", c.closes);
    if (c.closes) {
      EXPECT_TRUE(client.ClosedWithin(5s));
    } else {
      client.Send(Get("/again"));
      auto again = client.ReadReply();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "0 whole ");
    }
  }

  // A body announced at 100 MB and never sent in full is answered from its first bytes: the
  // server does not wait for (or buffer) the rest.
  Client huge(s.port);
  huge.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n" + std::string(5000, 'y'));
  auto r = huge.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "1000 truncated y");
  EXPECT_TRUE(huge.ClosedWithin(5s));
}

// A chunked body the parser refuses still reaches the handler, which can answer it, and the
// connection closes after that reply; a clean chunked body on the same server is unaffected.
TEST(Server, MalformedChunkedBodyIsTheHandlersToAnswer) {
  Served s([](const Request& r) {
    Response res = Text(r.body_error.empty() ? "body " + r.body : "broken: " + r.body_error);
    if (!r.body_error.empty()) res.status = 400;
    return res;
  });
  const char* broken[] = {
      "zz\r\n{}\r\n0\r\n\r\n",                  // a size that is not hexadecimal
      "2\r\n{}XX0\r\n\r\n",                     // data not followed by its line end
      "2;\x01\r\n{}\r\n0\r\n\r\n",              // a broken chunk extension
      "ffffffffffffffffff\r\n{}\r\n0\r\n\r\n",  // a size past 64 bits
  };
  for (const char* body : broken) {
    SCOPED_TRACE(body);
    Client client(s.port);
    client.Send(std::string("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n") + body);
    auto r = client.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(r->body.starts_with("broken: ")) << r->body;
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedWithin(5s));
  }
  Client client(s.port);
  client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  auto r = client.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "body {}");
}

// curl streams a large upload without pause (after asking with Expect: 100-continue): the
// reply to its cut-off body must still reach it, not be lost to a reset.
TEST(Server, LargeUploadFromCurlGetsItsReply) {
  Served s([](const Request& r) { return Text(fmt::format("{} {}", r.body.size(), r.body_truncated)); },
           {.header_timeout = std::chrono::seconds(10), .max_body = 65537});
  testing::TempDir dir;
  testing::WriteFile(dir / "big", std::string(32 << 20, 'z'));
  for (int i = 0; i < 3; ++i) {
    auto r =
        testing::RunProgram({"/usr/bin/curl", "-sS", "--max-time", "20", "--data-binary", "@" + (dir / "big"),
                             fmt::format("http://127.0.0.1:{}/upload", s.port)},
                            {{"http_proxy", ""}, {"HTTP_PROXY", ""}, {"all_proxy", ""}, {"ALL_PROXY", ""}});
    EXPECT_EQ(r.out, "65537 true") << r.err;
  }
}

TEST(Server, AnswersExpectContinue) {
  Served s([](const Request& r) { return Text("got " + r.body); });
  Client c(s.port);
  c.Send("POST /upload HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto interim = c.ReadReply(false, 5s);
  ASSERT_TRUE(interim) << "no 100 Continue while the client holds its body back";
  EXPECT_EQ(interim->status, 100);
  c.Send("hello");
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "got hello");
}

TEST(Server, HeaderTimeout) {
  Served s([](const Request&) { return Text("ok"); },
           {.header_timeout = std::chrono::seconds(1), .max_body = 100});
  auto started = std::chrono::steady_clock::now();
  Client partial(s.port), silent(s.port), idle(s.port);
  partial.Send("GET / HTTP/1.1\r\nHost: t\r\n");
  idle.Send(Get("/"));
  ASSERT_TRUE(idle.ReadReply());

  EXPECT_TRUE(partial.ClosedWithin(5s)) << "an unfinished header must not hold the connection";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << "closed before the header time-out";
  EXPECT_TRUE(silent.ClosedWithin(5s)) << "a new connection that sends nothing";

  // A keep-alive connection between requests waits under the idle time-out, not this one.
  std::this_thread::sleep_for(1500ms);
  idle.Send(Get("/"));
  auto r = idle.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");

  // The limit applies again to the next header on that connection.
  idle.Send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(idle.ClosedWithin(5s));
}

TEST(Server, SlowHandlersDoNotBlockOthers) {
  Gate gate;
  http::Server::Options opts;
  opts.handler_threads = 4;  // three held, one free
  Served s(
      [&](const Request& r) {
        if (r.path == "/slow") gate.Wait();
        return Text(r.path);
      },
      opts);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Client>(s.port));
    slow.back()->Send(Get("/slow"));
  }
  ASSERT_TRUE(gate.Entered(3));
  EXPECT_TRUE(s.server->Ping(5s)) << "the io thread does not answer while handlers block";
  // Sockets the server holds must not be inherited by children it starts. (Checked while no
  // connection opens or closes.)
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket fd " << fd;
    }
  }

  auto fast = Fetch(s.port, "GET", "/fast");
  ASSERT_TRUE(fast) << "a fast request waited for slow handlers";
  EXPECT_EQ(fast->body, "/fast");

  gate.Release();
  for (auto& c : slow) {
    auto r = c->ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/slow");
  }
}

TEST(Server, GracefulShutdown) {
  Gate gate;
  Served s([&](const Request& r) {
    if (r.path == "/slow") gate.Wait();
    return Text(r.path);
  });
  Client idle(s.port), busy(s.port);
  idle.Send(Get("/first"));
  ASSERT_TRUE(idle.ReadReply());
  busy.Send(Get("/slow"));
  ASSERT_TRUE(gate.Entered(1));

  std::promise<bool> done;
  auto result = done.get_future();
  std::jthread stopper([&] { done.set_value(s.server->Shutdown(10s)); });
  EXPECT_TRUE(idle.ClosedWithin(5s)) << "idle keep-alive connection left open";
  auto refused_soon = [&] {
    for (int i = 0; i < 100; ++i) {
      if (Refused(s.port)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  EXPECT_TRUE(refused_soon()) << "new connections still accepted";
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout) << "shutdown did not wait for the request";

  gate.Release();
  auto r = busy.ReadReply();
  ASSERT_TRUE(r) << "the request in flight was cut off";
  EXPECT_EQ(r->body, "/slow");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(busy.ClosedWithin(5s));
  EXPECT_TRUE(result.get());
  for (int i = 0; i < 100 && !s.ServeResult(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.ServeResult(), "");
}

TEST(Server, ShutdownDeadlinePasses) {
  Gate gate;
  Served s([&](const Request&) {
    gate.Wait();
    return Text("late");
  });
  Client c(s.port);
  c.Send(Get("/slow"));
  ASSERT_TRUE(gate.Entered(1));
  EXPECT_FALSE(s.server->Shutdown(300ms));
  EXPECT_TRUE(s.server->Ping(5s)) << "the io thread stopped with the shutdown";
  // The request was left to finish by itself and still gets its reply.
  gate.Release();
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
  EXPECT_TRUE(s.server->Shutdown(5s));
}

TEST(Server, ThrowingHandlerClosesOnlyItsConnection) {
  Served s([](const Request& r) -> Response {
    if (r.path == "/fatal") throw base::Fatal{"auth: no source of randomness: boom"};
    if (r.path == "/throw") throw std::runtime_error("plain failure");
    return Text("fine");
  });
  Client other(s.port);
  other.Send(Get("/"));
  ASSERT_TRUE(other.ReadReply());

  for (const char* path : {"/fatal", "/throw"}) {
    Client c(s.port);
    c.Send(Get(path));
    EXPECT_FALSE(c.ReadReply(false, 5s)) << path << " got a reply";
    EXPECT_TRUE(c.ClosedWithin(5s)) << path;
  }
  other.Send(Get("/"));
  auto r = other.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
  auto fresh = Fetch(s.port, "GET", "/");
  ASSERT_TRUE(fresh);

  auto logs = s.Logs();
  auto logged = [&](std::string_view what) {
    return std::ranges::any_of(logs, [&](const std::string& l) { return l.find(what) != std::string::npos; });
  };
  EXPECT_TRUE(logged("auth: no source of randomness: boom"));
  EXPECT_TRUE(logged("plain failure"));
}

// The logged lines that contain `what`.
std::size_t CountLogged(const std::vector<std::string>& logs, std::string_view what) {
  return static_cast<std::size_t>(
      std::ranges::count_if(logs, [&](const std::string& l) { return l.find(what) != std::string::npos; }));
}

// Quick requests are answered by the io thread itself, also while other handlers block; a quick
// handler that throws ends only its own connection. The others run on the pool's threads, never
// on the io thread, and no more of them at once than the pool has threads.
TEST(Server, QuickRequestsAreAnsweredOnTheIoThread) {
  Gate gate;
  std::mutex mu;
  std::set<pid_t> quick_threads, other_threads;
  int running = 0, most_running = 0;
  http::Server::Options opts;
  opts.quick = [](const Request& r) { return r.path.starts_with("/quick"); };
  Served s(
      [&](const Request& r) -> Response {
        if (r.path == "/quick/throw") throw std::runtime_error("quick failure");
        bool quick = r.path.starts_with("/quick");
        {
          std::lock_guard lk(mu);
          (quick ? quick_threads : other_threads).insert(::gettid());
          if (!quick) most_running = std::max(most_running, ++running);
        }
        if (r.path == "/slow") gate.Wait();
        if (!quick) {
          std::this_thread::sleep_for(5ms);  // gives other requests the chance to overlap
          std::lock_guard lk(mu);
          --running;
        }
        return Text(r.path);
      },
      opts);
  Client slow(s.port);
  slow.Send(Get("/slow"));
  ASSERT_TRUE(gate.Entered(1));

  Client keep(s.port);
  for (int i = 0; i < 3; ++i) {
    keep.Send(Get("/quick/" + std::to_string(i)));
    auto r = keep.ReadReply();
    ASSERT_TRUE(r) << "a quick request waited for a blocked handler";
    EXPECT_EQ(r->body, "/quick/" + std::to_string(i));
    ASSERT_TRUE(Fetch(s.port, "GET", "/other"));
  }
  Client thrower(s.port);
  thrower.Send(Get("/quick/throw"));
  EXPECT_FALSE(thrower.ReadReply(false, 5s));
  EXPECT_TRUE(thrower.ClosedWithin(5s));
  keep.Send(Get("/quick/after"));
  ASSERT_TRUE(keep.ReadReply()) << "the io thread did not go on after a quick handler threw";
  EXPECT_EQ(CountLogged(s.Logs(), "quick failure"), 1u);

  gate.Release();
  ASSERT_TRUE(slow.ReadReply());
  // Many at once, from as many connections.
  std::vector<std::unique_ptr<Client>> many;
  for (int i = 0; i < 8; ++i) {
    many.push_back(std::make_unique<Client>(s.port));
    many.back()->Send(Get("/many"));
  }
  for (auto& c : many) {
    auto r = c->ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/many");
  }

  std::lock_guard lk(mu);
  ASSERT_EQ(quick_threads.size(), 1u) << "quick handlers ran on more than one thread";
  pid_t io = *quick_threads.begin();
  EXPECT_NE(io, ::gettid());
  EXPECT_FALSE(other_threads.contains(io)) << "a request that may block ran on the io thread";
  EXPECT_LE(other_threads.size(), opts.handler_threads) << "requests ran on threads outside the pool";
  EXPECT_GE(most_running, 2) << "the pool handled requests one at a time";
  EXPECT_LE(most_running, static_cast<int>(opts.handler_threads));
}

// Once every pool thread is held by a slow handler, the next such request waits its turn, while
// quick requests are still answered; released, every request gets its own reply.
TEST(Server, RequestsQueueWhenThePoolIsBusy) {
  Gate gate;
  std::atomic<int> started{0};
  http::Server::Options opts;
  opts.quick = [](const Request& r) { return r.path == "/quick"; };
  Served s(
      [&](const Request& r) {
        ++started;
        if (r.path.starts_with("/slow")) gate.Wait();
        return Text(r.path);
      },
      opts);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Client>(s.port));
    slow.back()->Send(Get("/slow/" + std::to_string(i)));
  }
  ASSERT_TRUE(gate.Entered(2));
  for (int i = 0; i < 3; ++i) {
    auto q = Fetch(s.port, "GET", "/quick");
    ASSERT_TRUE(q) << "a quick request waited for the busy pool";
    EXPECT_EQ(q->body, "/quick");
  }
  Client queued(s.port);
  queued.Send(Get("/later"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(started.load(), 2 + 3) << "a handler started while both pool threads were held";

  gate.Release();
  for (int i = 0; i < 3; ++i) {
    auto r = slow[i]->ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/slow/" + std::to_string(i));
  }
  auto r = queued.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/later");
}

// Destroying the server waits for the handler that runs, but a request still queued behind it
// is dropped without its handler: its connection is gone.
TEST(Server, DestructionSkipsQueuedHandlers) {
  Gate gate;
  std::mutex mu;
  std::vector<std::string> handled;
  http::Server::Options opts;
  opts.handler_threads = 1;
  Served s(
      [&](const Request& r) {
        {
          std::lock_guard lk(mu);
          handled.push_back(r.path);
        }
        if (r.path == "/held") gate.Wait();
        return Text(r.path);
      },
      opts);
  Client held(s.port), queued(s.port);
  held.Send(Get("/held"));
  ASSERT_TRUE(gate.Entered(1));
  queued.Send(Get("/queued"));
  EXPECT_FALSE(s.server->Shutdown(300ms)) << "shutdown did not wait for the held and the queued request";
  std::jthread releaser([&] {
    std::this_thread::sleep_for(200ms);
    gate.Release();
  });
  s.server.reset();
  EXPECT_TRUE(held.ClosedWithin(5s));
  EXPECT_TRUE(queued.ClosedWithin(5s));
  std::lock_guard lk(mu);
  EXPECT_EQ(handled, std::vector<std::string>{"/held"});
}

// Records the order in which handlers start, holding each at the gate.
class StartLog {
 public:
  void Add(std::string path) {
    std::lock_guard lk(mu_);
    paths_.push_back(std::move(path));
  }
  std::vector<std::string> Paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
};

std::string Trusted(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nX-Trusted: 1\r\n\r\n";
}

// Requests with an X-Trusted header are trusted; /quick is quick. `classified` counts the
// requests the io thread has handed to the pool (or refused), so a test can wait for each.
http::Server::Options ShareOptions(std::atomic<int>& classified) {
  http::Server::Options opts;
  opts.quick = [](const Request& r) { return r.path == "/quick"; };
  opts.trusted = [&classified](const Request& r) {
    ++classified;
    return !r.Header("X-Trusted").empty();
  };
  return opts;
}

// Sends a request that goes to the pool and waits until the server has taken it in.
bool Pooled(const std::atomic<int>& classified, Client& c, const std::string& request) {
  int before = classified.load();
  c.Send(request);
  return tarvix::testing::Eventually([&] { return classified.load() > before; }, 5s, 1ms);
}

// A full queue answers at once, with the busy reply, and keeps the connection for the next
// request; what was queued before still gets its turn.
TEST(Server, AFullQueueAnswersBusyAtOnce) {
  Gate gate;
  StartLog started;
  std::atomic<int> classified{0};
  http::Server::Options opts = ShareOptions(classified);
  opts.handler_threads = 1;
  opts.max_queued = 2;
  Served s(
      [&](const Request& r) {
        started.Add(r.path);
        if (r.path.starts_with("/slow")) gate.Wait();
        return Text(r.path);
      },
      opts);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(s.port));
    ASSERT_TRUE(Pooled(classified, *held.back(), Trusted("/slow/" + std::to_string(i))));
  }
  ASSERT_TRUE(gate.Entered(1));
  Client refused(s.port);
  auto began = std::chrono::steady_clock::now();
  refused.Send(Trusted("/refused"));
  auto busy = refused.ReadReply(false, 3s);
  ASSERT_TRUE(busy) << "a request past the full queue waited";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->Header("Retry-After"), "1");
  EXPECT_EQ(busy->body, "503 Service Unavailable\n");
  EXPECT_NE(busy->Header("Connection"), "close");

  gate.Release();
  for (int i = 0; i < 3; ++i) {
    auto r = held[i]->ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/slow/" + std::to_string(i));
  }
  refused.Send(Trusted("/again"));
  auto again = refused.ReadReply();
  ASSERT_TRUE(again) << "the busy answer closed the connection";
  EXPECT_EQ(again->body, "/again");
  EXPECT_EQ(started.Paths(), (std::vector<std::string>{"/slow/0", "/slow/1", "/slow/2", "/again"}))
      << "the refused request was handled after all";
  EXPECT_EQ(CountLogged(s.Logs(), "handler queue is full"), 1u);
}

// Untrusted requests hold one of two threads and their share of the queue at most; a trusted
// request takes the other thread at once, and a freed thread goes to waiting trusted requests
// before untrusted ones that came earlier.
TEST(Server, UntrustedRequestsHoldAFixedShare) {
  Gate gate, second;  // /slow waits at the first, /hold at the second
  StartLog started;
  std::atomic<int> classified{0};
  http::Server::Options opts = ShareOptions(classified);
  opts.max_queued = 4;
  opts.untrusted_queued = 2;
  opts.busy = Text("busy");
  opts.busy.status = 503;
  Served s(
      [&](const Request& r) {
        started.Add(r.path);
        if (r.path.starts_with("/slow")) gate.Wait();
        if (r.path.starts_with("/hold")) second.Wait();
        return Text(r.path);
      },
      opts);
  std::vector<std::unique_ptr<Client>> untrusted;
  for (int i = 0; i < 5; ++i) {
    untrusted.push_back(std::make_unique<Client>(s.port));
    ASSERT_TRUE(Pooled(classified, *untrusted.back(), Get("/slow/u" + std::to_string(i))));
  }
  ASSERT_TRUE(gate.Entered(1));
  // Past one running and two waiting, untrusted requests are refused at once.
  int refused = 0;
  for (int i = 3; i < 5; ++i) {
    auto r = untrusted[i]->ReadReply(false, 3s);
    ASSERT_TRUE(r) << "untrusted request " << i << " was neither queued nor refused";
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "busy");
    ++refused;
  }
  EXPECT_EQ(refused, 2);

  // The second thread stays for trusted requests: one starts at once, beside the untrusted one.
  Client trusted(s.port);
  trusted.Send(Trusted("/slow/t0"));
  ASSERT_TRUE(gate.Entered(2)) << "a trusted request waited behind untrusted ones";
  // Both threads are held now: trusted requests queue in their own places (two are left) and are
  // refused only past the whole queue.
  std::vector<std::unique_ptr<Client>> queued;
  for (int i = 1; i <= 3; ++i) {
    queued.push_back(std::make_unique<Client>(s.port));
    ASSERT_TRUE(Pooled(classified, *queued.back(), Trusted("/hold/t" + std::to_string(i))));
  }
  auto over = queued.back()->ReadReply(false, 3s);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 503);
  EXPECT_EQ(started.Paths(), (std::vector<std::string>{"/slow/u0", "/slow/t0"}));

  // Freed, both threads go to the trusted requests that wait, not to the untrusted ones that came
  // earlier.
  gate.Release();
  ASSERT_TRUE(second.Entered(2));
  auto paths = started.Paths();
  if (paths.size() > 2) std::sort(paths.begin() + 2, paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/slow/u0", "/slow/t0", "/hold/t1", "/hold/t2"}));

  second.Release();
  for (int i = 0; i < 2; ++i) {
    auto r = queued[i]->ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/hold/t" + std::to_string(i + 1));
  }
  for (int i = 0; i < 3; ++i) {
    auto r = untrusted[i]->ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/slow/u" + std::to_string(i));
  }
  EXPECT_EQ(started.Paths().size(), 6u);
}

// At the connection limit, a connection that waits for a request makes room first; then one
// whose untrusted request waits for a thread (the request is dropped unhandled); a trusted one
// waiting, or one running, never does.
TEST(Server, WaitingUntrustedRequestsDoNotHoldConnections) {
  Gate gate;
  StartLog started;
  std::atomic<int> classified{0};
  http::Server::Options opts = ShareOptions(classified);
  opts.max_connections = 4;
  opts.handler_threads = 1;
  Served s(
      [&](const Request& r) {
        if (r.path != "/quick") started.Add(r.path);
        if (r.path.starts_with("/slow")) gate.Wait();
        return Text(r.path);
      },
      opts);
  auto quick = [&](Client& c) {
    c.Send(Get("/quick"));
    auto r = c.ReadReply(false, 5s);
    return r && r->body == "/quick";
  };

  Client running(s.port), trusted(s.port), first(s.port), second(s.port);
  ASSERT_TRUE(Pooled(classified, running, Get("/slow/running")));
  ASSERT_TRUE(gate.Entered(1));
  ASSERT_TRUE(Pooled(classified, trusted, Trusted("/trusted")));
  ASSERT_TRUE(Pooled(classified, first, Get("/first")));
  ASSERT_TRUE(Pooled(classified, second, Get("/second")));

  // Every connection is in a request: the oldest waiting untrusted one makes room.
  Client a(s.port);
  ASSERT_TRUE(quick(a)) << "no room was made for a new connection";
  EXPECT_TRUE(first.ClosedWithin(5s));
  // An idle connection goes before a waiting request, however young it is.
  Client b(s.port);
  ASSERT_TRUE(quick(b));
  EXPECT_TRUE(a.ClosedWithin(5s));
  ASSERT_TRUE(Pooled(classified, b, Get("/slow/b")));
  Client c(s.port);
  ASSERT_TRUE(quick(c));
  EXPECT_TRUE(second.ClosedWithin(5s));
  ASSERT_TRUE(Pooled(classified, c, Trusted("/t2")));
  Client d(s.port);
  ASSERT_TRUE(quick(d));
  EXPECT_TRUE(b.ClosedWithin(5s));
  ASSERT_TRUE(Pooled(classified, d, Trusted("/t3")));
  // Left: one running, three trusted waiting. Nothing makes room.
  Client refused(s.port);
  EXPECT_TRUE(refused.ClosedWithin(5s)) << "a running or trusted waiting request was given up";

  gate.Release();
  for (auto [client, want] :
       {std::pair{&running, "/slow/running"}, {&trusted, "/trusted"}, {&c, "/t2"}, {&d, "/t3"}}) {
    auto r = client->ReadReply();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
  }
  EXPECT_EQ(started.Paths(), (std::vector<std::string>{"/slow/running", "/trusted", "/t2", "/t3"}))
      << "a dropped request was handled";
}

TEST(Server, HeaderLimitsAnswer431AndTheServerLivesOn) {
  Served s([](const Request& r) { return Text(fmt::format("{} fields", r.headers.size())); },
           {.reply_headers = {{"X-Frame-Options", "DENY"}}});
  auto cookies = [](int n, std::size_t size, bool one_line) {
    std::string h;
    for (int i = 0; i < n; ++i) {
      std::string c = fmt::format("c{}={}", i, std::string(size, 'v'));
      h += one_line ? (i == 0 ? "Cookie: " : "; ") + c : "Cookie: " + c + "\r\n";
    }
    return one_line ? h + "\r\n" : h;
  };
  std::string small_lines;
  for (int i = 0; i < 1000; ++i) small_lines += fmt::format("X-Line-{}: {}\r\n", i, i);
  struct Case {
    std::string name, request;
    int status;
  };
  const Case cases[] = {
      {"one 70 KiB value", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n",
       431},
      {"20 cookies of 4 KiB, one line each",
       "GET / HTTP/1.1\r\nHost: t\r\n" + cookies(20, 4096, false) + "\r\n", 431},
      {"20 cookies of 4 KiB in one line", "GET / HTTP/1.1\r\nHost: t\r\n" + cookies(20, 4096, true) + "\r\n",
       431},
      {"a 1 MiB request line", "GET /" + std::string(1 << 20, 'p') + " HTTP/1.1\r\nHost: t\r\n\r\n", 431},
      {"one field over 8 KiB, the whole under 64",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"a target over 8 KiB", "GET /" + std::string(9000, 'p') + " HTTP/1.1\r\nHost: t\r\n\r\n", 431},
      {"1000 small header lines", "GET / HTTP/1.1\r\nHost: t\r\n" + small_lines + "\r\n", 200},
      {"a field just under 8 KiB",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(s.port);
    try {
      client.Send(c.request);
    } catch (const std::runtime_error&) {
      // The server may answer and close before the whole request is sent.
    }
    auto r = client.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("X-Frame-Options"), "DENY") << "the server's own replies carry the reply headers too";
    if (c.status == 431) {
      EXPECT_EQ(r->Header("Connection"), "close");
      EXPECT_TRUE(client.ClosedWithin(5s));
    }
    auto after = Fetch(s.port, "GET", "/");
    ASSERT_TRUE(after) << "the server stopped answering";
    EXPECT_EQ(after->status, 200);
  }
  EXPECT_EQ(CountLogged(s.Logs(), "panic"), 0u);
}

// A whole-header limit above what Beast's field storage holds makes Beast throw while it parses
// (a field of 64 KiB or more). That fault ends the one connection, is logged once, and the
// server, its other connections and its shutdown go on.
TEST(Server, AFaultWhileParsingEndsOnlyThatConnection) {
  Served s([](const Request&) { return Text("fine"); },
           {.max_header_bytes = 1 << 20, .max_field_bytes = 1 << 20});
  Client other(s.port);
  other.Send(Get("/"));
  ASSERT_TRUE(other.ReadReply());

  for (int i = 0; i < 2; ++i) {
    Client victim(s.port);
    victim.Send("GET / HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(70 << 10, 'c') + "\r\n\r\n");
    EXPECT_FALSE(victim.ReadReply(false, 5s)) << "a reply after a fault inside the parser";
    EXPECT_TRUE(victim.ClosedWithin(5s));
  }
  other.Send(Get("/"));
  auto r = other.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
  ASSERT_TRUE(Fetch(s.port, "GET", "/"));

  auto logs = s.Logs();
  EXPECT_EQ(CountLogged(logs, "http: panic serving 127.0.0.1:"), 2u)
      << fmt::format("{}", fmt::join(logs, "\n"));
  EXPECT_EQ(CountLogged(logs, "field value too large"), 2u);
  // The dropped connections are no longer counted: shutdown does not wait for them.
  EXPECT_TRUE(s.server->Shutdown(5s));
}

// A reply Beast cannot hold (a header value of 64 KiB or more) ends its connection without a
// reply; the io thread survives.
TEST(Server, AReplyBeastCannotHoldEndsOnlyThatConnection) {
  Served s([](const Request& r) {
    Response res = Text("fine");
    if (r.path == "/huge") res.SetHeader("X-Huge", std::string(70 << 10, 'h'));
    return res;
  });
  Client c(s.port);
  c.Send(Get("/huge"));
  EXPECT_FALSE(c.ReadReply(false, 5s));
  EXPECT_TRUE(c.ClosedWithin(5s));
  auto r = Fetch(s.port, "GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
  EXPECT_EQ(CountLogged(s.Logs(), "http: panic serving 127.0.0.1:"), 1u);
}

TEST(Server, IdleAndBodyTimeouts) {
  std::atomic<int> handled{0};
  Served s(
      [&](const Request&) {
        ++handled;
        return Text("ok");
      },
      {.header_timeout = 5s, .body_timeout = 600ms, .idle_timeout = 600ms});
  // A keep-alive connection that sends nothing more is closed after the idle time.
  Client idle(s.port);
  idle.Send(Get("/"));
  ASSERT_TRUE(idle.ReadReply());
  auto replied = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.ClosedWithin(5s));
  auto waited = std::chrono::steady_clock::now() - replied;
  EXPECT_GE(waited, 500ms);
  EXPECT_LT(waited, 4s) << "closed by the header time-out, not the idle one";

  // A body that stops coming is cut off after the body time; the handler never sees it.
  Client slow(s.port);
  auto sent = std::chrono::steady_clock::now();
  slow.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(slow.ClosedWithin(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 500ms);
  EXPECT_EQ(handled.load(), 1);
}

TEST(Server, ConnectionLimit) {
  Gate gate;
  Served s(
      [&](const Request& r) {
        if (r.path == "/slow") gate.Wait();
        return Text(r.path);
      },
      {.max_connections = 4, .handler_threads = 4});

  // Four idle connections fill the server; each new one takes the place of the oldest waiting.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Client>(s.port));
    idle.back()->Send(Get("/idle"));
    ASSERT_TRUE(idle.back()->ReadReply());
  }
  auto fresh = Fetch(s.port, "GET", "/fresh");
  ASSERT_TRUE(fresh) << "a new connection at the limit was not served";
  EXPECT_EQ(fresh->body, "/fresh");
  EXPECT_TRUE(idle[0]->ClosedWithin(5s)) << "the oldest waiting connection made room";
  idle.clear();

  // Four connections busy in their handlers: nothing can make room, so new ones are closed.
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<Client>(s.port));
    busy.back()->Send(Get("/slow"));
  }
  ASSERT_TRUE(gate.Entered(4));
  for (int i = 0; i < 5; ++i) {
    Client refused_one(s.port);
    EXPECT_TRUE(refused_one.ClosedWithin(5s)) << "connection " << i << " past the limit";
  }
  gate.Release();
  for (auto& c : busy) {
    auto r = c->ReadReply();
    ASSERT_TRUE(r) << "a busy connection was closed to make room";
    EXPECT_EQ(r->body, "/slow");
  }
  auto logs = s.Logs();
  EXPECT_EQ(CountLogged(logs, "connection limit of 4 reached and every connection is busy"), 1u)
      << "the refusals are logged once per interval";
  EXPECT_EQ(CountLogged(logs, "connection limit of 4 reached; closing the oldest waiting"), 1u);
}

TEST(Server, ReplyHeadersComeWithEveryReply) {
  http::Router router;
  router.Handle("GET /own", [](const Request&) {
    Response r = Text("own");
    r.SetHeader("X-Frame-Options", "SAMEORIGIN");
    return r;
  });
  router.Handle("GET /plain", [](const Request&) { return Text("plain"); });
  Served s(router.Handler(),
           {.reply_headers = {{"X-Frame-Options", "DENY"}, {"Referrer-Policy", "no-referrer"}}});
  for (const char* target : {"/plain", "/missing", "/a%zz"}) {
    auto r = Fetch(s.port, "GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->Header("X-Frame-Options"), "DENY") << target;
    EXPECT_EQ(r->Header("Referrer-Policy"), "no-referrer") << target;
  }
  auto own = Fetch(s.port, "GET", "/own");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Header("X-Frame-Options"), "SAMEORIGIN") << "a handler's own value stands";
  EXPECT_EQ(std::ranges::count_if(own->headers, [](const auto& h) { return h.first == "X-Frame-Options"; }),
            1);
}

TEST(Server, ListenerFailureEndsServe) {
  // A socket that is not listening: accepting fails for good.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  http::Server server(std::move(fd), [](const Request&) { return Text(""); }, {}, {});
  auto err = server.Serve();
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("accept"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace tarvix::http_test
