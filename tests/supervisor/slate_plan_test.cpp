// How a slate is made ready: from the cache when it can be used, else drawn live from text files
// in a directory no other user can reach.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "supervisor/slate.hpp"

namespace tarvix::supervisor::detail {
namespace {

namespace fs = std::filesystem;

class SlatePlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("slate-plan-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(SlatePlanTest, ACacheThatCanBeUsedGetsTheClipBuiltOnceThenLooped) {
  const fs::path cache = root_ / "cache";
  SlatePlan first = PrepareSlate(cache.string(), "r-000001", "Gate", {1280, 720}, "rtmp://i/live/k");
  EXPECT_TRUE(first.warning.empty()) << first.warning;
  EXPECT_FALSE(first.error);
  ASSERT_FALSE(first.build.empty());
  EXPECT_EQ(fs::path(first.clip).parent_path(), cache);

  std::ofstream(first.part) << "clip";
  FinishSlate(first);
  SlatePlan again = PrepareSlate(cache.string(), "r-000001", "Gate", {1280, 720}, "rtmp://i/live/k");
  EXPECT_TRUE(again.build.empty());
  EXPECT_NE(std::ranges::find(again.air, again.clip), again.air.end());
}

TEST_F(SlatePlanTest, ANewClipClearsTheCacheOfClipsUnusedForAMonth) {
  const fs::path cache = root_ / "cache";
  fs::create_directories(cache);
  const auto now = fs::file_time_type::clock::now();
  const auto old = now - std::chrono::days(31);
  auto make = [&](const std::string& file, fs::file_time_type when) {
    std::ofstream(cache / file) << "x";
    fs::last_write_time(cache / file, when);
  };
  make("slate-aaaa.mp4", old);  // a rule renamed long ago
  make("slate-aaaa.txt", old);
  make("slate-bbbb.r-000009.part.mp4", old);  // a build cut short
  make("slate-cccc.mp4", now - std::chrono::days(3));
  make("notes.mp4", old);  // not the agent's

  // A clip in use is marked so, however old its file.
  SlatePlan used = PrepareSlate(cache.string(), "r-000001", "Gate", {1280, 720}, "rtmp://i/live/k");
  std::ofstream(used.part) << "clip";
  FinishSlate(used);
  fs::last_write_time(used.clip, old);
  ASSERT_TRUE(PrepareSlate(cache.string(), "r-000001", "Gate", {1280, 720}, "rtmp://i/live/k").build.empty());

  SlatePlan fresh = PrepareSlate(cache.string(), "r-000002", "Yard", {640, 360}, "rtmp://i/live/k");
  ASSERT_FALSE(fresh.build.empty());
  std::ofstream(fresh.part) << "clip";
  FinishSlate(fresh);
  for (const char* gone : {"slate-aaaa.mp4", "slate-aaaa.txt", "slate-bbbb.r-000009.part.mp4"})
    EXPECT_FALSE(fs::exists(cache / gone)) << gone;
  for (const fs::path& kept :
       {cache / "slate-cccc.mp4", cache / "notes.mp4", fs::path(used.clip), fs::path(fresh.clip)})
    EXPECT_TRUE(fs::exists(kept)) << kept;
}

TEST_F(SlatePlanTest, WithoutACacheTheTextGoesToAPrivateDirectory) {
  // A cache below a regular file can never be made.
  std::ofstream(root_ / "file") << "x";
  const std::string blocked = (root_ / "file" / "cache").string();
  for (const std::string& cache : {blocked, std::string()}) {
    SlatePlan plan = PrepareSlate(cache, "r-000002", "Yard", {640, 360}, "rtmp://i/live/k");
    EXPECT_FALSE(plan.warning.empty());
    ASSERT_FALSE(plan.error) << plan.error.Text();
    EXPECT_TRUE(plan.build.empty());
    ASSERT_FALSE(plan.air.empty());
    // The text files lie in a directory of this process's own, which only it may enter.
    auto text = std::ranges::find_if(
        plan.air, [](const std::string& a) { return a.find("textfile=") != std::string::npos; });
    ASSERT_NE(text, plan.air.end());
    const std::string& arg = *text;
    const auto from = arg.find("textfile=") + 9;
    const auto at = arg.find("tarvix-slate-", from);
    ASSERT_NE(at, std::string::npos) << arg;
    const std::string path = arg.substr(from, arg.find('/', at) - from);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

}  // namespace
}  // namespace tarvix::supervisor::detail
