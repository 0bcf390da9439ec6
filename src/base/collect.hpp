// A child's output collected in memory on an event loop: both pipes read at once (so a chatty
// child never blocks), the child reaped when its pidfd turns readable, a time limit, and an
// early stop that kills the child's group. Everything runs as completion handlers on the
// caller's loop, with no thread of its own; RunCollect runs the same on a loop of its own on the
// calling thread. Loop objects are used on the loop's thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.hpp"
#include "base/process.hpp"

namespace tarvix::base {

struct Collected {
  std::string out;
  std::string err;
  ExitStatus status;
};

// A collection under way. Stop() ends it early (the child's group and the child are killed);
// loop thread only.
class Collection {
 public:
  virtual ~Collection() = default;
  virtual void Stop() = 0;
};

// Collects a started child's output on the loop (call on the loop's thread): `done` gets there,
// exactly once, the output and exit status, and whether `limit` ended the run. At the limit, or
// on Stop(), the child's group and the child are killed. Output that an escaped descendant
// writes after the child's exit is read for at most 2 s more.
std::shared_ptr<Collection> BeginCollect(boost::asio::io_context& loop, Child child,
                                         std::chrono::nanoseconds limit,
                                         std::function<void(Result<Collected>, bool expired)> done);

// Runs argv to its end with BeginCollect on a loop of its own on the calling thread, the child
// leading a new process group; when the token stops first, or `limit` passes (`expired`, when
// given, tells which), the group and the child are killed and reaped. Errors: the start failure;
// otherwise the run itself succeeds and `status` tells how the child ended.
Result<Collected> RunCollect(std::stop_token token, const std::vector<std::string>& argv,
                             std::chrono::nanoseconds limit = std::chrono::nanoseconds::max(),
                             bool* expired = nullptr);

// SIGKILL to the child's group first, so that nothing the child started keeps its pipes open;
// to the child itself when the group cannot be signalled.
void KillGroup(const Child& child);

// Calls on_exit on the loop once the child has exited: when its pidfd turns readable (`watch`
// lends it to the loop), or, on a kernel without pidfds, when a look every 20 ms finds it gone.
// on_exit keeps the owner of `child` and `watch` alive.
void AwaitChildExit(Child& child, boost::asio::posix::stream_descriptor& watch,
                    std::function<void()> on_exit);

}  // namespace tarvix::base
