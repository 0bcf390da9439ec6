// The acknowledgement watch of one event loop: for every run on air it follows what the ingest
// acknowledges on the child's TCP connection to it, and calls the run's stall handler when the
// ingest has taken nothing new in for the run's window: the edge of its receive window (the
// acknowledged bytes plus the window it still offers) has not moved on, or has only while the
// window was closing as the data came (an ingest that stopped reading, whose kernel acknowledges
// on until its buffer is full). ffmpeg's progress keeps coming while the kernel's socket buffers
// fill under a hung ingest (minutes at a camera's sub-stream bitrate); its window closes at once.
//
// One kernel dump (sock_diag.hpp) per tick, every second, serves all runs of the loop; the tick
// runs only while some run is watched. A run's connection is the TCP socket its child holds
// whose peer port is the ingest's, found in /proc once and looked for again only when it leaves
// the dump. No verdict is given while the connection is not found or the dump fails (a sandbox
// without AF_NETLINK): then only the progress windows judge the run.
//
// The loop's own service (asio::use_service), made on first use and gone with the loop.
// Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "supervisor/sock_diag.hpp"

namespace tarvix::supervisor::detail {

class AckWatch final : public boost::asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTick{1};

  static boost::asio::execution_context::id id;
  explicit AckWatch(boost::asio::io_context& loop);

  // The watch of this loop.
  static AckWatch& Of(boost::asio::io_context& loop);

  // Watches the connection of child `pid` to TCP port `port` from now on: on_stall runs once,
  // on the loop, when the ingest's edge has not moved for `window`; the watch then ends. A
  // handle for Remove.
  std::uint64_t Add(int pid, std::uint16_t port, std::chrono::nanoseconds window,
                    std::function<void()> on_stall);
  // Ends a watch; unknown handles are ignored.
  void Remove(std::uint64_t handle);

  // How many runs are watched now.
  std::size_t Size() const { return runs_.size(); }

 private:
  struct Watched {
    int pid = 0;
    std::uint16_t port = 0;
    std::chrono::nanoseconds window{};
    std::function<void()> on_stall;
    std::uint64_t inode = 0;  // 0 until the connection is found
    TcpSocketInfo seen;       // the connection at the last look
    Clock::time_point moved;  // when the ingest was last seen to take something in
  };

  void shutdown() override;
  void Arm();
  void Tick();

  std::optional<boost::asio::steady_timer> timer_;
  bool armed_ = false;
  std::uint64_t gen_ = 0;  // the timer's current wait; older ones are stale
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Watched> runs_;
};

}  // namespace tarvix::supervisor::detail
