#include "base/log.hpp"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace tarvix::base {

bool IsJournalStream(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (!env) return false;
  std::string_view s(env);
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t dev = 0, ino = 0;
  auto [dev_end, dev_ec] = std::from_chars(s.data(), s.data() + colon, dev);
  auto [ino_end, ino_ec] = std::from_chars(s.data() + colon + 1, s.data() + s.size(), ino);
  if (dev_ec != std::errc() || dev_end != s.data() + colon || ino_ec != std::errc() ||
      ino_end != s.data() + s.size() || colon == 0 || colon + 1 == s.size()) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == dev && static_cast<std::uint64_t>(st.st_ino) == ino;
}

std::string_view JournalPriority(Level level) {
  switch (level) {
    case Level::kError:
      return "<3>";
    case Level::kWarning:
      return "<4>";
    case Level::kInfo:
      break;
  }
  return "<6>";
}

Logger::Logger(int fd) : fd_(fd), journal_(IsJournalStream(fd)) {}

void Logger::Print(Level level, std::string_view msg) const {
  // Each line of a message starts with the same lead. The journal splits at line feeds and each
  // piece needs its priority, or it would be info; elsewhere each line gets the date and time.
  std::string lead;
  if (journal_) {
    lead = JournalPriority(level);
  } else {
    lead = FormatLogStamp(std::chrono::system_clock::now());
    lead += ' ';
  }
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string line;
  while (true) {
    auto nl = msg.find('\n');
    line += lead;
    line += msg.substr(0, nl);
    line += '\n';
    if (nl == std::string_view::npos) break;
    msg.remove_prefix(nl + 1);
  }
  // A log line that cannot be written has nowhere else to go.
  WriteAll(fd_, line);
}

}  // namespace tarvix::base
