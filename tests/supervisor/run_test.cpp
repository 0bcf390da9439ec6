// One ffmpeg run against the scripted stand-in: exit statuses, output read to the end, the stop
// through the token with SIGKILL after the grace, and the start failure.
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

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

struct RunTest : ::testing::Test {
  RunTest() {
    opts.ffmpeg = fake.Path();
    opts.kill_grace = std::chrono::milliseconds(300);
    callbacks.on_start = [this](int pid) {
      std::lock_guard lock(mu);
      started.push_back(pid);
    };
    callbacks.on_progress = [this](std::string_view key, std::string_view value) {
      std::lock_guard lock(mu);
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
  bool SawProgressBlock() {
    std::lock_guard lock(mu);
    return std::ranges::any_of(progress, [](const std::string& l) { return l.starts_with("progress="); });
  }
  FakeFFmpeg fake;
  RunOptions opts;
  RunCallbacks callbacks;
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ignore_term ? "ignores SIGTERM" : "exits 255 on SIGTERM");
    if (c.ignore_term) fake.Set("ignore_term");
    fake.Set("progress");
    std::stop_source stop;
    std::atomic<bool> returned{false};
    base::Error err;
    std::jthread runner([&] {
      err = Run(stop.get_token(), {});
      returned = true;
    });
    ASSERT_TRUE(Eventually([&] { return SawProgressBlock(); }));
    stop.request_stop();
    if (c.ignore_term) {
      // Still alive inside the grace, gone after it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(returned.load());
    }
    ASSERT_TRUE(Eventually([&] { return returned.load(); }, std::chrono::seconds(10)));
    runner.join();
    EXPECT_EQ(err, Cancelled()) << "a stop we asked for is not the child's failure: " << err.Text();
    std::lock_guard lock(mu);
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
  opts.ffmpeg = fake.Path();
  EXPECT_TRUE(faults::Is(Run(stopped.get_token(), {}), faults::StreamSpawnFailed()));
  EXPECT_EQ(fake.Starts(), 0u) << "a cancelled token starts nothing";
  std::lock_guard lock(mu);
  EXPECT_TRUE(started.empty());
}

// The probe's collection on a loop: both streams and the exit status; the limit and a stop kill
// the child's group; a descendant that escaped the group and keeps the pipes open is waited for
// briefly, not to its end.
TEST(CollectTest, OutputLimitStopAndEscapedDescendant) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  const std::string escaped_pid = dir / "escaped";
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds limit;
    bool stop;
    std::string out, err;
    base::ExitStatus status;
    bool expired;
  };
  const Case cases[] = {
      {"exits",
       "echo report; echo trouble >&2; exit 3",
       10s,
       false,
       "report\n",
       "trouble\n",
       {.code = 3},
       false},
      {"limit",
       "echo partial; exec sleep 60",
       200ms,
       false,
       "partial\n",
       "",
       {.signaled = true, .signal = SIGKILL},
       true},
      {"stop", "exec sleep 60", 10s, true, "", "", {.signaled = true, .signal = SIGKILL}, false},
      {"escaped",
       "setsid sh -c 'echo $$ > " + escaped_pid + "; exec sleep 60' & echo done",
       10s,
       false,
       "done\n",
       "",
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = base::Child::Spawn({.argv = {"/bin/sh", "-c", c.script}, .new_group = true});
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    const pid_t pid = child->Pid();
    boost::asio::io_context loop;
    std::optional<base::Result<base::Collected>> got;
    bool expired = false;
    auto started = std::chrono::steady_clock::now();
    auto run = BeginCollect(loop, std::move(*child), c.limit, [&](base::Result<base::Collected> r, bool e) {
      got = std::move(r);
      expired = e;
    });
    if (c.stop) boost::asio::post(loop, [run] { run->Stop(); });
    loop.run();
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << got->error().Text();
    EXPECT_EQ((*got)->out, c.out);
    EXPECT_EQ((*got)->err, c.err);
    EXPECT_EQ((*got)->status.Text(), c.status.Text());
    EXPECT_EQ(expired, c.expired);
    EXPECT_LT(took, 20s) << "waited for a descendant to its end";
    EXPECT_FALSE(testing::ProcessExists(pid)) << "reaped";
  }
  // The escaped sleeper is no child of the collection's; end it here.
  auto text = testing::ReadFile(escaped_pid);
  ASSERT_FALSE(text.empty());
  const pid_t escaped = std::stoi(text);
  EXPECT_TRUE(testing::Alive(escaped)) << "the descendant escaped the group, so the kill was not its";
  ::kill(escaped, SIGKILL);
}

}  // namespace
}  // namespace tarvix::supervisor::detail
