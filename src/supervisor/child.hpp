// Inside the supervisor: one child run to its end with its output collected, as the relay
// cycle's probe and the checks run theirs. Not part of the library's interface.
//
// The child (leading a new process group) is started on a spawner thread, so the loop never
// waits for an exec, and collected on the loop (base::BeginCollect) under `limit`. While the run
// is under way `on_stop` holds what ends it early (the group and the child are killed and the
// child reaped); a stop already requested by `stop` when the child has started ends it at once.
// Loop thread only; `loop`, `spawner` and `on_stop` must outlive the run.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/collect.hpp"

namespace tarvix::supervisor::detail {

struct ChildRun {
  base::Result<base::Collected> run;  // the start's failure, or how the child ended
  bool expired = false;               // the limit ended it
};

boost::asio::awaitable<ChildRun> CollectChild(boost::asio::io_context& loop,
                                              boost::asio::thread_pool& spawner,
                                              const std::vector<std::string>& argv,
                                              std::chrono::nanoseconds limit, std::stop_token stop,
                                              std::function<void()>& on_stop);

}  // namespace tarvix::supervisor::detail
