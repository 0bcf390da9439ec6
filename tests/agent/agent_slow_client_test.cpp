// Slow clients against the built agent over loopback: a request header that never ends costs a
// connection at most about ten seconds, while an idle keep-alive connection after a complete
// request is left alone and the server keeps answering others meanwhile.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "agent_harness.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool SendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Reads what arrives within `limit`; `closed` tells whether the peer ended the connection.
std::string ReadFor(int fd, std::chrono::milliseconds limit, bool& closed) {
  std::string got;
  closed = false;
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(AgentSlowClient, HalfAHeaderIsCutAfterTenSecondsAndAnIdleKeepAliveIsNot) {
  AgentHarness agent;
  agent.Start();
  ASSERT_TRUE(agent.WaitReady()) << agent.Proc().Err();

  int idle = ConnectLoopback(agent.Port());
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(SendAll(idle, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  bool closed = false;
  std::string first = ReadFor(idle, 5s, closed);
  ASSERT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first;

  int half = ConnectLoopback(agent.Port());
  ASSERT_GE(half, 0);
  auto sent = Clock::now();
  ASSERT_TRUE(SendAll(half, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));

  // The stalled client holds nobody else up.
  EXPECT_EQ(agent.Http("GET", "/api/state").status, 200);

  ReadFor(half, 20s, closed);
  auto held = Clock::now() - sent;
  EXPECT_TRUE(closed);
  EXPECT_GE(held, 9s);
  EXPECT_LE(held, 14s);
  ::close(half);

  // The keep-alive connection has been idle for longer than the header limit and still serves.
  ASSERT_TRUE(SendAll(idle, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  std::string second = ReadFor(idle, 5s, closed);
  EXPECT_EQ(second.rfind("HTTP/1.1 200", 0), 0u) << second;
  ::close(idle);

  EXPECT_EQ(agent.Stop(), 0) << agent.Proc().Err();
}

}  // namespace
}  // namespace tarvix::testing
