#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.hpp"
#include "faults/faults.hpp"
#include "support/support.hpp"

namespace tarvix::config {
namespace {

namespace fs = std::filesystem;

Rule rule(std::string id, std::string name) {
  Rule r;
  r.ID = std::move(id);
  r.Name = std::move(name);
  r.Source = "rtsp://cam/1";
  r.Target = "rtmp://ingest/app/key";
  return r;
}

std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".config-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

TEST(Load, MissingFileCreatesDirectoryAndDefaults) {
  testing::TempDir tmp;
  std::string path = tmp / "a/b/config.json";
  auto store = Load(path);
  ASSERT_TRUE(store) << store.error().text();
  Config c = (*store)->Get();
  EXPECT_EQ(c.Auth.SessionSecret.size(), 64u);
  EXPECT_EQ(c.Auth.SessionSecret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c.Version, 1);
  EXPECT_TRUE(c.Rules.empty());
  EXPECT_EQ(testing::read_file(path), Encode(c));
  EXPECT_NE(testing::read_file(path).find("\"rules\": []"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((tmp / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(temp_files(tmp / "a/b").empty());
}

TEST(Load, NormalisesAMessyFile) {
  testing::TempDir tmp;
  std::string path = tmp / "config.json";
  testing::write_file(
      path,
      R"({"LANG":"ru","web":{"port":0},"future":{"x":1},"auth":{"session_secret":"abc"},)"
      R"("rules":[{"name":"  Gate ","source":" rtsp://cam/1","target":"rtmp://i/a/k","enabled":true}]})",
      0644);
  auto store = Load(path);
  ASSERT_TRUE(store) << store.error().text();
  Config c = (*store)->Get();
  EXPECT_EQ(c.Version, 1);
  EXPECT_EQ(c.Lang, "ru");
  EXPECT_EQ(c.Web.Port, 8787);
  EXPECT_EQ(c.Web.Bind, "127.0.0.1");
  EXPECT_EQ(c.Auth.SessionSecret, "abc");
  ASSERT_EQ(c.Rules.size(), 1u);
  EXPECT_EQ(c.Rules[0].Name, "Gate");
  EXPECT_EQ(c.Rules[0].Source, "rtsp://cam/1");
  EXPECT_EQ(c.Rules[0].ID.size(), 8u);
  std::string written = testing::read_file(path);
  EXPECT_EQ(written, Encode(c));
  EXPECT_EQ(written.find("future"), std::string::npos);
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Load, VersionKeptWhenSet) {
  testing::TempDir tmp;
  std::string path = tmp / "config.json";
  testing::write_file(path, R"({"version":7})");
  auto store = Load(path);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->Get().Version, 7);
}

TEST(Load, FailuresNameTheFileAndChangeNothing) {
  testing::TempDir tmp;
  struct Case {
    const char* content;
    const char* suffix;
  } cases[] = {
      {"", ": unexpected end of JSON input"},
      {R"({"web":{"port":70000}})", ": port is outside 1..65535: 70000"},
      {R"({"rules":[{"name":"Cam","source":"rtsp://","target":"rtmp://x/y"}]})",
       ": rule \"Cam\": source URL has no host: rtsp://"},
      {R"({"web":{"port":"80"}})",
       ": json: cannot unmarshal string into Go struct field Config.web.port of type int"},
  };
  for (const auto& c : cases) {
    std::string path = tmp / "config.json";
    testing::write_file(path, c.content);
    auto store = Load(path);
    ASSERT_FALSE(store) << c.content;
    EXPECT_EQ(store.error().text(), "config " + path + c.suffix);
    EXPECT_EQ(testing::read_file(path), c.content);
  }
}

TEST(Store, UpdateAppliesValidatesAndRollsBack) {
  testing::TempDir tmp;
  std::string path = tmp / "config.json";
  auto loaded = Load(path);
  ASSERT_TRUE(loaded);
  Store& s = **loaded;

  ASSERT_FALSE(s.Update([](Config& c) {
    c.Rules.push_back(rule("r-aaaaaa", " A "));
    c.Rules.push_back(rule("", "B"));
    return base::Error();
  }));
  ASSERT_EQ(s.Rules().size(), 2u);
  EXPECT_EQ(s.Rules()[0].Name, "A");
  EXPECT_EQ(s.Rules()[1].ID.size(), 8u);
  std::string file = testing::read_file(path);
  EXPECT_EQ(file, Encode(s.Get()));

  base::Error mine = base::Error::plain("changed my mind");
  EXPECT_EQ(s.Update([&](Config& c) {
    c.Rules.clear();
    return mine;
  }),
            mine);
  base::Error invalid = s.Update([](Config& c) {
    c.Rules[0].Name = "";
    return base::Error();
  });
  EXPECT_TRUE(faults::Is(invalid, faults::RuleNameEmpty()));
  EXPECT_EQ(invalid.text(), "rule \"\": rule name is empty");
  EXPECT_EQ(s.Rules().size(), 2u);
  EXPECT_EQ(s.Rules()[0].Name, "A");
  EXPECT_EQ(testing::read_file(path), file);

  auto found = s.Rule("r-aaaaaa");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name, "A");
  EXPECT_FALSE(s.Rule("r-zzzzzz"));

  // Copies are private.
  auto copy = s.Rules();
  copy[0].Name = "changed";
  EXPECT_EQ(s.Rules()[0].Name, "A");
}

// Runs fn in a child process as an unprivileged user when we are root, so that directory
// permissions bind (root ignores them). Returns the child's exit code.
int as_unprivileged(const fs::path& own, const std::function<int()>& fn) {
  if (geteuid() != 0) return fn();
  passwd* nobody = getpwnam("nobody");
  if (!nobody) return 99;
  for (const auto& e : fs::recursive_directory_iterator(own)) {
    if (chown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return 98;
  }
  if (chown(own.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return 98;
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(97);
    _exit(fn());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 96;
}

TEST(Store, SaveFailureRollsBackAndLeavesNoTemporaryFile) {
  testing::TempDir tmp;
  fs::path dir = tmp.path() / "etc";
  fs::create_directories(dir);
  std::string path = (dir / "config.json").string();
  {
    auto s = Load(path);
    ASSERT_TRUE(s);
  }
  std::string before = testing::read_file(path);
  int rc = as_unprivileged(tmp.path(), [&]() -> int {
    auto s = Load(path);
    if (!s) return 10;
    if (chmod(dir.c_str(), 0555) != 0) return 11;
    Config old = (*s)->Get();
    base::Error e = (*s)->Update([](Config& c) {
      c.Rules.push_back(rule("r-bbbbbb", "B"));
      return base::Error();
    });
    chmod(dir.c_str(), 0755);
    if (!e) return 12;
    if (e.text().rfind("temporary config file: open " + dir.string() + "/.config-", 0) != 0) return 13;
    if (e.text().find(": permission denied") == std::string::npos) return 14;
    if (!((*s)->Get() == old)) return 15;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_TRUE(temp_files(dir).empty());
}

TEST(Store, PathWithoutDirectoryUsesWorkingDirectory) {
  testing::TempDir tmp;
  auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto s = Load("config.json");
  fs::current_path(cwd);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->Path(), "config.json");
  EXPECT_TRUE(fs::exists(tmp.path() / "config.json"));
  EXPECT_TRUE(temp_files(tmp.path()).empty());
}

}  // namespace
}  // namespace tarvix::config
