// Metrics for a monitoring system to scrape: the Prometheus text exposition format (version
// 0.0.4), written by our own small Writer, and the standard process_* facts of this process,
// read from /proc.
//
// Writer: a family is its "# HELP" and "# TYPE" lines followed by its samples; callers write all
// samples of a family right after it. Label values are escaped as the format asks (backslash,
// double quote, line feed) and invalid UTF-8 becomes U+FFFD; metric and label names come from
// our own code and are not checked. Values are written as integers when they are whole and
// small enough to be exact, else in the shortest form that reads back the same ("NaN", "+Inf",
// "-Inf" included). Plain value type; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tarvix::metrics {

inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

class Writer {
 public:
  // type: "counter", "gauge" or "untyped".
  Writer& Family(std::string_view name, std::string_view type, std::string_view help);
  Writer& Sample(std::string_view name, const Labels& labels, double value);
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

  static std::string EscapeLabelValue(std::string_view v);
  static std::string EscapeHelp(std::string_view v);
  static std::string FormatValue(double v);

 private:
  std::string out_;
};

struct ProcessStats {
  double cpu_seconds = 0;  // user and system time
  std::int64_t resident_bytes = 0;
  std::int64_t virtual_bytes = 0;
  double start_time_seconds = 0;  // since the Unix epoch
  std::int64_t open_fds = 0;
  std::int64_t max_fds = 0;  // the soft limit
  std::int64_t threads = 0;
};

// This process's figures; an error when /proc cannot be read or understood.
base::Result<ProcessStats> ReadProcess();
// The process_* families: cpu_seconds_total, open_fds, max_fds, virtual_memory_bytes,
// resident_memory_bytes, start_time_seconds, threads.
void WriteProcess(Writer& w, const ProcessStats& s);

}  // namespace tarvix::metrics
