// The acknowledgement watch: one socket dump a second for all runs of a loop.
#include "supervisor/ack_watch.hpp"

#include <utility>
#include <vector>

#include "supervisor/sock_diag.hpp"

namespace tarvix::supervisor::detail {

namespace {

// Whether the ingest's application took anything in between two looks at its connection: the
// edge of its receive window moved on, and the window did not close by more than a quarter of
// what was acknowledged meanwhile. The kernel of an ingest that stopped reading acknowledges on
// until its buffer is full, and even moves the edge on while the buffer fills, but its window
// closes about as fast as the data comes in. A reader that keeps up keeps its window open.
bool TookIn(const TcpSocketInfo& before, const TcpSocketInfo& after) {
  if (after.Edge() <= before.Edge()) return false;
  if (after.peer_window >= before.peer_window) return true;
  const std::uint64_t closed = before.peer_window - after.peer_window;
  return closed * 4 <= after.bytes_acked - before.bytes_acked;
}

}  // namespace

boost::asio::execution_context::id AckWatch::id;

AckWatch::AckWatch(boost::asio::io_context& loop) : boost::asio::execution_context::service(loop) {
  timer_.emplace(loop);
}

AckWatch& AckWatch::Of(boost::asio::io_context& loop) {
  return boost::asio::use_service<AckWatch>(loop);
}

std::uint64_t AckWatch::Add(int pid, std::uint16_t port, std::chrono::nanoseconds window,
                            std::function<void()> on_stall) {
  const std::uint64_t handle = ++next_;
  Watched& w = runs_[handle];
  w.pid = pid;
  w.port = port;
  w.window = window;
  w.on_stall = std::move(on_stall);
  w.moved = Clock::now();
  Arm();
  return handle;
}

void AckWatch::Remove(std::uint64_t handle) {
  runs_.erase(handle);
  if (runs_.empty() && armed_ && timer_) {
    // Nothing left to watch: no more dumps until a run comes on air again.
    armed_ = false;
    ++gen_;
    timer_->cancel();
  }
}

void AckWatch::shutdown() {
  runs_.clear();
  timer_.reset();
}

void AckWatch::Arm() {
  if (armed_ || !timer_) return;
  armed_ = true;
  timer_->expires_after(kTick);
  timer_->async_wait([this, gen = ++gen_](boost::system::error_code ec) {
    if (ec || gen != gen_) return;
    Tick();
  });
}

void AckWatch::Tick() {
  armed_ = false;
  if (runs_.empty()) return;
  auto sockets = DumpTcpSockets();
  const Clock::time_point now = Clock::now();
  std::vector<std::function<void()>> stalled;
  // A failed dump judges nothing: the windows go on from what was seen last.
  for (auto it = runs_.begin(); sockets && it != runs_.end();) {
    Watched& w = it->second;
    auto found = w.inode != 0 ? sockets->find(w.inode) : sockets->end();
    if (found == sockets->end()) {
      // The connection, as yet unknown (or gone and replaced): the child's socket to the
      // ingest's port that carried the most.
      w.inode = 0;
      for (std::uint64_t inode : SocketInodes(w.pid)) {
        auto s = sockets->find(inode);
        if (s == sockets->end() || s->second.peer_port != w.port) continue;
        if (found == sockets->end() || s->second.bytes_acked > found->second.bytes_acked) found = s;
      }
      // Not found, no verdict; found anew, its window starts now.
      w.moved = now;
      if (found != sockets->end()) {
        w.inode = found->first;
        w.seen = found->second;
      }
      ++it;
      continue;
    }
    if (TookIn(w.seen, found->second)) w.moved = now;
    w.seen = found->second;
    if (now - w.moved >= w.window) {
      stalled.push_back(std::move(w.on_stall));
      it = runs_.erase(it);
      continue;
    }
    ++it;
  }
  if (!runs_.empty()) Arm();
  for (auto& on_stall : stalled) {
    if (on_stall) on_stall();
  }
}

}  // namespace tarvix::supervisor::detail
