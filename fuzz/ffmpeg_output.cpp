// ffmpeg's two output streams, read from a descriptor by the relay's own readers into a relay
// status record, against a plain model: the progress stream sets state, bytes and bitrate; the warnings
// stream fills the log. The first byte holds flags (stretch the first line to the 64 KiB line limit).
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "fuzz/check.hpp"
#include "supervisor/relay_status.hpp"
#include "supervisor/run.hpp"

using namespace tarvix;
using fuzz::Check;

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::ptrdiff_t kLogLines = 200;  // a rule's log keeps the newest 200 lines

// The lines a reader hands over: split at LF, one CR before it dropped; longer lines skipped.
std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto nl = s.find('\n', pos);
    std::string_view l = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? s.size() : nl + 1;
    if (l.size() > kMaxLine) continue;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.emplace_back(l);
  }
  return out;
}

// A descriptor that reads back exactly these bytes and then ends.
int FdOf(std::string_view s) {
  int fd = memfd_create("fuzz", MFD_CLOEXEC);
  Check(fd >= 0, "memfd_create");
  Check(!base::WriteAll(fd, s), "write to memfd");
  Check(lseek(fd, 0, SEEK_SET) == 0, "rewind memfd");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string out(fuzz::Text(data + 1, size - 1));
  if (data[0] & 1) {
    std::size_t want = kMaxLine - 1 + ((data[0] >> 1) & 3);  // 65535 to 65538 bytes
    auto nl = out.find('\n');
    std::size_t len = nl == std::string::npos ? out.size() : nl;
    if (len < want) out.insert(len, want - len, 'x');
  }

  static const base::LogFunc kNoLog;
  supervisor::detail::RelayStatus status("r-fuzz00", kNoLog, "rtmp://h/app/key");

  int fd = FdOf(out);
  supervisor::detail::ReadProgress(
      fd, [&](std::string_view key, std::string_view value) { status.NoteProgress(key, value); });
  close(fd);
  fd = FdOf(out);
  supervisor::detail::ReadLog(fd, [&](std::string_view line) { status.AppendLog(line); });
  close(fd);

  bool running = false;
  std::int64_t bytes = 0;
  std::string bitrate;
  std::vector<std::string> log;
  for (const std::string& l : Lines(out)) {
    std::string t = base::Trim(l);
    if (auto eq = t.find('='); eq != std::string::npos) {
      std::string_view key(t.data(), eq), value(t.data() + eq + 1, t.size() - eq - 1);
      if (key == "progress") running = true;
      if (key == "total_size") {
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && p == value.data() + value.size()) bytes = n;
      }
      if (key == "bitrate" && value != "N/A") bitrate = value;
    }
    std::string_view entry = l;
    while (!entry.empty() && (entry.back() == '\r' || entry.back() == '\n')) entry.remove_suffix(1);
    if (!base::Trim(entry).empty()) log.emplace_back(entry);
  }

  supervisor::Status st = status.Status();
  Check((st.state == supervisor::State::kRunning) == running,
        "a progress line, and only that, makes the relay running");
  Check(st.bytes == bytes, "bytes are the last total_size that parses");
  Check(st.bitrate == bitrate, "the bitrate is the last one given");
  std::vector<std::string> got = status.LogSnapshot();
  if (std::ssize(log) > kLogLines) log.erase(log.begin(), log.end() - kLogLines);
  Check(got.size() == log.size(), "every line with text is logged, the newest kept");
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The log keeps a line as it is shown: with the target's key and any password masked.
    const std::string shown = status.Mask(log[i]);
    Check(got[i].size() == 9 + shown.size() && got[i].substr(9) == shown,
          "a log entry is its time and the line");
  }
  return 0;
}
