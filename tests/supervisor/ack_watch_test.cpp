// The kernel's socket diagnostics and the acknowledgement watch over real loopback connections
// of this process: a reader that keeps reading acknowledges more and more, one that stopped
// reading soon acknowledges nothing new, however busy the writer.
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/fd.hpp"
#include "supervisor/ack_watch.hpp"
#include "supervisor/run.hpp"
#include "supervisor/sock_diag.hpp"

namespace tarvix::supervisor::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback connection: `client` connected to a listener on a port the kernel gave,
// `server` its accepted end. The client's end is non-blocking.
struct Connection {
  Connection() {
    base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!listener || ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener.Get(), 1) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
    client = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!client) return;
    if (::connect(client.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
      return;
    server = base::UniqueFd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  bool Ok() const { return port != 0 && client && server; }
  // Writes what the socket takes now, up to 64 KiB.
  void Push() const {
    static const std::string kChunk(64 * 1024, 'x');
    [[maybe_unused]] ssize_t n = ::send(client.Get(), kChunk.data(), kChunk.size(), MSG_NOSIGNAL);
  }
  std::uint64_t ClientInode() const {
    struct stat st {};
    return ::fstat(client.Get(), &st) == 0 ? st.st_ino : 0;
  }
  std::uint16_t port = 0;
  base::UniqueFd client, server;
};

// Why socket diagnostics cannot be had here, or empty: a kernel built without them, or qemu's
// user-mode emulation, which passes no netlink family but routing through.
std::string SockDiagMissing() {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd || errno != EPROTONOSUPPORT) return {};
  return "no socket diagnostics on this kernel or emulator";
}

TEST(SockDiag, DumpShowsTheConnectionAndWhatItsPeerAcknowledged) {
  if (std::string why = SockDiagMissing(); !why.empty()) GTEST_SKIP() << why;
  Connection c;
  ASSERT_TRUE(c.Ok());
  const std::uint64_t inode = c.ClientInode();
  EXPECT_THAT(SocketInodes(static_cast<int>(::getpid())), ::testing::Contains(inode));
  EXPECT_TRUE(SocketInodes(-1).empty()) << "no such process: nothing";

  auto before = DumpTcpSockets();
  ASSERT_TRUE(before.has_value()) << before.error().Text();
  ASSERT_TRUE(before->contains(inode));
  EXPECT_EQ(before->at(inode).peer_port, c.port);
  EXPECT_GT(before->at(inode).peer_window, 0u) << "the reader's window is open";

  const std::string data(10000, 'y');
  ASSERT_EQ(::send(c.client.Get(), data.data(), data.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(data.size()));
  char buf[4096];
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(c.server.Get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  // Acknowledged by the time the reader has it, give or take the ACK's trip through loopback.
  std::uint64_t acked = 0;
  for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    auto after = DumpTcpSockets();
    ASSERT_TRUE(after.has_value());
    acked = after->at(inode).bytes_acked;
    if (acked >= before->at(inode).bytes_acked + data.size()) break;
  }
  EXPECT_GE(acked, before->at(inode).bytes_acked + data.size());
}

// The watch on a loop of its own, fed by a writer that pushes every 50 ms: this process is the
// "child", the listener's port the ingest's.
struct WatchRig {
  explicit WatchRig(std::chrono::nanoseconds window) {
    push = [this] {
      c.Push();
      writer.expires_after(50ms);
      writer.async_wait([this](boost::system::error_code ec) {
        if (!ec && !stop_writing) push();
      });
    };
    handle = AckWatch::Of(loop).Add(static_cast<int>(::getpid()), c.port, window, [this] {
      stalled_at = Clock::now();
      stop_writing = true;
      writer.cancel();
    });
    push();
  }
  Connection c;
  boost::asio::io_context loop;
  boost::asio::steady_timer writer{loop};
  std::function<void()> push;
  bool stop_writing = false;
  std::uint64_t handle = 0;
  std::optional<Clock::time_point> stalled_at;
};

TEST(AckWatch, AReaderThatStopsIsCaughtOneThatReadsIsNot) {
  if (std::string why = SockDiagMissing(); !why.empty()) GTEST_SKIP() << why;
  // Read all along: the window never runs out over several of its lengths.
  {
    WatchRig rig(1500ms);
    ASSERT_TRUE(rig.c.Ok());
    std::atomic<bool> done = false;
    std::jthread reader([&] {
      char buf[64 * 1024];
      while (!done) {
        if (::read(rig.c.server.Get(), buf, sizeof buf) <= 0) break;
      }
    });
    boost::asio::steady_timer end(rig.loop, 5s);
    end.async_wait([&](boost::system::error_code) {
      rig.stop_writing = true;
      rig.writer.cancel();
      AckWatch::Of(rig.loop).Remove(rig.handle);
    });
    rig.loop.run();  // returns only once nothing is watched: the watch's tick has stopped too
    done = true;
    ::shutdown(rig.c.server.Get(), SHUT_RDWR);
    EXPECT_FALSE(rig.stalled_at.has_value()) << "a steady reader is no stall";
    EXPECT_EQ(AckWatch::Of(rig.loop).Size(), 0u);
  }
  // Nobody reads: the buffers fill within moments, and the window then runs out.
  {
    WatchRig rig(1500ms);
    ASSERT_TRUE(rig.c.Ok());
    const auto start = Clock::now();
    boost::asio::steady_timer limit(rig.loop, 20s);
    limit.async_wait([&](boost::system::error_code) {
      rig.stop_writing = true;
      rig.writer.cancel();
      AckWatch::Of(rig.loop).Remove(rig.handle);
    });
    // Ends the loop as soon as the watch has fired.
    boost::asio::steady_timer look(rig.loop);
    std::function<void()> check = [&] {
      look.expires_after(100ms);
      look.async_wait([&](boost::system::error_code) {
        if (rig.stalled_at) {
          limit.cancel();
        } else {
          check();
        }
      });
    };
    check();
    rig.loop.run();
    ASSERT_TRUE(rig.stalled_at.has_value()) << "no stall within 20 s of a reader that never reads";
    EXPECT_GE(*rig.stalled_at - start, 1500ms);
    EXPECT_EQ(AckWatch::Of(rig.loop).Size(), 0u) << "a watch ends with its stall";
  }
}

// The port a run's ingest connection is looked for on.
TEST(AckWatch, IngestPortOfTheTarget) {
  struct {
    const char* target;
    std::uint16_t port;
  } cases[] = {
      {"rtmp://ingest.example.com/live/key", 1935},
      {"rtmps://ingest.example.com/live/key", 443},
      {"rtmp://127.0.0.1:19350/live/key", 19350},
      {"RTMPS://[::1]:8443/live/key", 8443},
      {" rtmp://h/live/k ", 1935},
      {"rtsp://cam/1", 0},
      {"rtmp://h:99999/live/k", 0},
      {"not a url", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(IngestPort(c.target), c.port) << c.target;
}

}  // namespace
}  // namespace tarvix::supervisor::detail
