// One ffmpeg run against the scripted stand-in: exit statuses, output read to the end, the stop
// through the token with SIGKILL after the grace, and the start failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cancel.hpp"
#include "faults/faults.hpp"
#include "supervisor/task.hpp"
#include "support/fake_ffmpeg.hpp"
#include "support/poll.hpp"
#include "support/proc.hpp"

namespace tarvix::supervisor::detail {
namespace {

using testing::Eventually;
using testing::FakeFFmpeg;
using ::testing::HasSubstr;

struct RunTest : ::testing::Test {
  RunTest() {
    env.bins.ffmpeg = fake.Path();
    env.kill_grace = std::chrono::milliseconds(300);
    env.logf = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logged.emplace_back(line);
    };
    config::Rule r;
    r.id = "r-0000aa";
    task = std::make_unique<Task>(env, r);
  }
  FakeFFmpeg fake;
  Env env;
  std::mutex mu;
  std::vector<std::string> logged;
  std::unique_ptr<Task> task;
};

TEST_F(RunTest, ExitStatusAndLastOutput) {
  fake.Set("stderr", "Connection refused\n");
  fake.Set("exit", "3");
  base::Error err = task->Run(std::stop_token(), {"-x"});
  ASSERT_TRUE(err);
  const auto* exit = err.Find<ExitError>();
  ASSERT_NE(exit, nullptr) << err.Text();
  EXPECT_EQ(exit->Status().code, 3);
  EXPECT_EQ(task->DescribeExit(err).Text(), "ffmpeg stopped with an error: exit 3, Connection refused");
  ASSERT_EQ(fake.Starts(), 1u);
  EXPECT_FALSE(testing::ProcessExists(fake.Pids()[0])) << "reaped";
  std::lock_guard lock(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "rule r-0000aa: ffmpeg started (pid " + std::to_string(fake.Pids()[0]) + ")");
}

TEST_F(RunTest, ExitZeroIsNoError) {
  fake.Set("progress");
  fake.Set("exit", "0");
  EXPECT_FALSE(task->Run(std::stop_token(), {}));
  EXPECT_EQ(task->Status().state, State::kRunning) << "the block printed before the exit was read";
  EXPECT_EQ(task->Status().bytes, 1000);
}

TEST_F(RunTest, StopThroughToken) {
  struct Case {
    bool ignore_term;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ignore_term ? "ignores SIGTERM" : "exits 255 on SIGTERM");
    if (c.ignore_term) fake.Set("ignore_term");
    fake.Set("progress");
    std::stop_source stop;
    std::atomic<bool> returned{false};
    base::Error err;
    std::jthread runner([&] {
      err = task->Run(stop.get_token(), {});
      returned = true;
    });
    ASSERT_TRUE(Eventually([&] { return task->Status().state == State::kRunning; }));
    stop.request_stop();
    if (c.ignore_term) {
      // Still alive inside the grace, gone after it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(returned.load());
    }
    ASSERT_TRUE(Eventually([&] { return returned.load(); }, std::chrono::seconds(10)));
    runner.join();
    EXPECT_EQ(err, Cancelled()) << "a stop we asked for is not the child's failure: " << err.Text();
    task->SetState(State::kStopped);
    for (pid_t p : fake.Pids()) EXPECT_FALSE(testing::ProcessExists(p));
  }
}

TEST_F(RunTest, SpawnFailure) {
  env.bins.ffmpeg = "/nonexistent/ffmpeg";
  base::Error err = task->Run(std::stop_token(), {});
  EXPECT_TRUE(faults::Is(err, faults::StreamSpawnFailed()));
  EXPECT_THAT(err.Text(), HasSubstr("cannot start ffmpeg: "));
  EXPECT_EQ(task->DescribeExit(err), err) << "a coded error passes through";

  std::stop_source stopped;
  stopped.request_stop();
  env.bins.ffmpeg = fake.Path();
  EXPECT_TRUE(faults::Is(task->Run(stopped.get_token(), {}), faults::StreamSpawnFailed()));
  EXPECT_EQ(fake.Starts(), 0u) << "a cancelled token starts nothing";
}

}  // namespace
}  // namespace tarvix::supervisor::detail
