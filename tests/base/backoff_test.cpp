#include "base/backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarvix::base {
namespace {

using namespace std::chrono_literals;

TEST(DefaultBackoff, DoublesFromOneSecondUpToThirty) {
  const std::chrono::nanoseconds want[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(DefaultBackoff(i), want[i]) << "attempt " << i;
  EXPECT_EQ(DefaultBackoff(1000), 30s);
}

// The attempt numbers a Backoff hands to its delay function, around an attempt that lasted
// `lasted` after two quick failures.
TEST(Backoff, StartsOverAfterAnAttemptOfSixtySecondsOrMore) {
  struct Case {
    std::chrono::nanoseconds lasted;
    std::vector<int> want;
  } cases[] = {{59s, {0, 1, 2}}, {59999ms, {0, 1, 2}}, {60s, {0, 1, 0}}, {61s, {0, 1, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.lasted.count()));
    std::vector<int> asked;
    Backoff b([&](int attempt) {
      asked.push_back(attempt);
      return 0ns;
    });
    ASSERT_TRUE(b.Wait(std::stop_token()));
    ASSERT_TRUE(b.Wait(std::stop_token()));
    b.NoteAttempt(c.lasted);
    ASSERT_TRUE(b.Wait(std::stop_token()));
    EXPECT_EQ(asked, c.want);
  }
}

TEST(Backoff, ResetAndAStoppedWaitDoNotCount) {
  std::vector<int> asked;
  Backoff b([&](int attempt) {
    asked.push_back(attempt);
    return 0ns;
  });
  ASSERT_TRUE(b.Wait(std::stop_token()));
  b.Reset();
  ASSERT_TRUE(b.Wait(std::stop_token()));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(b.Wait(stopped.get_token()));
  ASSERT_TRUE(b.Wait(std::stop_token()));
  EXPECT_EQ(asked, (std::vector<int>{0, 0, 1, 1}));
}

TEST(Backoff, EmptyFunctionMeansTheLadder) {
  // Calling an empty function would throw; the stopped token spares the test the 1 s wait.
  std::stop_source stopped;
  stopped.request_stop();
  Backoff b(nullptr);
  EXPECT_FALSE(b.Wait(stopped.get_token()));
}

}  // namespace
}  // namespace tarvix::base
