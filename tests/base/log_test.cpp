/*
 * Checks how a Logger lays out its lines, which depends on whether JOURNAL_STREAM names the very
 * file it writes to. Each Logger test opens a file, sets the variable to that file's identity or
 * to something else, and then makes the Logger. WriteSample sends the same messages in both, so
 * the texts differ only by layout. The last test covers LogFunc alone, with sinks that do or do
 * not take a level.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <vector>

#include "support/support.hpp"

namespace tarvix::base {
namespace {

// A file that a Logger writes to, and the JOURNAL_STREAM value that names it.
class LogFile {
 public:
  // Opening empties an existing file. The id is "device:inode", the form systemd gives
  // JOURNAL_STREAM, so it identifies the file and not the path or descriptor.
  explicit LogFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    struct stat st {};
    ::fstat(fd_, &st);
    id_ = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  // The Logger is given this bare descriptor, so the LogFile must outlive any logging through it.
  ~LogFile() { ::close(fd_); }
  int Fd() const { return fd_; }
  const std::string& Id() const { return id_; }
  std::string Text() const { return testing::ReadFile(path_); }

 private:
  std::string path_;
  int fd_ = -1;
  std::string id_;
};

// JOURNAL_STREAM for the life of the object (nullptr unsets it).
class JournalStream {
 public:
  explicit JournalStream(const char* value) {
    if (value) {
      ::setenv("JOURNAL_STREAM", value, 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }
  // Unsets the variable and does not restore an earlier value, so later tests in the process run
  // without it.
  ~JournalStream() { ::unsetenv("JOURNAL_STREAM"); }
};

// Covers a message without a level, a formatted one, one that already ends in a newline, which
// must not gain a second, and one of two lines, which must come out as two full entries.
void WriteSample(const Logger& log) {
  log.Print("config: /etc/tarvix/config.json");
  log.Printf(Level::kWarning, "WARNING: {}", "bundled ffmpeg not found next to the agent: ffmpeg");
  log.Print(Level::kError, "rule r-1a2b3c: exit status 1\n");
  log.Func()(Level::kError, "first line\nsecond line");
}

TEST(Log, InTheJournalLinesCarryTheirPriorityAndNoDate) {
  testing::TempDir dir;
  LogFile file(dir / "log");
  JournalStream js(file.Id().c_str());
  Logger log(file.Fd());
  EXPECT_TRUE(log.Journal());
  WriteSample(log);
  EXPECT_EQ(file.Text(),
            "<6>config: /etc/tarvix/config.json\n"
            "<4>WARNING: bundled ffmpeg not found next to the agent: ffmpeg\n"
            "<3>rule r-1a2b3c: exit status 1\n"
            "<3>first line\n<3>second line\n");
}

TEST(Log, ElsewhereTheLineIsDateTimeAndMessageWhateverTheLevel) {
  testing::TempDir dir;
  LogFile file(dir / "log");
  LogFile other(dir / "other");
  const std::string other_id = other.Id();
  // The right device with no inode: "2049:77" would become "2049:".
  const std::string dev_only = file.Id().substr(0, file.Id().find(':')) + ":";
  for (const char* stream :
       {static_cast<const char*>(nullptr), "", other_id.c_str(), dev_only.c_str(), "x:y"}) {
    SCOPED_TRACE(stream ? stream : "(unset)");
    JournalStream js(stream);
    // Opens the same path again, which truncates it, so each round matches only its own output.
    LogFile out(dir / "log");
    Logger log(out.Fd());
    EXPECT_FALSE(log.Journal());
    WriteSample(log);
    static const std::string kStamp = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";
    static const std::regex kLines(kStamp + "config: /etc/tarvix/config.json\n" + kStamp +
                                   "WARNING: bundled ffmpeg not found next to the agent: ffmpeg\n" + kStamp +
                                   "rule r-1a2b3c: exit status 1\n" + kStamp + "first line\n" + kStamp +
                                   "second line\n");
    std::string text = out.Text();
    // The whole text has to match, so a missing, extra or unstamped line fails.
    EXPECT_TRUE(std::regex_match(text, kLines)) << text;
  }
}

TEST(Log, LogFuncKeepsTheLevelOrDropsItForATextOnlySink) {
  std::vector<std::pair<Level, std::string>> seen;
  LogFunc leveled = [&](Level l, std::string_view s) { seen.emplace_back(l, s); };
  leveled(Level::kWarning, "w");
  // A call without a level reaches a leveled sink as kInfo.
  leveled("plain");
  std::vector<std::string> texts;
  LogFunc text_only = [&](std::string_view s) { texts.emplace_back(s); };
  text_only(Level::kError, "e");
  // Both copies append to the same vector, because the lambda captured it by reference.
  LogFunc copy = text_only;
  copy("i");
  EXPECT_EQ(seen,
            (std::vector<std::pair<Level, std::string>>{{Level::kWarning, "w"}, {Level::kInfo, "plain"}}));
  EXPECT_EQ(texts, (std::vector<std::string>{"e", "i"}));
  EXPECT_FALSE(LogFunc());
}

}  // namespace
}  // namespace tarvix::base
