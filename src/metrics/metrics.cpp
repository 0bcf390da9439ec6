// The exposition writer and the process facts.
#include "metrics/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarvix::metrics {

namespace {

// s with backslash and line feed escaped (and the double quote when `quote`), invalid UTF-8
// replaced by U+FFFD: label values escape all three, help texts the first two.
std::string Escape(std::string_view s, bool quote) {
  // The reserve is a lower bound, since escapes and replacements can make the result longer than
  // s.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = base::DecodeUtf8(s, i);
    // A negative code point marks bytes that are not valid UTF-8; the replacement goes out and the
    // loop still moves on by n, so text after a bad byte is kept.
    if (cp < 0) {
      out += "\xef\xbf\xbd";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '"' && quote) {
      out += "\\\"";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Reads to the end of the stream instead of asking for a size, because files in /proc report a
// size of 0. A file that cannot be opened gives an empty string, which ReadProcess notices by the
// missing ")" or "btime" line.
std::string Slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The whole of s must be a number: "12" gives 12, while "" and "12x" give false. On false, out may
// still have been written ("12x" leaves 12 in it), so use it after true alone.
bool ToInt(std::string_view s, std::int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string Writer::EscapeLabelValue(std::string_view v) {
  return Escape(v, true);
}

std::string Writer::EscapeHelp(std::string_view v) {
  return Escape(v, false);
}

std::string Writer::FormatValue(double v) {
  // fmt would print "nan" and "inf", which are not the spellings wanted here.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers below 2^53 are exact: write them without a fraction or an exponent.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    return fmt::format("{}", static_cast<std::int64_t>(v));
  }
  return fmt::format("{}", v);
}

Writer& Writer::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  // Only the help text is escaped: a raw line feed in it would end the HELP line early and leave
  // the rest as a line of its own.
  out_ += EscapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
  return *this;
}

Writer& Writer::Sample(std::string_view name, const Labels& labels, double value) {
  out_ += name;
  // Without labels the braces are left out: "name 3", against "name{a=\"x\",b=\"y\"} 3" with two.
  if (!labels.empty()) {
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += k;
      out_ += "=\"";
      out_ += EscapeLabelValue(v);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += FormatValue(value);
  out_ += '\n';
  return *this;
}

// Gathers the figures in order and returns at the first source that fails, so a caller gets no
// half-filled record; the descriptor limit is the exception, see below.
base::Result<ProcessStats> ReadProcess() {
  ProcessStats s;
  // The command name in parentheses may hold blanks and parentheses: fields follow the last ")".
  std::string stat = Slurp("/proc/self/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos)
    return base::Fail(base::Error::Plain("metrics: cannot read /proc/self/stat"));
  std::vector<std::string_view> f;  // f[0] is field 3 (state)
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  for (std::size_t at = 0; at < rest.size();) {
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\n')) ++at;
    std::size_t end = rest.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = rest.size();
    if (end > at) f.push_back(rest.substr(at, end - at));
    at = end;
  }
  // Takes field numbers counted from 1, as the proc manual does: field 14 is f[11]. The test n >=
  // 3 comes first because n - 3 is unsigned and would wrap round.
  auto field = [&](std::size_t n, std::int64_t& out) {
    return n >= 3 && n - 3 < f.size() && ToInt(f[n - 3], out);
  };
  std::int64_t utime, stime, threads, start_ticks, vsize, rss_pages;
  // Each call fills one variable, and the chain stops at the first failure, so past this test all
  // six are set.
  if (!field(14, utime) || !field(15, stime) || !field(20, threads) || !field(22, start_ticks) ||
      !field(23, vsize) || !field(24, rss_pages)) {
    return base::Fail(base::Error::Plain("metrics: unexpected /proc/self/stat"));
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // CPU times are in clock ticks: 250 user and 50 system ticks at 100 a second make 3 seconds.
  s.cpu_seconds = static_cast<double>(utime + stime) / ticks;
  s.threads = threads;
  s.virtual_bytes = vsize;
  // The kernel gives resident memory in pages, unlike the virtual size in bytes: 2560 pages of
  // 4096 bytes are 10485760.
  s.resident_bytes = rss_pages * sysconf(_SC_PAGESIZE);

  std::istringstream sys(Slurp("/proc/stat"));
  std::int64_t boot = -1;
  for (std::string line; std::getline(sys, line);) {
    if (line.starts_with("btime ") && ToInt(base::Trim(line.substr(6)), boot)) break;
  }
  if (boot < 0) return base::Fail(base::Error::Plain("metrics: no boot time in /proc/stat"));
  // The start is counted in ticks since boot, hence the boot time from /proc/stat: boot at 1000
  // and 250 ticks at 100 a second give 1002.5.
  s.start_time_seconds = static_cast<double>(boot) + static_cast<double>(start_ticks) / ticks;

  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return base::Fail(base::Error::Sys("metrics: open /proc/self/fd", errno));
  std::int64_t fds = 0;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and ".."; the other entries are named by descriptor number.
    if (e->d_name[0] != '.') ++fds;
  }
  ::closedir(d);
  s.open_fds = fds - 1;  // the directory stream's own descriptor is not the process's
  rlimit lim{};
  // A failure here is no error: max_fds then keeps its default of 0.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // On Linux "no limit" is the largest unsigned value, which the cast alone would turn into -1.
    s.max_fds = lim.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<std::int64_t>(lim.rlim_cur);
  }
  return s;
}

void WriteProcess(Writer& w, const ProcessStats& s) {
  w.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.")
      .Sample("process_cpu_seconds_total", {}, s.cpu_seconds);
  w.Family("process_open_fds", "gauge", "Number of open file descriptors.")
      .Sample("process_open_fds", {}, static_cast<double>(s.open_fds));
  // With no limit the value is INT64_MAX, which is past 2^53 as a double, so FormatValue writes it
  // as 9.223372036854776e+18.
  w.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.")
      .Sample("process_max_fds", {}, static_cast<double>(s.max_fds));
  w.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.")
      .Sample("process_virtual_memory_bytes", {}, static_cast<double>(s.virtual_bytes));
  w.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.")
      .Sample("process_resident_memory_bytes", {}, static_cast<double>(s.resident_bytes));
  w.Family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.")
      .Sample("process_start_time_seconds", {}, s.start_time_seconds);
  w.Family("process_threads", "gauge", "Number of OS threads in the process.")
      .Sample("process_threads", {}, static_cast<double>(s.threads));
}

}  // namespace tarvix::metrics
