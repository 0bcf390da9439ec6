// The agent's link to the service manager, against a real datagram socket: readiness, status,
// the watchdog keepalive that only live parts earn, and the stop.
#include "agent/keeper.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/notify_listener.hpp"
#include "support/support.hpp"

namespace tarvix::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Hand-built maps of relay states go through StatusLine, and Keeper objects run on scripted
// callbacks while the datagrams they send are compared. The KeeperTest fixture holds the socket,
// the status text, the probe's answer and the log. The keeper calls back while the test body
// waits, so that shared state is either atomic or guarded by mu. A test calls Ready, changes an
// input, watches the socket, and calls Stopping before it compares the log.
supervisor::Status In(supervisor::State s) {
  supervisor::Status st;
  st.state = s;
  return st;
}

TEST(StatusLine, CountsRelaysByState) {
  using namespace supervisor;
  const std::string panel = "http://127.0.0.1:8787";
  // The cases fix the wording: "relay" is singular only for 1, and "starting" appears only when it
  // is not 0. Stopped relays are not counted, so five relays with one stopped read as 3 on air and
  // 1 waiting.
  struct Case {
    std::vector<State> states;
    std::string want;
  } cases[] = {
      {{}, "0 relays on air, 0 waiting, 0 failing; panel on http://127.0.0.1:8787"},
      {{State::kRunning, State::kRunning, State::kWaiting, State::kRunning, State::kStopped},
       "3 relays on air, 1 waiting, 0 failing; panel on http://127.0.0.1:8787"},
      {{State::kRunning, State::kError, State::kError},
       "1 relay on air, 0 waiting, 2 failing; panel on http://127.0.0.1:8787"},
      {{State::kStarting, State::kRunning, State::kStarting},
       "1 relay on air, 2 starting, 0 waiting, 0 failing; panel on http://127.0.0.1:8787"},
  };
  for (const auto& c : cases) {
    std::map<std::string, Status> m;
    // The index makes the keys distinct (r-0, r-1 and so on), so repeated states do not overwrite
    // each other in the map.
    for (std::size_t i = 0; i < c.states.size(); ++i) m["r-" + std::to_string(i)] = In(c.states[i]);
    EXPECT_EQ(StatusLine(m, panel), c.want);
  }
}

// A keeper on a fresh socket, with a status and one probe the test controls.
struct KeeperTest : ::testing::Test {
  // The process id keeps parallel test processes apart, and the serial number keeps the tests
  // within one process apart.
  KeeperTest()
      : listener("@tarvix-keeper-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial)) {}

  // The callbacks hold a pointer to the fixture, so the keeper must not outlive it. The tests keep
  // it in a local variable, which is destroyed first.
  std::unique_ptr<Keeper> Make(std::optional<std::chrono::microseconds> watchdog) {
    return std::make_unique<Keeper>(
        base::Notifier(listener.Name(), watchdog),
        [this] {
          ++status_calls;
          std::lock_guard lock(mu);
          return status;
        },
        std::vector<Keeper::Check>{{"the test part",
                                    [this](std::chrono::milliseconds d) {
                                      ++probe_calls;
                                      deadline = d;
                                      return answers.load();
                                    }}},
        [this](base::Level level, std::string_view line) {
          std::lock_guard lock(mu);
          // The level is folded into the line as "W " for a warning and "I " for anything else, so
          // one string comparison covers both.
          logged.emplace_back(std::string(level == base::Level::kWarning ? "W " : "I ") + std::string(line));
        },
        50ms);
  }
  void SetStatus(std::string s) {
    std::lock_guard lock(mu);
    status = std::move(s);
  }
  // The copy is made under the lock, so matchers can read it while the keeper may still be
  // logging.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return logged;
  }
  // Datagrams received within `window`.
  std::vector<std::string> Collect(std::chrono::milliseconds window) {
    std::vector<std::string> got;
    auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
      // Short waits let the loop notice the end of the window, which it overruns by about 10 ms at
      // most.
      if (auto m = listener.Next(10ms)) got.push_back(*m);
    }
    return got;
  }
  // Waits (up to 5 s) for a datagram equal to `want`, skipping others.
  bool Receives(const std::string& want) {
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      // A time-out gives an empty optional, which equals no string. Skipped datagrams are
      // consumed, so a later call cannot find them again.
      if (listener.Next(100ms) == want) return true;
    }
    return false;
  }

  static inline int serial = 0;
  testing::NotifyListener listener;
  std::mutex mu;
  std::string status = "0 relays on air";
  std::vector<std::string> logged;
  std::atomic<bool> answers{true};
  std::atomic<int> probe_calls{0}, status_calls{0};
  std::atomic<std::chrono::milliseconds> deadline{0ms};
};

TEST_F(KeeperTest, ReadyThenKeepalivesAndStatusChangesThenStopping) {
  // Half of the 400 ms watchdog time is 200 ms, the bound checked on the probe's deadline below.
  auto k = Make(400ms);
  k->Ready();
  EXPECT_EQ(listener.Next(), "READY=1\nSTATUS=0 relays on air");
  EXPECT_TRUE(Receives("WATCHDOG=1"));
  EXPECT_TRUE(Receives("WATCHDOG=1"));
  EXPECT_LE(deadline.load(), 200ms) << "a probe may not take the whole half period";
  SetStatus("1 relay on air");
  EXPECT_TRUE(Receives("STATUS=1 relay on air"));
  k->Stopping();
  EXPECT_TRUE(Receives("STOPPING=1\nSTATUS=stopping the service"));
  // The 300 ms wait is longer than the half period of 200 ms, so a keepalive that went on after
  // the stop would show up.
  EXPECT_EQ(listener.Next(300ms), std::nullopt) << "a message after STOPPING=1";
}

TEST_F(KeeperTest, AProbeThatDoesNotAnswerWithholdsTheKeepaliveUntilItDoes) {
  // This is set before the keeper exists, so not even the first probe can succeed.
  answers = false;
  auto k = Make(200ms);
  k->Ready();
  EXPECT_EQ(listener.Next(), "READY=1\nSTATUS=0 relays on air");
  // Five half periods without a keepalive, though the probe was asked again and again.
  auto quiet = Collect(500ms);
  EXPECT_THAT(quiet, ::testing::Each(::testing::Ne("WATCHDOG=1")));
  // Five half periods have passed, but three calls are enough, which leaves room for a slow
  // machine.
  EXPECT_GE(probe_calls.load(), 3);
  answers = true;
  EXPECT_TRUE(Receives("WATCHDOG=1"));
  k->Stopping();
  // Exactly two lines are expected: the repeated failures in between add none, and the recovery is
  // reported once.
  EXPECT_THAT(Log(), ElementsAre(HasSubstr("W watchdog: the test part did not answer within"),
                                 "I watchdog: the test part answers again"));
}

TEST_F(KeeperTest, WithoutAWatchdogOnlyStatusIsSent) {
  auto k = Make(std::nullopt);
  k->Ready();
  EXPECT_EQ(listener.Next(), "READY=1\nSTATUS=0 relays on air");
  SetStatus("2 relays on air");
  EXPECT_TRUE(Receives("STATUS=2 relays on air"));
  EXPECT_THAT(Collect(300ms), ::testing::IsEmpty()) << "an unchanged status is sent again";
  k->Stopping();
  // Without a watchdog time there is no keepalive to earn, so the probe must not be called at all.
  EXPECT_EQ(probe_calls.load(), 0);
}

TEST_F(KeeperTest, AServiceManagerThatIsGoneIsLoggedOnce) {
  testing::TempDir dir;
  // This keeper is built by hand because it needs a path in a fresh directory where no socket was
  // ever created, not the fixture's listener.
  Keeper k(
      base::Notifier(dir / "gone", 200ms), [] { return std::string("x"); },
      {{"p", [](auto) { return true; }}},
      [this](base::Level level, std::string_view line) {
        std::lock_guard lock(mu);
        logged.emplace_back(std::string(level == base::Level::kWarning ? "W " : "I ") + std::string(line));
      },
      10ms);
  k.Ready();
  std::this_thread::sleep_for(500ms);  // several keepalives
  k.Stopping();
  // Several sends fail during the sleep, yet the log must hold this single line.
  EXPECT_THAT(Log(), ElementsAre("W notify: send: no such file or directory"));
}

TEST_F(KeeperTest, WithoutASocketNothingRuns) {
  {
    // The inner block destroys the keeper before the counters are read, so calls made during its
    // shutdown would be counted too.
    auto none = std::make_unique<Keeper>(
        base::Notifier("", 200ms),
        [this] {
          ++status_calls;
          return std::string("x");
        },
        std::vector<Keeper::Check>{{"p",
                                    [this](auto) {
                                      ++probe_calls;
                                      return true;
                                    }}},
        base::LogFunc(), 10ms);
    none->Ready();
    // With a watchdog time of 200 ms, a running keeper would have come to its probe well within
    // this sleep.
    std::this_thread::sleep_for(300ms);
    none->Stopping();
  }
  EXPECT_EQ(status_calls.load(), 0);
  EXPECT_EQ(probe_calls.load(), 0);
  EXPECT_EQ(listener.Next(100ms), std::nullopt);
}

}  // namespace
}  // namespace tarvix::agent
