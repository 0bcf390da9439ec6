#include "ffmpeg/find.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "faults/faults.hpp"
#include "support/support.hpp"

namespace tarvix::ffmpeg {
namespace {

namespace fs = std::filesystem;
using detail::Candidates;
using detail::FindIn;
using detail::Lookup;
using testing::TempDir;
using testing::WriteFile;

void Tool(const fs::path& p, unsigned mode = 0755) {
  fs::create_directories(p.parent_path());
  WriteFile(p, "#!/bin/sh\nexit 0\n", mode);
}

std::string MissingDetail(const base::Error& e) {
  const auto* c = faults::Of(e);
  if (c == nullptr || c->Code() != "stream.ffmpeg_missing") return "not ffmpeg_missing: " + e.Text();
  EXPECT_EQ(c->Msg(), "bundled ffmpeg not found next to the agent");
  return c->Detail();
}

TEST(FindTest, CleanRemovesDotsAndDoubleSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/../c/", "a/c"},
      {"/../x", "/x"},
      {"../../x", "../../x"},
      {"a/../..", ".."},
      {"./bin", "bin"},
      {"//usr///bin/.", "/usr/bin"},
      {"/opt/t/../bin", "/opt/bin"},
      {"a/b/../../..", ".."},
      {"..", ".."},
      {"x/./.././y", "y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::Clean(in), want) << in;
}

TEST(FindTest, CandidatesFollowTheExecutablesLinks) {
  TempDir t;
  Tool(t.Path() / "opt/app/tarvix");
  fs::create_directories(t.Path() / "usr/bin");
  fs::create_symlink(t.Path() / "opt/app/tarvix", t.Path() / "usr/bin/tarvix");
  const std::string app = fs::canonical(t.Path() / "opt/app").string();
  const std::string opt = fs::canonical(t.Path() / "opt").string();

  EXPECT_EQ(Candidates("/env/dir/./", t / "usr/bin/tarvix"),
            (std::vector<std::string>{"/env/dir/./", app, app + "/bin", opt + "/bin"}));
  EXPECT_EQ(Candidates("", t / "usr/bin/tarvix"),
            (std::vector<std::string>{app, app + "/bin", opt + "/bin"}));
  // No executable path, or one that does not resolve: only the environment's directory.
  EXPECT_EQ(Candidates("/env", std::nullopt), (std::vector<std::string>{"/env"}));
  EXPECT_EQ(Candidates("/env", t / "gone/tarvix"), (std::vector<std::string>{"/env"}));
  EXPECT_TRUE(Candidates("", std::nullopt).empty());
}

TEST(FindTest, CandidateDirectories) {
  TempDir t;
  const std::string a = t / "a", b = t / "b", path = t / "path";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(path);

  // ffmpeg only in the first directory: ffprobe comes from the next one that has it.
  Tool(a + "/ffmpeg");
  Tool(b + "/ffprobe");
  Tool(path + "/ffprobe");
  auto bins = FindIn({a, b}, path);
  ASSERT_TRUE(bins.has_value()) << bins.error().Text();
  EXPECT_EQ(*bins, (Binaries{a + "/ffmpeg", b + "/ffprobe"}));

  // ... or from PATH when no candidate has it.
  fs::remove(b + "/ffprobe");
  bins = FindIn({a, b}, path);
  ASSERT_TRUE(bins.has_value()) << bins.error().Text();
  EXPECT_EQ(*bins, (Binaries{a + "/ffmpeg", path + "/ffprobe"}));

  // A directory named like the tool is passed over; a file without the executable bit and a
  // link to a file count; a dangling link does not. Paths come back cleaned.
  fs::create_directories(t / "d/ffmpeg");
  Tool(t / "e/ffmpeg", 0644);
  EXPECT_EQ(Lookup("ffmpeg", {t / "d", t / "e"}, ""), t / "e/ffmpeg");
  fs::create_directories(t / "l");
  fs::create_symlink(t / "e/ffmpeg", t / "l/ffmpeg");
  fs::create_symlink(t / "nowhere", t / "l/ffprobe");
  EXPECT_EQ(Lookup("ffmpeg", {t / "l/./x/.."}, ""), t / "l/ffmpeg");
  auto dangling = Lookup("ffprobe", {t / "l"}, "");
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(MissingDetail(dangling.error()), "ffprobe");
}

TEST(FindTest, MissingToolsNameTheFirstOneAbsent) {
  TempDir t;
  auto none = FindIn({t.Path().string()}, t.Path().string());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(MissingDetail(none.error()), "ffmpeg");

  Tool(t / "ffmpeg");
  auto no_probe = FindIn({t.Path().string()}, "");
  ASSERT_FALSE(no_probe.has_value());
  EXPECT_EQ(MissingDetail(no_probe.error()), "ffprobe");
}

// Restores the working directory when a test changed it.
struct Cwd {
  fs::path saved = fs::current_path();
  ~Cwd() { fs::current_path(saved); }
};

TEST(FindTest, SearchPathLikeAShell) {
  TempDir t;
  Cwd cwd;
  const std::string x = t / "x", y = t / "y", z = t / "z";
  Tool(x + "/ffprobe", 0644);              // not executable: skipped
  fs::create_directories(y + "/ffprobe");  // a directory: skipped
  Tool(z + "/ffprobe");
  EXPECT_EQ(Lookup("ffprobe", {}, x + ":" + y + "::" + z), z + "/ffprobe");
  EXPECT_EQ(Lookup("ffprobe", {}, x + ":/nonexistent:" + z + "/"), z + "/ffprobe");

  // A match through a relative entry ("", "." or a relative name) ends the search without a
  // result, even when a later absolute entry has the tool.
  fs::current_path(t.Path());
  Tool(t / "ffprobe");
  for (std::string list : {":" + z, ".:" + z, "./:" + z}) {
    auto r = Lookup("ffprobe", {}, list);
    ASSERT_FALSE(r.has_value()) << list << " gave " << *r;
    EXPECT_EQ(MissingDetail(r.error()), "ffprobe");
  }
  EXPECT_FALSE(Lookup("ffprobe", {}, "z:" + z).has_value());  // t/z/ffprobe through "z"
  EXPECT_EQ(Lookup("ffprobe", {}, z), z + "/ffprobe");
}

TEST(FindTest, FindReadsTheEnvironment) {
  TempDir t;
  Tool(t / "env/ffmpeg");
  Tool(t / "env/ffprobe");
  Tool(t / "path/ffmpeg");
  Tool(t / "path/ffprobe");
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (t / "path").c_str(), 1);

  ::setenv("TARVIX_FFMPEG_DIR", (t / "env").c_str(), 1);
  auto bins = Find();
  ASSERT_TRUE(bins.has_value()) << bins.error().Text();
  EXPECT_EQ(*bins, (Binaries{t / "env/ffmpeg", t / "env/ffprobe"}));

  // Empty counts as unset. (Nothing lies beside the test executable.)
  ::setenv("TARVIX_FFMPEG_DIR", "", 1);
  bins = Find();
  ASSERT_TRUE(bins.has_value()) << bins.error().Text();
  EXPECT_EQ(*bins, (Binaries{t / "path/ffmpeg", t / "path/ffprobe"}));

  ::unsetenv("TARVIX_FFMPEG_DIR");
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace tarvix::ffmpeg
