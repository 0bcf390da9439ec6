// Inside the supervisor: a check's run on the loop (Manager::Check). Not part of the library's
// interface.
#pragma once

#include <functional>
#include <stop_token>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "supervisor/check.hpp"
#include "supervisor/supervisor.hpp"

namespace tarvix::supervisor::detail {

// Runs the check on `loop`, its children started on `spawner`, and hands the report to `done`
// on the loop, exactly once. A stop of `client` or of `shutdown` (from any thread) ends it
// early: its waits end and its children are killed and reaped before `done` is called.
void StartCheck(boost::asio::io_context& loop, boost::asio::thread_pool& spawner,
                const Manager::Options& options, CheckRequest req, std::stop_token client,
                std::stop_token shutdown, std::function<void(CheckReport)> done);

// Takes one picture of the rule's camera on `loop` in the same way, and hands it to `done` there.
void StartPicture(boost::asio::io_context& loop, boost::asio::thread_pool& spawner,
                  const Manager::Options& options, config::Rule rule, std::stop_token client,
                  std::stop_token shutdown, std::function<void(PictureReport)> done);

}  // namespace tarvix::supervisor::detail
