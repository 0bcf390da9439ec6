/*
 * Exercises the settings store on real files in temporary directories: loading with defaults and
 * clean-up of the input, updates that either reach both memory and disk or change neither, and
 * reads during a write. Most tests compare the file's bytes with Encode of the document in memory,
 * which ties the two together. Failed saves are provoked by directory permissions, checked in a
 * child process without root rights, and by a full tmpfs. An Error that converts to false means
 * success, so ASSERT_FALSE around Update expects the change to work.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "config/store.hpp"
#include "faults/faults.hpp"
#include "support/support.hpp"

namespace tarvix::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Source and target are valid, so that only the id and name under test decide the outcome. An
// empty id leaves it to the store to make one.
Rule MakeRule(std::string id, std::string name) {
  Rule r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.source = "rtsp://cam/1";
  r.target = "rtmp://ingest/app/key";
  return r;
}

std::vector<std::string> TempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // rfind with position 0 tests for a prefix. Names that start this way are the store's
    // temporary files, so an empty list after a save means that nothing was left behind.
    if (e.path().filename().string().rfind(".config-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

TEST(Load, MissingFileCreatesDirectoryAndDefaults) {
  testing::TempDir tmp;
  std::string path = tmp / "a/b/config.json";
  auto store = Load(path);
  ASSERT_TRUE(store) << store.error().Text();
  Config c = (*store)->Get();
  // The generated secret is 64 lower-case hex digits, which is 32 bytes.
  EXPECT_EQ(c.auth.session_secret.size(), 64u);
  EXPECT_EQ(c.auth.session_secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c.version, 1);
  EXPECT_TRUE(c.rules.empty());
  EXPECT_EQ(testing::ReadFile(path), Encode(c));
  // An empty rule list must be written as [] rather than null or left out.
  EXPECT_NE(testing::ReadFile(path).find("\"rules\": []"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read the file, because it holds the session secret.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((tmp / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(TempFiles(tmp / "a/b").empty());
}

// One file covers many rules at once: keys match in any letter case (LANG), port 0 becomes the
// default 8787, an unknown key is dropped, names and sources are trimmed, a rule without an id
// gets one, and a secret that is present is kept even if short.
TEST(Load, NormalisesAMessyFile) {
  testing::TempDir tmp;
  std::string path = tmp / "config.json";
  testing::WriteFile(
      path,
      R"({"LANG":"ru","web":{"port":0},"future":{"x":1},"auth":{"session_secret":"abc"},)"
      R"("rules":[{"name":"  Gate ","source":" rtsp://cam/1","target":"rtmp://i/a/k","enabled":true}]})",
      0644);
  auto store = Load(path);
  ASSERT_TRUE(store) << store.error().Text();
  Config c = (*store)->Get();
  EXPECT_EQ(c.version, 1);
  EXPECT_EQ(c.lang, "ru");
  EXPECT_EQ(c.web.port, 8787);
  EXPECT_EQ(c.web.bind, "127.0.0.1");
  EXPECT_EQ(c.auth.session_secret, "abc");
  ASSERT_EQ(c.rules.size(), 1u);
  EXPECT_EQ(c.rules[0].name, "Gate");
  EXPECT_EQ(c.rules[0].source, "rtsp://cam/1");
  EXPECT_EQ(c.rules[0].id.size(), 8u);
  std::string written = testing::ReadFile(path);
  EXPECT_EQ(written, Encode(c));
  EXPECT_EQ(written.find("future"), std::string::npos);
  struct stat st {};
  stat(path.c_str(), &st);
  // The file was written with mode 0644, so the rewrite has to tighten it and not copy the old
  // mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Load, HandEditedFileInALegacyEncodingStillStarts) {
  // "Двор" saved as Windows-1251 and an unpaired surrogate escape: the agent starts, reads each
  // bad byte or escape as U+FFFD, and writes the file back as valid UTF-8.
  testing::TempDir tmp;
  std::string path = tmp / "config.json";
  testing::WriteFile(path,
                     "{\"rules\":[{\"id\":\"r-000001\",\"name\":\"\xc4\xe2\xee\xf0 \\ud800\","
                     "\"source\":\"rtsp://cam/1\",\"target\":\"rtmp://i/a/k\"}]}");
  auto store = Load(path);
  ASSERT_TRUE(store) << store.error().Text();
  Config c = (*store)->Get();
  ASSERT_EQ(c.rules.size(), 1u);
  // Each of the four bytes would begin a longer UTF-8 sequence but has no continuation byte after
  // it, so each becomes a U+FFFD of its own. The fifth comes from the escape behind the space.
  EXPECT_EQ(c.rules[0].name, "\ufffd\ufffd\ufffd\ufffd \ufffd");
  EXPECT_NE(testing::ReadFile(path).find("\"name\": \"\ufffd\ufffd\ufffd\ufffd \ufffd\""), std::string::npos);
}

TEST(Load, VersionKeptWhenSet) {
  testing::TempDir tmp;
  std::string path = tmp / "config.json";
  testing::WriteFile(path, R"({"version":7})");
  auto store = Load(path);
  ASSERT_TRUE(store);
  // Only a missing version is set to 1; a higher one isn't lowered.
  EXPECT_EQ((*store)->Get().version, 7);
}

TEST(Load, FailuresNameTheFileAndChangeNothing) {
  testing::TempDir tmp;
  struct Case {
    std::string content;
    const char* suffix;
  } cases[] = {
      {"", ": unexpected end of JSON input"},
      {R"({"web":{"port":70000}})", ": port is outside 1..65535: 70000"},
      {R"({"rules":[{"name":"Cam","source":"rtsp://","target":"rtmp://x/y"}]})",
       ": rule \"Cam\": source URL has no host: rtsp://"},
      {R"({"web":{"port":"80"}})",
       ": json: cannot unmarshal string into Go struct field Config.web.port of type int"},
      {R"({"web":{"port":1e400}})", ": json: cannot unmarshal number 1e400 into Go value of type float64"},
      {std::string(10001, '[') + std::string(10001, ']'), ": invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    std::string path = tmp / "config.json";
    testing::WriteFile(path, c.content);
    auto store = Load(path);
    ASSERT_FALSE(store) << c.content;
    // The full text is the path between "config " and the cause, for example "config
    // /tmp/x/config.json: unexpected end of JSON input".
    EXPECT_EQ(store.error().Text(), "config " + path + c.suffix);
    // Content that can't be loaded stays as it was, so the user can still correct it by hand.
    EXPECT_EQ(testing::ReadFile(path), c.content);
  }
}

TEST(Store, UpdateAppliesValidatesAndRollsBack) {
  testing::TempDir tmp;
  std::string path = tmp / "config.json";
  auto loaded = Load(path);
  ASSERT_TRUE(loaded);
  Store& s = **loaded;

  // Update normalises what the callback leaves behind: " A " is stored as "A", and the empty id is
  // replaced by a generated one of eight characters.
  ASSERT_FALSE(s.Update([](Config& c) {
    c.rules.push_back(MakeRule("r-aaaaaa", " A "));
    c.rules.push_back(MakeRule("", "B"));
    return base::Error();
  }));
  ASSERT_EQ(s.Rules().size(), 2u);
  EXPECT_EQ(s.Rules()[0].name, "A");
  EXPECT_EQ(s.Rules()[1].id.size(), 8u);
  std::string file = testing::ReadFile(path);
  EXPECT_EQ(file, Encode(s.Get()));

  base::Error mine = base::Error::Plain("changed my mind");
  // An error returned by the callback comes back unchanged, and the rules it had already cleared
  // are still there afterwards.
  EXPECT_EQ(s.Update([&](Config& c) {
    c.rules.clear();
    return mine;
  }),
            mine);
  // Here the callback succeeds but the result is invalid. Validation runs after it, and the error
  // keeps its kind for faults::Is while its text gains the name of the rule.
  base::Error invalid = s.Update([](Config& c) {
    c.rules[0].name = "";
    return base::Error();
  });
  EXPECT_TRUE(faults::Is(invalid, faults::RuleNameEmpty()));
  EXPECT_EQ(invalid.Text(), "rule \"\": rule name is empty");
  EXPECT_EQ(s.Rules().size(), 2u);
  EXPECT_EQ(s.Rules()[0].name, "A");
  // Neither failed update may have touched the file.
  EXPECT_EQ(testing::ReadFile(path), file);

  auto found = s.Rule("r-aaaaaa");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "A");
  EXPECT_FALSE(s.Rule("r-zzzzzz"));

  // Copies are private.
  auto copy = s.Rules();
  // Changing the returned list must not reach the store's own rules.
  copy[0].name = "changed";
  EXPECT_EQ(s.Rules()[0].name, "A");
}

TEST(Store, ReadsNeitherWaitForAWriteNorSeeItBeforeItIsSaved) {
  testing::TempDir tmp;
  std::string path = tmp / "config.json";
  auto loaded = Load(path);
  ASSERT_TRUE(loaded);
  Store& s = **loaded;
  const auto before = s.Snapshot();

  // A change that hangs before its save: readers go on with the published document at once.
  std::promise<void> inside, release;
  std::thread writer([&] {
    EXPECT_FALSE(s.Update([&](Config& c) {
      c.lang = "ru";
      // Tells the main thread that the callback is running; the writer then stays inside Update
      // until it is released.
      inside.set_value();
      release.get_future().wait();
      return base::Error();
    }));
  });
  // Without this wait the reads below could run before the write has begun and would prove
  // nothing.
  inside.get_future().wait();
  // The checks up to the join are EXPECT, not ASSERT: an early return would destroy a thread that
  // is still joinable, which ends the whole process.
  EXPECT_EQ(s.Get().lang, "en");
  EXPECT_EQ(s.Snapshot(), before);
  // Unlike Get, TryGet gives up after the time limit while a write is in progress and returns
  // nothing.
  EXPECT_FALSE(s.TryGet(50ms)) << "a write in progress must show to the health check";
  // Has to come before the join, or the writer would wait forever.
  release.set_value();
  writer.join();

  // Published after the save; a snapshot taken before keeps its own document.
  EXPECT_EQ(s.Snapshot()->lang, "ru");
  EXPECT_EQ(before->lang, "en");
  EXPECT_EQ(testing::ReadFile(path), Encode(*s.Snapshot()));
  ASSERT_TRUE(s.TryGet(50ms));
}

// Runs fn in a child process as an unprivileged user when we are root, so that directory
// permissions bind (root ignores them). Returns the child's exit code.
int AsUnprivileged(const fs::path& own, const std::function<int()>& fn) {
  // Without root the permissions already bind, so fn runs in this process. Its own codes should
  // stay clear of 96 to 99, which report failures of this helper.
  if (geteuid() != 0) return fn();
  passwd* nobody = getpwnam("nobody");
  if (!nobody) return 99;
  for (const auto& e : fs::recursive_directory_iterator(own)) {
    if (chown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return 98;
  }
  // The iterator yields what is inside the directory but not the directory itself, so that is
  // handed over separately.
  if (chown(own.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return 98;
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, since after setuid the process no longer has the right to change it.
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(97);
    // _exit skips exit handlers and the flushing of copied output buffers, which belong to the
    // parent.
    _exit(fn());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by a signal has no exit status and is reported as 96.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 96;
}

TEST(Store, SaveFailureRollsBackAndLeavesNoTemporaryFile) {
  testing::TempDir tmp;
  fs::path dir = tmp.Path() / "etc";
  fs::create_directories(dir);
  std::string path = (dir / "config.json").string();
  {
    // Creates a valid file while the directory is still writable; the child then loads it again.
    auto s = Load(path);
    ASSERT_TRUE(s);
  }
  std::string before = testing::ReadFile(path);
  // Failed checks in a child process wouldn't reach the parent's test result, so each one returns
  // a code of its own and the parent expects 0.
  int rc = AsUnprivileged(tmp.Path(), [&]() -> int {
    auto s = Load(path);
    if (!s) return 10;
    // Taken away only after Load has succeeded, so that the save inside Update is what fails.
    if (chmod(dir.c_str(), 0555) != 0) return 11;
    Config old = (*s)->Get();
    base::Error e = (*s)->Update([](Config& c) {
      c.rules.push_back(MakeRule("r-bbbbbb", "B"));
      return base::Error();
    });
    chmod(dir.c_str(), 0755);
    if (!e) return 12;
    // The rest of the temporary name varies, so only the text up to it is compared.
    if (e.Text().rfind("temporary config file: open " + dir.string() + "/.config-", 0) != 0) return 13;
    if (e.Text().find(": permission denied") == std::string::npos) return 14;
    // The rule added by the callback must be gone from memory too.
    if (!((*s)->Get() == old)) return 15;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(testing::ReadFile(path), before);
  EXPECT_TRUE(TempFiles(dir).empty());
}

// Collects what Load logs.
struct Lines {
  std::vector<std::string> lines;
  base::LogFunc Func() {
    // The function keeps a pointer to this object, so the object must outlive each use of it. The
    // text is copied, because a view may not last beyond the call.
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(Load, RemovesOnlyTheStoresOwnStaleTemporaryFiles) {
  testing::TempDir tmp;
  std::string path = tmp / "config.json";
  testing::WriteFile(path, R"({"lang":"ru","auth":{"session_secret":"s3cret"}})");
  // The number in the name is a plain decimal that fits 32 bits: 4294967295 is the largest and
  // gets removed, while 4294967296 is one too many and is kept.
  const std::string stale[] = {".config-123.tmp", ".config-0.tmp", ".config-4294967295.tmp", ".config-5.tmp"};
  for (const auto& name : stale) testing::WriteFile(tmp / name, testing::ReadFile(path));
  testing::WriteFile(tmp / ".config-5.tmp", "");  // killed before it wrote anything
  // Near misses that must survive: no number, one out of range, a leading zero, another ending or
  // prefix, a different letter case, a stray letter, a minus sign.
  const std::string kept[] = {".config-.tmp",       ".config-4294967296.tmp", ".config-0123.tmp",
                              ".config-12.tmp.bak", "config-12.tmp",          ".config-12.TMP",
                              ".config-1x.tmp",     ".config--1.tmp",         "x.config-12.tmp"};
  for (const auto& name : kept) testing::WriteFile(tmp / name, "mine");
  // A matching name alone isn't enough: directories and symbolic links stay, and they aren't
  // counted in the log line.
  fs::create_directory(tmp.Path() / ".config-77.tmp");
  fs::create_symlink(path, tmp.Path() / ".config-78.tmp");

  Lines log;
  auto store = Load(path, log.Func());
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ((*store)->Get().lang, "ru");
  EXPECT_EQ(log.lines, std::vector<std::string>{"config: removed 4 stale temporary files"});
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(tmp / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(testing::ReadFile(tmp / name), "mine") << name;
  EXPECT_TRUE(fs::is_directory(tmp / ".config-77.tmp"));
  EXPECT_TRUE(fs::is_symlink(tmp / ".config-78.tmp"));

  testing::WriteFile(tmp / ".config-9.tmp", "");
  log.lines.clear();
  ASSERT_TRUE(Load(path, log.Func()));
  EXPECT_EQ(log.lines, std::vector<std::string>{"config: removed 1 stale temporary file"});
  log.lines.clear();
  ASSERT_TRUE(Load(path, log.Func()));
  // The message reads the first line only when the check fails, which is when there is one.
  EXPECT_TRUE(log.lines.empty()) << log.lines[0];
}

TEST(Load, FullDiskRunsWithTheFileAsReadUntilThereIsSpace) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::TempDir tmp;
  testing::Tmpfs disk(tmp.Path() / "etc", 64 * 1024);
  ASSERT_EQ(disk.Error(), "");
  std::string dir = disk.Path().string();
  std::string path = dir + "/config.json";
  // The spaces around Gate give Load a reason to rewrite the file, which the full disk then
  // prevents.
  const std::string content =
      R"({"lang":"ru","web":{"port":9000},"auth":{"session_secret":"s3cret"},)"
      R"("rules":[{"id":"r-000001","name":" Gate ","source":"rtsp://cam/1","target":"rtmp://i/a/k"}]})";
  testing::WriteFile(path, content);
  // Filled only after the settings are written, or they wouldn't fit either.
  ASSERT_TRUE(disk.Fill());

  Lines log;
  auto store = Load(path, log.Func());
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(
      log.lines[0].starts_with("WARNING: config: cannot rewrite the settings file, running with it as read: "
                               "write " +
                               dir + "/.config-"))
      << log.lines[0];
  EXPECT_TRUE(log.lines[0].ends_with(": no space left on device")) << log.lines[0];
  Config c = (*store)->Get();
  EXPECT_EQ(c.lang, "ru");
  EXPECT_EQ(c.web.port, 9000);
  EXPECT_EQ(c.auth.session_secret, "s3cret");
  ASSERT_EQ(c.rules.size(), 1u);
  EXPECT_EQ(c.rules[0].name, "Gate");
  // Memory holds the trimmed name, but the file keeps its old bytes.
  EXPECT_EQ(testing::ReadFile(path), content);
  EXPECT_TRUE(TempFiles(dir).empty());

  // Changes fail with the store's error while the disk is full, and land once it is not.
  auto add = [](Config& cfg) {
    cfg.rules.push_back(MakeRule("r-000002", "Yard"));
    return base::Error();
  };
  base::Error e = (*store)->Update(add);
  EXPECT_TRUE(e.Text().ends_with(": no space left on device")) << e.Text();
  EXPECT_EQ((*store)->Get(), c);
  EXPECT_EQ(testing::ReadFile(path), content);
  EXPECT_TRUE(TempFiles(dir).empty());
  // Removing this file frees the space, and the same change then goes through on the same store.
  fs::remove(disk.Path() / "filler");
  ASSERT_FALSE((*store)->Update(add));
  EXPECT_EQ(testing::ReadFile(path), Encode((*store)->Get()));

  // Without a file there is no secret to run on.
  fs::remove(path);
  // Removing the settings file made room, so the disk has to be filled again.
  ASSERT_TRUE(disk.Fill());
  auto missing = Load(path, log.Func());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().ends_with(": no space left on device")) << missing.error().Text();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(TempFiles(dir).empty());
}

TEST(Load, ReadOnlyDirectoryRunsWithTheFileAsRead) {
  testing::TempDir tmp;
  fs::path dir = tmp.Path() / "etc";
  fs::create_directories(dir);
  std::string path = (dir / "config.json").string();
  const std::string content = R"({"lang":"ru","auth":{"session_secret":"s3cret"}})";
  testing::WriteFile(path, content);
  testing::WriteFile(dir / ".config-42.tmp", content);  // left by a killed save
  // Set after both files are in place. The directory can still be read, but nothing in it can be
  // created or removed.
  fs::permissions(dir, fs::perms(0555));
  std::string missing = (dir / "other.json").string();
  int rc = AsUnprivileged(tmp.Path(), [&]() -> int {
    Lines log;
    auto s = Load(path, log.Func());
    if (!s) return 10;
    // Two separate warnings in a fixed order: first the stale file that can't be removed, then the
    // settings file that can't be rewritten. Neither keeps the store from loading.
    if (log.lines.size() != 2) return 11;
    if (log.lines[0] != "WARNING: config: cannot remove 1 stale temporary file: remove " + dir.string() +
                            "/.config-42.tmp: permission denied") {
      return 12;
    }
    if (!log.lines[1].starts_with(
            "WARNING: config: cannot rewrite the settings file, running with it as read: "
            "temporary config file: open " +
            dir.string() + "/.config-") ||
        !log.lines[1].ends_with(": permission denied")) {
      return 13;
    }
    if ((*s)->Get().lang != "ru" || (*s)->Get().auth.session_secret != "s3cret") return 14;
    base::Error e = (*s)->Update([](Config& c) {
      c.lang = "en";
      return base::Error();
    });
    // The update has to fail as well, with the language going back to the value read from the
    // file.
    if (!e.Text().starts_with("temporary config file: ") || (*s)->Get().lang != "ru") return 15;
    // A file that is missing cannot be created here: still an error.
    auto other = Load(missing, log.Func());
    if (other || !other.error().Text().ends_with(": permission denied")) return 16;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(testing::ReadFile(path), content);
  EXPECT_FALSE(fs::exists(missing));
}

TEST(Store, PathWithoutDirectoryUsesWorkingDirectory) {
  testing::TempDir tmp;
  auto cwd = fs::current_path();
  fs::current_path(tmp.Path());
  auto s = Load("config.json");
  // The working directory belongs to the whole process, so it is put back before the first check
  // that could leave the test.
  fs::current_path(cwd);
  ASSERT_TRUE(s) << s.error().Text();
  // The path is kept as it was given and not made absolute.
  EXPECT_EQ((*s)->Path(), "config.json");
  EXPECT_TRUE(fs::exists(tmp.Path() / "config.json"));
  EXPECT_TRUE(TempFiles(tmp.Path()).empty());
}

}  // namespace
}  // namespace tarvix::config
