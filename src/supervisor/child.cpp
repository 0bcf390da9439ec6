/*
 * Runs one child process without blocking the loop: the spawn happens on a pool thread, its result
 * is posted back to the loop, and the collection begun there resumes the awaiting coroutine with
 * the outcome.
 */
#include "supervisor/child.hpp"

#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvix::supervisor::detail {

namespace asio = boost::asio;

asio::awaitable<ChildRun> CollectChild(asio::io_context& loop, asio::thread_pool& spawner,
                                       const std::vector<std::string>& argv, std::chrono::nanoseconds limit,
                                       std::stop_token stop, std::function<void()>& on_stop) {
  std::shared_ptr<base::Collection> collect;
  // Before the collection exists this does nothing; a stop asked for during the spawn takes effect
  // through the check of `stop` once collecting has begun.
  on_stop = [&collect] {
    if (collect) collect->Stop();
  };
  auto start = [&](auto handler) {
    auto resume = std::make_shared<decltype(handler)>(std::move(handler));
    asio::post(spawner, [&, resume] {
      base::Result<base::Child> child =
          base::Child::Spawn(base::SpawnOptions{.argv = argv, .new_group = true});
      asio::post(loop, [&, resume, child = std::move(child)]() mutable {
        if (!child) {
          std::move (*resume)(ChildRun{base::Fail(child.error()), false});
          return;
        }
        collect = base::BeginCollect(loop, std::move(*child), limit,
                                     [resume](base::Result<base::Collected> got, bool expired) {
                                       std::move (*resume)(ChildRun{std::move(got), expired});
                                     });
        if (stop.stop_requested()) collect->Stop();
      });
    });
  };
  ChildRun got = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ChildRun)>(
      start, asio::use_awaitable);
  // The closure refers to `collect` in this coroutine's frame, so it must go before the frame
  // does.
  on_stop = nullptr;
  co_return got;
}

}  // namespace tarvix::supervisor::detail
