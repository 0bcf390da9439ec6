// The built agent under attack over loopback: oversized headers, other sites driving the panel
// (a rebound DNS name, a page on another port, a frame), a burst of wrong passwords (at login and
// as the old password of a change), a flood of junk session cookies at logout, a flood of setup
// and login requests beside a signed-in administrator, and more connections than descriptors.
// Each attack's answer is printed ("answer: ...") as the agent gave it.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent_harness.hpp"
#include "support/http_client.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;
using http_test::Client;
using SteadyClock = std::chrono::steady_clock;

const char* const kSecurityHeaders[][2] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
};

// Lets this process open as many sockets as its hard limit allows.
void RaiseOwnDescriptorLimit() {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
}

// A bare connection that may be left idle or half-way through a request.
class RawSocket {
 public:
  explicit RawSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error(fmt::format("connect: {}", std::strerror(errno)));
    }
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  void Send(std::string_view s) const { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }

 private:
  int fd_ = -1;
};

std::string OneLine(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// "HTTP/1.1 <status> | <body>" for the report, or what happened instead.
std::string Answer(const std::optional<http_test::Reply>& r) {
  if (!r) return "no reply";
  return fmt::format("HTTP/1.1 {} | {}", r->status, OneLine(r->body));
}

void PrintAnswer(std::string_view attack, const std::optional<http_test::Reply>& r) {
  std::cout << "answer: " << attack << " -> " << Answer(r) << std::endl;
}

class AgentHardening : public ::testing::Test {
 protected:
  // wrapper: a command put in front of the agent's (see AgentHarness::start).
  void Start(std::vector<std::string> wrapper = {}) {
    agent_.Start({{"TARVIX_FFMPEG_DIR", tools_.Dir().string()}}, std::move(wrapper));
    ASSERT_TRUE(agent_.WaitReady()) << agent_.Proc().Err();
  }
  void TearDown() override {
    if (agent_.Running()) {
      EXPECT_EQ(agent_.Stop(), 0) << agent_.Proc().Err();
    }
  }

  std::string Host() const { return fmt::format("127.0.0.1:{}", agent_.Port()); }
  // One request on a fresh connection; `head` holds the request line and header fields
  // without the blank line; a body gets its Content-Length.
  std::optional<http_test::Reply> Raw(const std::string& head, const std::string& body = "") const {
    Client c(agent_.Port());
    std::string req = head;
    if (!body.empty()) req += fmt::format("Content-Length: {}\r\n", body.size());
    req += "\r\n" + body;
    try {
      c.Send(req);
    } catch (const std::runtime_error&) {
      // Answered and closed before the whole request was sent; the answer is still there.
    }
    return c.ReadReply();
  }
  bool Alive() { return agent_.Http("GET", "/api/state").status == 200; }
  // A new session's token from a login on a connection of its own, or "".
  std::string Session(const std::string& password = "correct horse") const {
    auto r = Raw("POST /api/login HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Type: application/json\r\n",
                 R"({"password":")" + password + R"("})");
    std::string cookie = r ? r->Header("Set-Cookie").value_or("") : "";
    const std::string mark = "tarvix_session=";
    if (!cookie.starts_with(mark)) return "";
    return cookie.substr(mark.size(), cookie.find(';') - mark.size());
  }

  FakeFFmpeg tools_{kRelayFake};
  AgentHarness agent_;
};

TEST_F(AgentHardening, OversizedHeadersAreRefusedAndTheAgentLivesOn) {
  Start();
  std::string cookies = "Cookie: ";
  for (int i = 0; i < 20; ++i) cookies += fmt::format("{}c{}={}", i ? "; " : "", i, std::string(4096, 'v'));
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += fmt::format("X-Line-{}: {}\r\n", i, i);
  const std::string h = "Host: " + Host() + "\r\n";
  struct Case {
    std::string name, head;
    int status;
  };
  const Case cases[] = {
      {"one 70 KiB header value", "GET / HTTP/1.1\r\n" + h + "X-Big: " + std::string(70 << 10, 'a') + "\r\n",
       431},
      {"20 cookies of 4 KiB", "GET / HTTP/1.1\r\n" + h + cookies + "\r\n", 431},
      {"1,000 small header lines", "GET /api/state HTTP/1.1\r\n" + h + lines, 200},
      {"a 1 MiB request line", "GET /" + std::string(1 << 20, 'p') + " HTTP/1.1\r\n" + h, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Raw(c.head);
    PrintAnswer(c.name, r);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 431) {
      EXPECT_EQ(r->Header("Connection"), "close");
      for (const auto& [k, v] : kSecurityHeaders) EXPECT_EQ(r->Header(k), v) << k;
    }
    EXPECT_TRUE(agent_.Running()) << agent_.Proc().Err();
    EXPECT_TRUE(Alive());
  }
  EXPECT_EQ(agent_.Proc().Err().find("panic"), std::string::npos) << agent_.Proc().Err();
}

TEST_F(AgentHardening, NoOtherSiteDrivesThePanel) {
  Start();
  const std::string json = "Content-Type: application/json\r\n";
  const std::string evil = "Host: evil.example:" + std::to_string(agent_.Port()) + "\r\n";

  // A rebound DNS name: not even the page, and no first password chosen.
  auto page = Raw("GET / HTTP/1.1\r\n" + evil);
  PrintAnswer("GET / with Host evil.example", page);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  EXPECT_EQ(page->body,
            "{\"code\":\"request.bad_host\",\"error\":\"the panel answers only to its own address\"}\n");
  auto setup = Raw("POST /api/setup HTTP/1.1\r\n" + evil + json, R"({"password":"attacker-password"})");
  PrintAnswer("POST /api/setup with Host evil.example", setup);
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->status, 403);
  EXPECT_TRUE(agent_.Http("GET", "/api/state").Json().at("needs_setup").as_bool());

  agent_.Setup();
  Reply made = agent_.Http(
      "POST", "/api/rules",
      R"({"name":"Door","source":"rtsp://admin:secret@127.0.0.1:1/cam","target":"rtmp://127.0.0.1:1/live/k"})");
  ASSERT_EQ(made.status, 200) << made.body;

  // A page on another port of 127.0.0.1 is the same site: its form posts are refused.
  const std::string own = "Host: " + Host() + "\r\n";
  const std::string other_port = "Origin: http://127.0.0.1:1\r\n";
  auto form =
      Raw("POST /api/rules HTTP/1.1\r\n" + own + other_port + "Content-Type: text/plain\r\n",
          R"({"name":"Planted","source":"rtsp://127.0.0.1:1/x","target":"rtmp://127.0.0.1:1/live/x"})");
  PrintAnswer("text/plain form from http://127.0.0.1:1", form);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 403);
  EXPECT_EQ(form->body,
            "{\"code\":\"request.cross_origin\",\"error\":\"cross-origin requests are refused\"}\n");
  auto no_origin =
      Raw("POST /api/rules HTTP/1.1\r\n" + own + "Content-Type: application/x-www-form-urlencoded\r\n",
          "name=Planted&source=rtsp://127.0.0.1:1/x");
  PrintAnswer("form-encoded POST without Origin", no_origin);
  ASSERT_TRUE(no_origin);
  EXPECT_EQ(no_origin->status, 401) << "no session: the guard answers before the body is looked at";
  auto listing = Raw("GET /api/rules HTTP/1.1\r\n" + evil);
  PrintAnswer("GET /api/rules with Host evil.example", listing);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->body.find("secret"), std::string::npos);
  auto rules = agent_.Http("GET", "/api/rules").Json();
  ASSERT_TRUE(rules.is_array());
  EXPECT_EQ(rules.as_array().size(), 1u) << "nothing planted";

  // Framing and an open redirect.
  auto framed = Raw("GET / HTTP/1.1\r\n" + own);
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->status, 200);
  for (const auto& [k, v] : kSecurityHeaders) EXPECT_EQ(framed->Header(k), v) << k;
  std::cout << "answer: GET / headers -> X-Frame-Options: " << framed->Header("X-Frame-Options").value_or("")
            << "; Content-Security-Policy: " << framed->Header("Content-Security-Policy").value_or("")
            << std::endl;
  auto redirect = Raw("GET //evil.example/index.html HTTP/1.1\r\n" + own);
  ASSERT_TRUE(redirect);
  std::cout << "answer: GET //evil.example/index.html -> HTTP/1.1 " << redirect->status
            << " | Location: " << redirect->Header("Location").value_or("") << std::endl;
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->Header("Location"), "/evil.example/");
}

// Twenty connections sending 2,000 wrong passwords as fast as they are answered: five are
// checked, every other attempt meets the lock (or, past the share of the handler queue that
// clients without a session may hold, the busy answer).
TEST_F(AgentHardening, ABurstOfWrongPasswordsChecksFive) {
  Start();
  agent_.Setup();
  const std::string body = R"({"password":"wrong-password"})";
  const std::string request = fmt::format(
      "POST /api/login HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: "
      "{}\r\n\r\n{}",
      Host(), body.size(), body);
  std::atomic<int> wrong{0}, locked{0}, busy{0}, other{0};
  auto began = SteadyClock::now();
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < 20; ++c) {
      clients.emplace_back([&] {
        Client conn(agent_.Port());
        for (int i = 0; i < 100; ++i) {
          conn.Send(request);
          auto r = conn.ReadReply();
          if (r && r->status == 401) {
            ++wrong;
          } else if (r && r->status == 429) {
            ++locked;
          } else if (r && r->status == 503 && r->body.find("\"server.busy\"") != std::string::npos) {
            ++busy;
          } else {
            ++other;
          }
        }
      });
    }
  }
  auto took = SteadyClock::now() - began;
  std::cout
      << fmt::format(
             "answer: 2000 wrong passwords over 20 connections in {} ms -> {} x 401, {} x 429, {} x 503",
             std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), wrong.load(), locked.load(),
             busy.load())
      << std::endl;
  ASSERT_LT(took, 30s) << "the burst outlasted the lock; the count below would not mean much";
  EXPECT_EQ(wrong.load(), 5) << "passwords checked";
  EXPECT_EQ(locked.load() + busy.load(), 1995);
  EXPECT_EQ(other.load(), 0);
}

// The resident memory of a process in kB, from /proc/PID/status; -1 when it cannot be read.
long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long Ms(SteadyClock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A wrong old password in a password change is a guess like a wrong login: five are checked,
// then the lock answers, for the change and for logins alike.
TEST_F(AgentHardening, WrongOldPasswordsCountTowardsTheLockout) {
  Start();
  agent_.Setup("correct horse");
  std::map<int, int> answers;
  auto began = SteadyClock::now();
  for (int i = 0; i < 40; ++i) {
    Reply r = agent_.Http("POST", "/api/password",
                          fmt::format(R"({{"old_password":"guess-{}","new_password":"new-password"}})", i));
    ++answers[r.status];
    const char* want = i < 5 ? "auth.password_wrong" : "auth.locked";
    EXPECT_EQ(r.Json().at("code"), want) << i << ": " << r.body;
  }
  std::cout << fmt::format("answer: 40 wrong old passwords with a session in {} ms -> {} x 400, {} x 429",
                           Ms(SteadyClock::now() - began), answers[400], answers[429])
            << std::endl;
  EXPECT_EQ(answers[400], 5) << "old passwords checked";
  EXPECT_EQ(answers[429], 35);
  Reply login = agent_.Http("POST", "/api/login", R"({"password":"correct horse"})");
  std::cout << "answer: login right after -> " << login.status << " | " << OneLine(login.body) << std::endl;
  EXPECT_EQ(login.status, 429);
  Reply right = agent_.Http("POST", "/api/password",
                            R"({"old_password":"correct horse","new_password":"new-password"})");
  EXPECT_EQ(right.status, 429) << "the right old password is locked out too";
  EXPECT_EQ(agent_.Http("GET", "/api/rules").status, 200) << "the session outlives the lock";
}

// Setup on an installed agent is refused before any password hash: two hundred of them on one
// connection take far less than the 58 ms a hash costs each.
TEST_F(AgentHardening, SetupOnAnInstalledAgentIsRefusedAtOnce) {
  Start();
  agent_.Setup();
  const std::string body = R"({"password":"attacker-password"})";
  const std::string request = fmt::format(
      "POST /api/setup HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: "
      "{}\r\n\r\n{}",
      Host(), body.size(), body);
  Client conn(agent_.Port());
  int refused = 0;
  auto began = SteadyClock::now();
  for (int i = 0; i < 200; ++i) {
    conn.Send(request);
    auto r = conn.ReadReply();
    ASSERT_TRUE(r) << i;
    if (r->status == 400 && r->body.find("\"auth.password_set\"") != std::string::npos) ++refused;
  }
  auto took = SteadyClock::now() - began;
  std::cout << fmt::format("answer: 200 setups on an installed agent in {} ms -> {} x auth.password_set",
                           Ms(took), refused)
            << std::endl;
  EXPECT_EQ(refused, 200);
  EXPECT_LT(took, 4s) << "setups were hashed before being refused";
}

// Logout needs no session: 100,000 junk session cookies of 2 KB, each one different, cost the
// agent no memory, while a real session is still revoked by it.
TEST_F(AgentHardening, AFloodOfJunkLogoutsTakesNoMemory) {
  Start();
  agent_.Setup();
  const pid_t pid = agent_.Proc().Pid();
  constexpr int kConnections = 8, kBatch = 20;
  std::atomic<long> answered{0}, wrong{0};
  // Sends `total` logouts with distinct cookies over kConnections connections, kBatch at a time.
  auto flood = [&](int round, int total) {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&, c] {
        Client conn(agent_.Port());
        const std::string pad(2000, 'j');
        for (int sent = 0; sent < total / kConnections; sent += kBatch) {
          std::string batch;
          for (int i = 0; i < kBatch; ++i) {
            batch += fmt::format(
                "POST /api/logout HTTP/1.1\r\nHost: {}\r\nCookie: "
                "tarvix_session={}.{}.{}.{}\r\nContent-Length: "
                "0\r\n\r\n",
                Host(), round, c, sent + i, pad);
          }
          conn.Send(batch);
          for (int i = 0; i < kBatch; ++i) {
            auto r = conn.ReadReply();
            if (!r) return;
            ++answered;
            if (r->status != 200) ++wrong;
          }
        }
      });
    }
  };
  // A first round lets the allocator and the connections' buffers reach their working size.
  flood(0, 4000);
  ASSERT_EQ(answered.load(), 4000);
  const long before = ResidentKb(pid);
  auto began = SteadyClock::now();
  flood(1, 100000);
  auto took = SteadyClock::now() - began;
  const long after = ResidentKb(pid);
  std::cout << fmt::format(
                   "answer: 100,000 junk logouts of 2 KB in {} ms -> resident {} kB before, {} kB after",
                   Ms(took), before, after)
            << std::endl;
  ASSERT_GT(before, 0);
  EXPECT_EQ(answered.load(), 104000);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LT(after - before, 2048) << "resident memory grew by " << after - before << " kB";
  EXPECT_TRUE(agent_.Running());

  // A real session is still revoked.
  const std::string token = Session();
  ASSERT_FALSE(token.empty());
  const std::string with_cookie = "Host: " + Host() + "\r\nCookie: tarvix_session=" + token + "\r\n";
  auto listed = Raw("GET /api/rules HTTP/1.1\r\n" + with_cookie);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  auto out = Raw("POST /api/logout HTTP/1.1\r\n" + with_cookie);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  auto refused = Raw("GET /api/rules HTTP/1.1\r\n" + with_cookie);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

// A flood of setup and login requests from 300 connections: a signed-in administrator still
// gets the panel's state and saves a change, each within a second.
TEST_F(AgentHardening, ASetupAndLoginFloodLeavesThePanelUsable) {
  RaiseOwnDescriptorLimit();
  Start();
  agent_.Setup();
  const std::string token = Session();
  ASSERT_FALSE(token.empty());

  const std::string json = "Content-Type: application/json\r\n";
  std::vector<std::string> requests;
  for (const char* path : {"/api/setup", "/api/login"}) {
    const std::string body = R"({"password":"attacker-password"})";
    requests.push_back(fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n{}Content-Length: {}\r\n\r\n{}", path,
                                   Host(), json, body.size(), body));
  }
  constexpr int kThreads = 30, kPerThread = 10;  // 300 connections, each with a request out
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<std::string, long> answers;  // "status code" -> count
  std::atomic<long> total{0};
  std::vector<std::jthread> flood;
  for (int t = 0; t < kThreads; ++t) {
    flood.emplace_back([&, t] {
      std::vector<std::unique_ptr<Client>> conns(kPerThread);
      std::map<std::string, long> seen;
      while (!stop.load()) {
        for (int i = 0; i < kPerThread; ++i) {
          try {
            if (!conns[i]) conns[i] = std::make_unique<Client>(agent_.Port());
            conns[i]->Send(requests[(t + i) % 2]);
          } catch (const std::runtime_error&) {
            conns[i].reset();
          }
        }
        for (int i = 0; i < kPerThread; ++i) {
          if (!conns[i]) continue;
          std::optional<http_test::Reply> r;
          try {
            r = conns[i]->ReadReply(false, 5s);
          } catch (const std::runtime_error&) {
          }
          if (!r) {
            conns[i].reset();  // closed to make room: connect again
            ++seen["closed"];
            continue;
          }
          auto v = Reply{r->status, r->body}.Json();
          const auto* code = v.is_object() ? v.as_object().if_contains("code") : nullptr;
          ++seen[fmt::format("{} {}", r->status,
                             code && code->is_string() ? code->as_string().c_str() : "-")];
          ++total;
        }
      }
      std::lock_guard lk(mu);
      for (const auto& [k, n] : seen) answers[k] += n;
    });
  }
  ASSERT_TRUE(Eventually([&] { return total.load() > 1000; }, 30s)) << "the flood did not get going";

  const std::string with_cookie = "Host: " + Host() + "\r\nCookie: tarvix_session=" + token + "\r\n";
  std::vector<long> state_ms, save_ms;
  for (int i = 0; i < 10; ++i) {
    auto began = SteadyClock::now();
    auto state = Raw("GET /api/state HTTP/1.1\r\n" + with_cookie);
    state_ms.push_back(Ms(SteadyClock::now() - began));
    ASSERT_TRUE(state) << "round " << i << ": no state";
    EXPECT_EQ(state->status, 200);
    EXPECT_NE(state->body.find("\"authenticated\":true"), std::string::npos) << state->body;

    const std::string lang = i % 2 ? "en" : "ru";
    began = SteadyClock::now();
    auto saved = Raw("PUT /api/settings HTTP/1.1\r\n" + with_cookie + json,
                     fmt::format(R"({{"bind":"127.0.0.1","port":{},"lang":"{}"}})", agent_.Port(), lang));
    save_ms.push_back(Ms(SteadyClock::now() - began));
    ASSERT_TRUE(saved) << "round " << i << ": no answer to the save";
    EXPECT_EQ(saved->status, 200) << saved->body;
    EXPECT_NE(ReadFile(agent_.Path()).find("\"lang\": \"" + lang + "\""), std::string::npos)
        << ReadFile(agent_.Path());
  }
  const long flood_answers = total.load();
  stop = true;
  flood.clear();
  std::string tally;
  for (const auto& [k, n] : answers) tally += fmt::format("{}{} x {}", tally.empty() ? "" : ", ", n, k);
  std::cout
      << fmt::format(
             "answer: signed-in client beside 300 flooding connections -> state in {} ms, save in {} ms",
             fmt::join(state_ms, "/"), fmt::join(save_ms, "/"))
      << std::endl;
  std::cout << "answer: flood replies while measured: " << flood_answers << "; in all: " << tally
            << std::endl;
  // With every connection slot taken, a new connection may wait in the listen queue, or have its
  // first SYN dropped and sent again a second later: one such retry is allowed, not more.
  for (long ms : state_ms) EXPECT_LT(ms, 2500);
  for (long ms : save_ms) EXPECT_LT(ms, 2500);
  for (const auto& [k, n] : answers) {
    EXPECT_TRUE(k == "closed" || k == "400 auth.password_set" || k == "401 auth.password_wrong" ||
                k == "429 auth.locked" || k == "503 server.busy")
        << n << " x " << k;
  }
  EXPECT_TRUE(agent_.Running());
}

TEST_F(AgentHardening, AFreshClientIsAnsweredBeside2000IdleAndSlowOnes) {
  RaiseOwnDescriptorLimit();
  Start();
  std::vector<std::unique_ptr<RawSocket>> crowd;
  for (int i = 0; i < 2000; ++i) {
    crowd.push_back(std::make_unique<RawSocket>(agent_.Port()));
    // Every other one sends half a header and then nothing.
    if (i % 2) crowd.back()->Send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  // Connections are accepted in order: once this one is answered the agent has taken in (and
  // mostly closed again) the whole crowd, and every client after it is a fresh one beside them.
  auto settled = Raw("GET /api/state HTTP/1.1\r\nHost: " + Host() + "\r\n");
  ASSERT_TRUE(settled);
  for (int i = 0; i < 5; ++i) {
    auto began = SteadyClock::now();
    auto r = Raw("GET /api/state HTTP/1.1\r\nHost: " + Host() + "\r\n");
    auto took = SteadyClock::now() - began;
    std::cout << fmt::format("answer: fresh client {} beside 2000 others in {} ms -> {}", i,
                             std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), Answer(r))
              << std::endl;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(took, 1s);
  }
  EXPECT_NE(agent_.Proc().Err().find("http: connection limit of 256 reached"), std::string::npos)
      << agent_.Proc().Err();
}

// Under the 1,024 descriptors a service gets by default, 1,100 idle keep-alive connections (a
// request answered, nothing more) leave room for a relay's pipes and for saving the settings.
TEST_F(AgentHardening, IdleConnectionsDoNotStarveRelaysOrSettings) {
  RaiseOwnDescriptorLimit();
  // A relay that fails at once: ffmpeg exits 1.
  tools_.Set("fail_on");
  Start({"/usr/bin/prlimit", "--nofile=1024:1024", "--"});
  agent_.Setup();

  std::vector<std::unique_ptr<RawSocket>> crowd;
  const std::string request = "GET /api/state HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
  for (int i = 0; i < 1100; ++i) {
    crowd.push_back(std::make_unique<RawSocket>(agent_.Port()));
    crowd.back()->Send(request);
  }

  Reply made = agent_.Http(
      "POST", "/api/rules",
      R"({"name":"Failing","source":"rtsp://127.0.0.1:1/cam","target":"rtmp://127.0.0.1:1/live/k"})");
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id(made.Json().at("id").as_string());
  // Tries after 0, 1 and 3 seconds of back-off.
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = StatusOf(agent_, id);
        return !st.empty() && st.at("restarts").to_number<int>() >= 2;
      },
      8s))
      << agent_.Http("GET", "/api/rules").body;
  auto st = StatusOf(agent_, id);
  std::cout << "answer: failing relay under 1024 descriptors with 1100 idle connections -> restarts "
            << st.at("restarts").to_number<int>() << ", last error "
            << boost::json::serialize(st.at("last_error")) << std::endl;
  EXPECT_NE(boost::json::serialize(st.at("last_error")).find("exit 1"), std::string::npos);

  Reply saved = agent_.Http("PUT", "/api/settings", R"({"bind":"127.0.0.1","port":9099,"lang":"ru"})");
  std::cout << "answer: settings change with 1100 idle connections -> " << saved.status << " | "
            << OneLine(saved.body) << std::endl;
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(ReadFile(agent_.Path()).find("9099"), std::string::npos);
  EXPECT_EQ(agent_.Proc().Err().find("too many open files"), std::string::npos) << agent_.Proc().Err();
}

TEST_F(AgentHardening, RaisesItsSoftDescriptorLimitToTheHardOne) {
  Start({"/usr/bin/prlimit", "--nofile=1024:4096", "--"});
  std::ifstream limits("/proc/" + std::to_string(agent_.Proc().Pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) std::istringstream(line.substr(14)) >> soft >> hard;
  }
  EXPECT_EQ(soft, "4096");
  EXPECT_EQ(hard, "4096");
}

}  // namespace
}  // namespace tarvix::testing
