/*
 * Checks a Notifier that is given its socket name against a listener, against no socket and
 * against unusable names, and then one that takes its settings from the environment. Notify
 * returns an Error, so EXPECT_FALSE on it means that nothing went wrong. The environment test
 * makes a new Notifier for each case, while EnvVar objects hold the variables and put the old
 * values back.
 */
#include "base/notify.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/notify_listener.hpp"
#include "support/support.hpp"

namespace tarvix::base {
namespace {

using namespace std::chrono_literals;

TEST(Notify, ReachesAPathAndAnAbstractSocketAsOneDatagram) {
  testing::TempDir dir;
  // The leading @ marks an abstract socket, which has no file. Such names are not confined to the
  // temporary directory, so the pid keeps parallel runs apart.
  const std::string names[] = {dir / "notify", "@tarvix-notify-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    testing::NotifyListener l(name);
    Notifier n(name, std::nullopt);
    EXPECT_TRUE(n.Enabled());
    EXPECT_FALSE(n.Notify("READY=1\nSTATUS=2 relays on air"));
    EXPECT_FALSE(n.Notify("WATCHDOG=1"));
    // The newline inside the first message must not split it, and the second must not be merged
    // into it. The short wait at the end shows that nothing more was sent.
    EXPECT_EQ(l.Next(), "READY=1\nSTATUS=2 relays on air");
    EXPECT_EQ(l.Next(), "WATCHDOG=1");
    EXPECT_EQ(l.Next(std::chrono::milliseconds(50)), std::nullopt);
  }
}

TEST(Notify, WithoutASocketNothingHappens) {
  Notifier n("", std::nullopt);
  EXPECT_FALSE(n.Enabled());
  EXPECT_FALSE(n.Notify("READY=1"));
}

TEST(Notify, AnUnreachableOrMalformedSocketIsAnError) {
  testing::TempDir dir;
  // This name is well formed, so the fault comes from the send. The next two are refused for their
  // form: one is relative, the other longer than the 108 bytes a Unix socket address holds on
  // Linux.
  auto missing = Notifier(dir / "nobody-here", std::nullopt).Notify("READY=1");
  EXPECT_EQ(missing.Text(), "notify: send: no such file or directory");
  auto relative = Notifier("relative/name", std::nullopt).Notify("READY=1");
  EXPECT_EQ(relative.Text(), "notify: unusable NOTIFY_SOCKET relative/name");
  auto too_long = Notifier("/" + std::string(200, 'x'), std::nullopt).Notify("READY=1");
  EXPECT_TRUE(too_long.Text().starts_with("notify: unusable NOTIFY_SOCKET /xxx")) << too_long.Text();
}

// Sets or (for nullptr) unsets a variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Notify, EnvironmentNamesTheSocketAndTheWatchdogOfThisProcessOnly) {
  const std::string own = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* usec;
    const char* pid;
    // The variable counts microseconds, so 30000000 is 30s. Zero, negative, suffixed or empty
    // values mean no watchdog, and so does a pid that is malformed or not this process's own.
    std::optional<std::chrono::microseconds> want;
  } cases[] = {
      {"30000000", nullptr, 30s},
      {"30000000", own.c_str(), 30s},
      {"30000000", other.c_str(), std::nullopt},  // inherited from a parent service
      {"30000000", "x", std::nullopt},
      {"0", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
      {"3s", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  EnvVar sock("NOTIFY_SOCKET", "@somewhere");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + (c.pid ? c.pid : "(unset)"));
    EnvVar usec("WATCHDOG_USEC", c.usec);
    EnvVar pid("WATCHDOG_PID", c.pid);
    Notifier n;
    // A bad watchdog setting must not disable the socket.
    EXPECT_TRUE(n.Enabled());
    EXPECT_EQ(n.Watchdog(), c.want);
  }
  // Hides the value set by sock. Destruction runs in reverse order, so "@somewhere" returns first
  // and then whatever stood before the test.
  EnvVar unset("NOTIFY_SOCKET", nullptr);
  EXPECT_FALSE(Notifier().Enabled());
}

}  // namespace
}  // namespace tarvix::base
