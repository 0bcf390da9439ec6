/*
 * Checks that waits end early on a stop request, and that stops pass from a parent to its derived
 * stops but not back.
 */
#include "base/cancel.hpp"

#include <gtest/gtest.h>

namespace tarvix::base {
namespace {

using namespace std::chrono_literals;

TEST(Cancel, WaitForEndsEarlyOnStop) {
  std::stop_source src;
  EXPECT_TRUE(WaitFor(src.get_token(), 10ms));
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitFor(src.get_token(), 60s));
  // The stop comes about 20 ms in; 30 s allows for a slow machine yet rules out the full wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_FALSE(WaitFor(src.get_token(), 1ms));  // already stopped
}

TEST(Cancel, DerivedEndsWithParentNotTheOtherWay) {
  std::stop_source parent;
  DerivedStop a(parent.get_token());
  DerivedStop b(parent.get_token());
  a.Stop();
  EXPECT_TRUE(a.Stopped());
  EXPECT_FALSE(b.Stopped());
  EXPECT_FALSE(parent.stop_requested());
  parent.request_stop();
  EXPECT_TRUE(b.Stopped());
}

TEST(Cancel, DeadlineExpiresOrFollowsParent) {
  std::stop_source parent;
  {
    DeadlineStop d(parent.get_token(), 20ms);
    EXPECT_FALSE(WaitFor(d.Token(), 60s));
    EXPECT_TRUE(d.Expired());
  }
  {
    DeadlineStop d(parent.get_token(), 60s);
    parent.request_stop();
    EXPECT_FALSE(WaitFor(d.Token(), 60s));
    // The wait returns false for a passed deadline and a parent's stop alike; Expired tells them
    // apart.
    EXPECT_FALSE(d.Expired());
  }
}

}  // namespace
}  // namespace tarvix::base
