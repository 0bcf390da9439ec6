#include "base/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/cancel.hpp"
#include "base/collect.hpp"
#include "base/fd.hpp"
#include "support/proc.hpp"
#include "support/support.hpp"

namespace tarvix::base {
namespace {

using namespace std::chrono_literals;
using testing::ProcState;

Collected Collect(const std::vector<std::string>& argv, std::stop_token token = {}) {
  auto r = RunCollect(token, argv);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or(Collected{});
}

// The pid of an exited child of this process that nobody has reaped yet, or 0.
pid_t ExitedChild() {
  siginfo_t si{};
  if (::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) != 0) return 0;  // no children
  return si.si_pid;
}

// True once pid is gone or a zombie, polled for at most `limit`.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    char state = ProcState(pid);
    if (state == 0 || state == 'Z') return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(ProcessTest, ExitStatusAndItsText) {
  struct Case {
    std::string script;
    bool signaled;
    int number;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", false, 0, "exit status 0"},
      {"exit 7", false, 7, "exit status 7"},
      {"exit 255", false, 255, "exit status 255"},
      {"kill -TERM $$", true, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", true, SIGKILL, "signal: killed"},
      {"kill -INT $$", true, SIGINT, "signal: interrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Collected r = Collect({"/bin/sh", "-c", c.script});
    EXPECT_EQ(r.status.signaled, c.signaled);
    EXPECT_EQ(c.signaled ? r.status.signal : r.status.code, c.number);
    EXPECT_EQ(r.status.Text(), c.text);
    EXPECT_EQ(r.status.Success(), c.script == "exit 0");
  }
}

TEST(ProcessTest, CollectsBothStreamsOfAChattyChild) {
  // More than a pipe buffer on each stream, stderr first: reading one stream to its end before
  // the other would deadlock.
  Collected r =
      Collect({"/bin/sh", "-c", "head -c 1000000 /dev/zero >&2; echo -n out; head -c 300000 /dev/zero"});
  EXPECT_TRUE(r.status.Success()) << r.status.Text();
  EXPECT_EQ(r.err.size(), 1000000u);
  EXPECT_EQ(r.out.size(), 300003u);
  EXPECT_EQ(r.out.substr(0, 3), "out");
}

TEST(ProcessTest, DeadlineKillsTheWholeGroup) {
  DeadlineStop deadline({}, 300ms);
  auto start = std::chrono::steady_clock::now();
  // The shell reports its background child's pid, then both sleep; the grandchild holds the
  // pipes too, so only killing the group ends the run promptly.
  Collected r = Collect({"/bin/sh", "-c", "sleep 60 & echo $!; wait"}, deadline.Token());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(deadline.Expired());
  EXPECT_TRUE(r.status.signaled);
  EXPECT_EQ(r.status.Text(), "signal: killed");
  EXPECT_LT(took, 20s);
  // The grandchild was killed with the group; it may take a moment to finish dying.
  pid_t grandchild = std::stoi(r.out);
  char state = ProcState(grandchild);
  for (int i = 0; i < 100 && state != 0 && state != 'Z'; ++i) {
    std::this_thread::sleep_for(50ms);
    state = ProcState(grandchild);
  }
  EXPECT_TRUE(state == 0 || state == 'Z') << "grandchild state " << state;
}

TEST(ProcessTest, StoppedTokenBeforeTheRunStillReaps) {
  std::stop_source src;
  src.request_stop();
  Collected r = Collect({"/bin/sleep", "60"}, src.get_token());
  EXPECT_EQ(r.status.Text(), "signal: killed");
}

TEST(ProcessTest, ChildSeesOnlyItsStandardDescriptors) {
  // A descriptor without close-on-exec, like the sockets of the HTTP server.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_GE(leaky.Get(), 3);
  Collected r = Collect({"/bin/sh", "-c", "ls /proc/$$/fd"});
  leaky.Reset();
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

// Entries given for the child's environment are added or replace the agent's own of that name,
// which stays as it is for the agent; its standard input can be a socket the caller writes to.
TEST(ProcessTest, EnvironmentEntriesAndAStandardInputToWrite) {
  ASSERT_EQ(::setenv("TARVIX_TEST_KEPT", "kept", 1), 0);
  ASSERT_EQ(::setenv("TARVIX_TEST_SET", "old", 1), 0);
  SpawnOptions opts{
      .argv = {"/bin/sh", "-c", "head -c 5; echo \" $TARVIX_TEST_KEPT $TARVIX_TEST_SET $TARVIX_TEST_NEW\""},
      .pipe_stderr = false,
      .pipe_stdin = true,
      .env = {"TARVIX_TEST_SET=new=1", "TARVIX_TEST_NEW=x"}};
  auto child = Child::Spawn(opts);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ASSERT_GE(child->StdinFd(), 0);
  ASSERT_EQ(::send(child->StdinFd(), "hello", 5, MSG_NOSIGNAL), 5);
  auto out = ReadAll(child->StdoutFd());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "hello kept new=1 x\n");
  EXPECT_EQ(child->Wait()->code, 0);
  EXPECT_STREQ(::getenv("TARVIX_TEST_SET"), "old");
  EXPECT_EQ(::getenv("TARVIX_TEST_NEW"), nullptr);

  // Without it, standard input is /dev/null and there is nothing to write to.
  auto plain = Child::Spawn(SpawnOptions{.argv = {"/bin/sh", "-c", "cat"}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->StdinFd(), -1);
  EXPECT_EQ(plain->Wait()->code, 0) << "end of file at once";
}

TEST(ProcessTest, StartFailuresSayWhatWentWrong) {
  testing::TempDir dir;
  testing::WriteFile(dir / "plain", "#!/bin/sh\nexit 0\n", 0644);
  testing::WriteFile(dir / "noshebang", "echo hi\n", 0755);
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {dir / "missing", "fork/exec " + (dir / "missing") + ": no such file or directory"},
      {dir / "plain", "fork/exec " + (dir / "plain") + ": permission denied"},
      {dir.Path().string(), "fork/exec " + dir.Path().string() + ": permission denied"},
      {dir / "noshebang", "fork/exec " + (dir / "noshebang") + ": exec format error"},
      {"sh", "fork/exec sh: no such file or directory"},  // never searched in PATH
  };
  for (const auto& c : cases) {
    auto r = RunCollect({}, {c.path});
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Text(), c.text);
    auto child = Child::Spawn({.argv = {c.path}});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().Text(), c.text);
    EXPECT_FALSE(NoPipe(child.error()));
    EXPECT_EQ(ExitedChild(), 0) << "a failed start left a child to reap";
  }
}

// Out of descriptors, the start fails for want of pipes, which callers tell from a program that
// does not start; nothing is left open or running.
TEST(ProcessTest, NoPipeIsItsOwnKindOfStartFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Their runtimes open pipes of their own to check memory, and fail while none can be opened.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest);  // no descriptor can be opened now
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto child = Child::Spawn({.argv = {"/bin/true"}});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().Text(), "pipe: too many open files");
  EXPECT_TRUE(NoPipe(child.error()));
  EXPECT_TRUE(NoPipe(Wrap("relay", child.error()))) << "found through a wrapping";
  EXPECT_FALSE(NoPipe(Error::Plain("pipe: too many open files"))) << "the kind decides, not the text";
  int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(next, lowest) << "a descriptor was left open";
  ::close(next);
}

// The child was started on a thread that held every signal while SIGTERM was ignored.
void GroupSignalWhileAnotherThreadWaits(std::optional<Child>& child) {
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->Pid()), child->Pid());
  EXPECT_FALSE(child->WaitFor(50ms).has_value());

  Result<ExitStatus> waited;
  std::jthread waiter([&] { waited = child->Wait(); });
  // The child's mask and dispositions were reset, so SIGTERM ends it (and its sleep).
  EXPECT_FALSE(child->SignalGroup(SIGTERM));
  // A second waiter at the same time; it also keeps a failure from hanging the test.
  auto st = child->WaitFor(std::chrono::milliseconds(20s));
  if (!st) child->Signal(SIGKILL);
  waiter.join();
  ASSERT_TRUE(st.has_value()) << "SIGTERM did not end the child";
  EXPECT_EQ(st->Text(), "signal: terminated");
  ASSERT_TRUE(waited.has_value()) << waited.error().Text();
  EXPECT_EQ(waited->Text(), "signal: terminated");
  EXPECT_TRUE(child->Reaped());
  // Once reaped, signals are no-ops and waits repeat the status.
  EXPECT_FALSE(child->Signal(SIGKILL));
  EXPECT_FALSE(child->SignalGroup(SIGKILL));
  ASSERT_TRUE(child->WaitFor(0ms).has_value());
  EXPECT_EQ(child->WaitFor(0ms)->Text(), "signal: terminated");
}

// Runs start on a thread with every signal blocked and SIGTERM ignored process-wide, as a
// service that handles its own signals would be, then body on this thread. The starting thread
// stays alive until body returns, since a child lives no longer than the thread that started it.
template <class Start, class Body>
void WithSignalsHeld(Start start, Body body) {
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ign, &old);
  std::promise<void> started, release;
  std::thread t([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    start();
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  body();
  release.set_value();
  t.join();
  ::sigaction(SIGTERM, &old, nullptr);
}

TEST(ProcessTest, GroupSignalWhileAnotherThreadWaits) {
  std::optional<Child> child;
  WithSignalsHeld(
      [&] {
        auto c = Child::Spawn({.argv = {"/bin/sh", "-c", "sleep 60 & wait"}, .new_group = true});
        if (c) child.emplace(std::move(*c));
      },
      [&] { GroupSignalWhileAnotherThreadWaits(child); });
}

TEST(ProcessTest, KillWhileWaitingForAWhile) {
  auto c = Child::Spawn({.argv = {"/bin/sleep", "60"}, .pipe_stdout = false, .pipe_stderr = false});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->StdoutFd(), -1);
  EXPECT_EQ(c->StderrFd(), -1);
  std::optional<ExitStatus> st;
  std::jthread waiter([&] { st = c->WaitFor(std::chrono::milliseconds(60s)); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(c->Signal(SIGKILL));
  waiter.join();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Text(), "signal: killed");
}

TEST(ProcessTest, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto c = Child::Spawn({.argv = {"/bin/sleep", "60"}});
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    pid = c->Pid();
    Child moved = std::move(*c);  // the moved-from Child owns nothing
    EXPECT_EQ(moved.Pid(), pid);
  }
  EXPECT_EQ(ProcState(pid), 0);
}

TEST(ProcessTest, PipesCarryOutputAndEndAtExit) {
  auto c = Child::Spawn({.argv = {"/bin/sh", "-c", "echo hello; echo oops >&2; exit 3"}});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto drain = [](int fd) { return ReadAll(fd).value_or("read failed"); };
  UniqueFd out = c->ReleaseStdout();
  EXPECT_EQ(c->StdoutFd(), -1);
  EXPECT_EQ(drain(out.Get()), "hello\n");
  EXPECT_EQ(drain(c->StderrFd()), "oops\n");
  auto st = c->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Text(), "exit status 3");
}

TEST(ProcessTest, ChildEndsWithTheThreadThatStartedItAndOnlyThen) {
  auto kept = Child::Spawn({.argv = {"/bin/sleep", "60"}});
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  std::optional<Child> orphan;
  std::thread([&] {
    auto c = Child::Spawn({.argv = {"/bin/sleep", "60"}});
    if (c) orphan.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(orphan);
  // The starting thread has ended: the kernel killed its child.
  auto st = orphan->WaitFor(std::chrono::milliseconds(5s));
  ASSERT_TRUE(st.has_value()) << "the child outlived the thread that started it";
  EXPECT_EQ(st->Text(), "signal: killed");
  // The other child's thread is still alive; another thread's end does not touch it.
  EXPECT_FALSE(kept->WaitFor(300ms).has_value());
}

TEST(ProcessTest, SigkillOfTheParentKillsItsChildren) {
  // A parent process of our own, as the agent would be: a relay child started on its main thread
  // and a probe run on another thread, both alive when the parent is killed.
  testing::TempDir dir;
  std::string probe_pid = dir / "probe.pid";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    auto relay = Child::Spawn({.argv = {"/bin/sleep", "60"}, .new_group = true});
    std::thread probe([&] {
      RunCollect({}, {"/bin/sh", "-c", "echo $$ > " + probe_pid + "; exec sleep 60"});
    });
    pid_t pid = relay ? relay->Pid() : -1;
    if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t relay = -1;
  ssize_t got = ::read(report[0], &relay, sizeof relay);
  ::close(report[0]);
  pid_t probe = -1;
  for (int i = 0; i < 500 && probe <= 0; ++i) {
    std::string text = testing::ReadFile(probe_pid);
    if (!text.empty() && text.back() == '\n') probe = std::stoi(text);
    if (probe <= 0) std::this_thread::sleep_for(10ms);
  }
  if (got != static_cast<ssize_t>(sizeof relay) || relay <= 0 || probe <= 0) ::kill(parent, SIGKILL);
  ASSERT_GT(relay, 0);
  ASSERT_GT(probe, 0);
  EXPECT_FALSE(EndsWithin(relay, 100ms));

  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  for (pid_t p : {relay, probe}) {
    bool ended = EndsWithin(p, 1s);
    EXPECT_TRUE(ended) << "child " << p << " outlived its parent";
    if (!ended) ::kill(p, SIGKILL);
  }
}

// The collection on a loop (the probe's, in the agent): both streams and the exit status; the limit and a
// stop kill the child's group; a descendant that escaped the group and keeps the pipes open is waited for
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
}  // namespace tarvix::base
