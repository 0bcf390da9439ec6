// The control channel on an event loop: every on-demand connection of one io_context shares one
// libcurl multi handle, whose sockets and timer the loop watches (non-owning Asio descriptors, one
// steady_timer), so that no connection needs a thread of its own.
//
// Multi: the multi handle of one loop and its shared connection cache. Made on any thread, then
// used only on the loop's thread, destroyed there after every Channel on it has stopped.
// Channel: one control channel: "start" and "stop" data lines become on_want(true/false), each
// failed connection an on_error with a coded "demand.*" error, and it reconnects after every
// failure or normal end, for ever, after the back-off (started over after a connection of
// base::kBackoffResetAfter or more). Both callbacks run on the loop's thread, possibly from inside
// libcurl: they may call Stop() but must not wait. Start and Stop on the loop's thread only; after
// Stop() (or the destructor) nothing is called back, and the connection closes within a turn of
// the loop. The process-wide trust pool (trust.hpp) is computed on first use: call RootCAs()
// beforehand, off the loop, so that the loop never waits for it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/backoff.hpp"
#include "base/error.hpp"
#include "demand/client.hpp"

namespace tarvix::demand {

class Multi {
 public:
  // opts apply to every connection made through this handle.
  explicit Multi(boost::asio::io_context& loop, ClientOptions opts = {});
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  struct Impl;

 private:
  friend class Channel;
  std::shared_ptr<Impl> impl_;
};

class Channel {
 public:
  struct Options {
    std::string url;                                   // from ControlURL
    std::function<void(bool)> on_want;                 // may be empty
    std::function<void(const base::Error&)> on_error;  // may be empty
    base::BackoffFunc backoff;                         // empty: base::DefaultBackoff
    base::ClockFunc now;                               // test seam; empty: steady_clock::now
  };

  // Starts connecting at the loop's next turn. `multi` must outlive the channel's connection,
  // which ends with Stop().
  Channel(Multi& multi, Options opts);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvix::demand
