// One ffmpeg run against the scripted stand-in: exit statuses, output read to the end, the stop
// through the token with SIGKILL after the grace, and the start failure.
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cancel.hpp"
#include "faults/faults.hpp"
#include "supervisor/run.hpp"
#include "support/fake_ffmpeg.hpp"
#include "support/poll.hpp"
#include "support/proc.hpp"

namespace tarvix::supervisor::detail {
namespace {

using testing::Eventually;
using testing::FakeFFmpeg;
using ::testing::HasSubstr;

// Runs RunFFmpeg against the fake binary and records what each callback delivers. The vectors are
// shared because StopThroughToken calls Run on a second thread while the test thread polls them.
struct RunTest : ::testing::Test {
  RunTest() {
    opts.ffmpeg = fake.Path();
    // Short enough to wait out in a test, yet longer than the 100 ms pause in StopThroughToken,
    // which expects the child to be alive then.
    opts.kill_grace = std::chrono::milliseconds(300);
    callbacks.on_start = [this](int pid) {
      std::lock_guard lock(mu);
      started.push_back(pid);
    };
    callbacks.on_progress = [this](std::string_view key, std::string_view value) {
      std::lock_guard lock(mu);
      // Joined as key=value, so tests can match "total_size=1000" or the prefix "progress=".
      progress.emplace_back(std::string(key) + "=" + std::string(value));
    };
    callbacks.on_log_line = [this](std::string_view line) {
      std::lock_guard lock(mu);
      log.emplace_back(line);
    };
  }
  base::Error Run(std::stop_token token, const std::vector<std::string>& args) {
    return RunFFmpeg(token, opts, args, callbacks);
  }
  // Takes mu itself, and std::mutex is not recursive: call it before locking mu in a test, never
  // while holding it.
  bool SawProgressBlock() {
    std::lock_guard lock(mu);
    return std::ranges::any_of(progress, [](const std::string& l) { return l.starts_with("progress="); });
  }
  FakeFFmpeg fake;
  RunOptions opts;
  RunCallbacks callbacks;
  // Guards started, progress and log.
  std::mutex mu;
  std::vector<int> started;
  std::vector<std::string> progress;
  std::vector<std::string> log;
};

TEST_F(RunTest, ExitStatusAndLastOutput) {
  fake.Set("stderr", "Connection refused\n");
  fake.Set("exit", "3");
  base::Error err = Run(std::stop_token(), {"-x"});
  ASSERT_TRUE(err);
  const auto* exit = err.Find<ExitError>();
  ASSERT_NE(exit, nullptr) << err.Text();
  EXPECT_EQ(exit->Status().code, 3);
  std::lock_guard lock(mu);
  // An assertion rather than an expectation, since log.back() below needs a non-empty vector.
  ASSERT_EQ(log, std::vector<std::string>{"Connection refused"});
  EXPECT_EQ(DescribeExit(err, log.back()).Text(), "ffmpeg stopped with an error: exit 3, Connection refused");
  ASSERT_EQ(fake.Starts(), 1u);
  EXPECT_FALSE(testing::ProcessExists(fake.Pids()[0])) << "reaped";
  EXPECT_EQ(started, std::vector<int>{fake.Pids()[0]});
}

TEST_F(RunTest, ExitZeroIsNoError) {
  fake.Set("progress");
  fake.Set("exit", "0");
  EXPECT_FALSE(Run(std::stop_token(), {}));
  EXPECT_TRUE(SawProgressBlock()) << "the block printed before the exit was read";
  std::lock_guard lock(mu);
  EXPECT_THAT(progress, ::testing::Contains("total_size=1000"));
}

TEST_F(RunTest, StopThroughToken) {
  struct Case {
    bool ignore_term;
  } cases[] = {{false}, {true}};
  // Nothing in the loop unsets ignore_term, so the case without it has to come first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ignore_term ? "ignores SIGTERM" : "exits 255 on SIGTERM");
    if (c.ignore_term) fake.Set("ignore_term");
    fake.Set("progress");
    std::stop_source stop;
    std::atomic<bool> returned{false};
    base::Error err;
    // Declared after the objects its lambda captures, so that its destructor joins before they are
    // destroyed.
    std::jthread runner([&] {
      err = Run(stop.get_token(), {});
      returned = true;
    });
    // The child must be up before the stop: a token already cancelled at the start gives
    // StreamSpawnFailed, as SpawnFailure shows, and not Cancelled.
    ASSERT_TRUE(Eventually([&] { return SawProgressBlock(); }));
    stop.request_stop();
    if (c.ignore_term) {
      // Still alive inside the grace, gone after it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(returned.load());
    }
    ASSERT_TRUE(Eventually([&] { return returned.load(); }, std::chrono::seconds(10)));
    // err is a plain object written by the runner; the join makes it ready to read here.
    runner.join();
    EXPECT_EQ(err, Cancelled()) << "a stop we asked for is not the child's failure: " << err.Text();
    std::lock_guard lock(mu);
    // Otherwise the second round would find the first one's block and request the stop before its
    // own child had printed.
    progress.clear();
    for (pid_t p : fake.Pids()) EXPECT_FALSE(testing::ProcessExists(p));
  }
}

TEST_F(RunTest, SpawnFailure) {
  opts.ffmpeg = "/nonexistent/ffmpeg";
  base::Error err = Run(std::stop_token(), {});
  EXPECT_TRUE(faults::Is(err, faults::StreamSpawnFailed()));
  EXPECT_THAT(err.Text(), HasSubstr("cannot start ffmpeg: "));
  EXPECT_EQ(DescribeExit(err, "Connection refused"), err) << "a coded error passes through";

  std::stop_source stopped;
  stopped.request_stop();
  // With the working path back, only the cancelled token can account for the failure.
  opts.ffmpeg = fake.Path();
  EXPECT_TRUE(faults::Is(Run(stopped.get_token(), {}), faults::StreamSpawnFailed()));
  EXPECT_EQ(fake.Starts(), 0u) << "a cancelled token starts nothing";
  std::lock_guard lock(mu);
  EXPECT_TRUE(started.empty());
}

}  // namespace
}  // namespace tarvix::supervisor::detail
