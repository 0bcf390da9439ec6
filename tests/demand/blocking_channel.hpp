// The agent's control channel (demand::Channel) run on the calling thread, for tests and the trust
// probe that have no loop of their own: a private io_context with one multi handle, torn down when
// the token stops. The callbacks run on the calling thread, and none runs once the token has
// stopped.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/error.hpp"
#include "demand/channel.hpp"
#include "demand/trust.hpp"

namespace tarvix::demand::blocking {

// Runs the channel until the token stops, then returns once its connection and every wait of it
// are gone.
inline void RunChannel(std::stop_token token, Channel::Options opts, ClientOptions client = {}) {
  RootCAs();  // off the loop, as the agent does
  if (opts.on_want) {
    opts.on_want = [token, fn = std::move(opts.on_want)](bool w) {
      if (!token.stop_requested()) fn(w);
    };
  }
  if (opts.on_error) {
    opts.on_error = [token, fn = std::move(opts.on_error)](const base::Error& e) {
      if (!token.stop_requested()) fn(e);
    };
  }
  boost::asio::io_context loop{1};
  auto work = boost::asio::make_work_guard(loop);
  auto multi = std::make_unique<Multi>(loop, std::move(client));
  auto channel = std::make_unique<Channel>(*multi, std::move(opts));
  std::stop_callback on_stop(token, [&] {
    // From a callback of the channel itself (on this thread, inside the loop) it stops at once.
    if (loop.get_executor().running_in_this_thread()) channel->Stop();
    boost::asio::post(loop, [&] {
      channel.reset();
      multi.reset();
      work.reset();
    });
  });
  loop.run();
}

// One connection of the channel: its error, or none when the event stream ended normally.
inline base::Error ListenOnce(Channel::Options opts, ClientOptions client = {}) {
  std::stop_source stop;
  base::Error got;
  opts.on_error = [&got, fn = std::move(opts.on_error)](const base::Error& e) {
    got = e;
    if (fn) fn(e);
  };
  // The back-off is asked for once the connection has ended.
  opts.backoff = [&stop](int) {
    stop.request_stop();
    return std::chrono::nanoseconds(std::chrono::hours(1));
  };
  RunChannel(stop.get_token(), std::move(opts), std::move(client));
  return got;
}

}  // namespace tarvix::demand::blocking
