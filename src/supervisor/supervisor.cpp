// The supervisor: one task per known rule, kept in line with the rule list.
#include "supervisor/supervisor.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "demand/channel.hpp"
#include "supervisor/check_run.hpp"
#include "supervisor/task.hpp"

namespace tarvix::supervisor {

// How long a busy loop lets events gather before it handles them.
constexpr std::chrono::milliseconds kBatchWindow{20};

// Runs the loop until it has nothing left to do. A loop woken again soon after its last wake is
// busy (many relays on air, each printing a progress block a second): it then pauses for the
// batch window and handles what has gathered in one turn, since each wake-up costs a context
// switch, and those dominate its load. A quiet loop answers each event at once.
void RunInBatches(boost::asio::io_context& loop) {
  auto woke = std::chrono::steady_clock::now() - kBatchWindow;
  while (loop.run_one() > 0) {
    loop.poll();
    const auto now = std::chrono::steady_clock::now();
    const bool busy = now - woke < kBatchWindow;
    woke = now;
    if (busy) {
      std::this_thread::sleep_for(kBatchWindow);
      woke = std::chrono::steady_clock::now();
    }
  }
}

struct Manager::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        channels(std::make_unique<demand::Multi>(
            loop, demand::ClientOptions{.connect_to = options.seams.control_connect_to})),
        loop_thread([this] { RunInBatches(loop); }) {}
  ~Impl() {
    // Every relay has stopped: nothing is being started, and no child is left to outlive the
    // spawners.
    spawner.join();
    // Every control channel has stopped too; the multi handle and its idle connections go on
    // the loop, whose objects they are.
    boost::asio::post(loop, [this] { channels.reset(); });
    work.reset();
    loop_thread.join();
  }
  // Read by every task; never written after the constructor.
  const Options options;
  // The event loop every relay cycle, ffmpeg run and timer of this manager waits on, and its one
  // thread. ffmpeg children are started there and live no longer than it.
  boost::asio::io_context loop{1};  // one thread runs it: handlers it posts itself need no wake-up
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(loop);
  // The control channels of the on-demand rules; the loop's alone.
  std::unique_ptr<demand::Multi> channels;
  std::thread loop_thread;
  // Starting a child waits for its exec, which must not hold up the loop: two threads do it.
  // A child dies with the thread that started it, so these live as long as the manager.
  boost::asio::thread_pool spawner{2};
  // Held across each Apply and Shutdown so that the stop and the start of one task never overlap.
  std::mutex apply_mu;
  // Guards tasks only; held for the map work alone.
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<detail::Task>> tasks;

  // The checks under way; stopped all at once by a shutdown, which then waits for them.
  std::mutex checks_mu;
  std::condition_variable checks_cv;
  int checks = 0;            // guarded by checks_mu
  int pictures = 0;          // guarded by checks_mu
  bool checks_over = false;  // guarded by checks_mu
  std::stop_source checks_stop;

  // The tasks now, to be read without the lock.
  std::vector<std::shared_ptr<detail::Task>> Tasks() const {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<detail::Task>> out;
    out.reserve(tasks.size());
    for (const auto& [id, task] : tasks) out.push_back(task);
    return out;
  }
};

Manager::Manager(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Manager::~Manager() {
  Shutdown();
}

void Manager::Apply(const std::vector<config::Rule>& rules) {
  std::lock_guard serial(impl_->apply_mu);
  std::vector<std::shared_ptr<detail::Task>> stops, starts;
  {
    std::lock_guard lock(impl_->mu);
    std::map<std::string, std::shared_ptr<detail::Task>> present;
    for (const auto& rule : rules) {
      auto& task = impl_->tasks[rule.id];
      if (!task)
        task = std::make_shared<detail::Task>(impl_->options, impl_->loop, impl_->spawner, *impl_->channels,
                                              rule);
      present[rule.id] = task;
      bool changed = task->UpdateRule(rule);
      if (rule.enabled) {
        if (changed) stops.push_back(task);
        starts.push_back(task);
      } else {
        stops.push_back(task);
      }
    }
    for (auto it = impl_->tasks.begin(); it != impl_->tasks.end();) {
      if (present.contains(it->first)) {
        ++it;
      } else {
        stops.push_back(it->second);
        it = impl_->tasks.erase(it);
      }
    }
  }
  for (auto& task : stops) task->Stop();
  for (auto& task : starts) task->Start();
}

std::map<std::string, Status> Manager::Statuses() const {
  const std::vector<std::shared_ptr<detail::Task>> tasks = impl_->Tasks();
  std::map<std::string, Status> out;
  for (const auto& task : tasks) out.emplace(task->Id(), task->Relay().Status());
  return out;
}

std::vector<std::shared_ptr<const std::string>> Manager::StatusJson(
    std::span<const config::Rule> rules) const {
  // The tasks are picked under the manager's lock and asked for their status after it, as
  // everywhere else: a relay's lock is never taken inside the manager's.
  std::vector<std::shared_ptr<detail::Task>> tasks;
  tasks.reserve(rules.size());
  {
    std::lock_guard lock(impl_->mu);
    for (const config::Rule& rule : rules) {
      auto it = impl_->tasks.find(rule.id);
      tasks.push_back(it == impl_->tasks.end() ? nullptr : it->second);
    }
  }
  std::vector<std::shared_ptr<const std::string>> out;
  out.reserve(rules.size());
  for (const auto& task : tasks) out.push_back(task ? task->Relay().SharedJson() : nullptr);
  return out;
}

std::optional<std::vector<std::string>> Manager::Log(const std::string& id) const {
  std::shared_ptr<detail::Task> task;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->tasks.find(id);
    if (it == impl_->tasks.end()) return std::nullopt;
    task = it->second;
  }
  return task->Relay().LogSnapshot();
}

bool Manager::Responsive(std::chrono::milliseconds deadline) const {
  // Polled with try_lock rather than a timed mutex: the lock is held only briefly, and the
  // thread sanitizer cannot follow a timed lock.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!impl_->mu.try_lock()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->mu.unlock();
  // Every relay waits on the loop: it must also take its turn in time. A stuck loop keeps the
  // handler, and with it the promise, until it moves again.
  auto answered = std::make_shared<std::promise<void>>();
  auto future = answered->get_future();
  boost::asio::post(impl_->loop, [answered] { answered->set_value(); });
  return future.wait_until(end) == std::future_status::ready;
}

std::optional<HistoryView> Manager::History(const std::string& id, Window w) const {
  std::shared_ptr<detail::Task> task;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->tasks.find(id);
    if (it == impl_->tasks.end()) return std::nullopt;
    task = it->second;
  }
  return task->Relay().History(w);
}

bool Manager::Check(CheckRequest req, std::stop_token stop, std::function<void(CheckReport)> done) {
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->checks_mu);
    if (impl->checks_over || impl->checks >= kMaxChecks) return false;
    ++impl->checks;
  }
  detail::StartCheck(impl->loop, impl->spawner, impl->options, std::move(req), std::move(stop),
                     impl->checks_stop.get_token(), [impl, done = std::move(done)](CheckReport report) {
                       done(std::move(report));
                       {
                         std::lock_guard lock(impl->checks_mu);
                         --impl->checks;
                       }
                       impl->checks_cv.notify_all();
                     });
  return true;
}

bool Manager::Picture(config::Rule rule, std::stop_token stop, std::function<void(PictureReport)> done) {
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->checks_mu);
    if (impl->checks_over || impl->pictures >= kMaxPictures) return false;
    ++impl->pictures;
  }
  detail::StartPicture(impl->loop, impl->spawner, impl->options, std::move(rule), std::move(stop),
                       impl->checks_stop.get_token(), [impl, done = std::move(done)](PictureReport report) {
                         done(std::move(report));
                         {
                           std::lock_guard lock(impl->checks_mu);
                           --impl->pictures;
                         }
                         impl->checks_cv.notify_all();
                       });
  return true;
}

void Manager::Shutdown() {
  {
    std::unique_lock lock(impl_->checks_mu);
    impl_->checks_over = true;
    impl_->checks_stop.request_stop();
    impl_->checks_cv.wait(lock, [this] { return impl_->checks == 0 && impl_->pictures == 0; });
  }
  std::lock_guard serial(impl_->apply_mu);
  std::map<std::string, std::shared_ptr<detail::Task>> tasks;
  {
    std::lock_guard lock(impl_->mu);
    tasks.swap(impl_->tasks);
  }
  // Cancel them all first, then wait for each: the stop takes as long as the slowest relay,
  // not the sum of them.
  for (auto& [id, task] : tasks) task->Cancel();
  for (auto& [id, task] : tasks) task->Stop();
}

std::string HoldLibrary() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const std::filesystem::path dir = exe.parent_path();
  for (const std::filesystem::path& at :
       {dir / "libtarvix_hold.so", dir / "../lib/tarvix/libtarvix_hold.so"}) {
    const std::filesystem::path found = std::filesystem::weakly_canonical(at, ec);
    if (ec || !std::filesystem::is_regular_file(found, ec)) continue;
    const std::string text = found.string();
    if (text.find_first_of(" :") != std::string::npos) return {};
    return text;
  }
  return {};
}

}  // namespace tarvix::supervisor
