// The exposition writer against Prometheus' own checker, and the process figures against what
// the test does to its own process.
#include "metrics/metrics.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace tarvix::metrics {
namespace {

using testing::PromtoolCheckMetrics;

// Quotes, backslashes and newlines are escaped in a label value, while tab, carriage return and
// UTF-8 text pass unchanged. The byte 0xff is not valid UTF-8 and comes out as U+FFFD, the bytes
// EF BF BD. Help text differs in one point: its quotes stay bare.
TEST(Writer, EscapesLabelValuesAndHelp) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(C:\cams\1)", R"(C:\\cams\\1)"},
      {"two\nlines", R"(two\nlines)"},
      {"tab\tand\rcr", "tab\tand\rcr"},
      {"Ворота №1", "Ворота №1"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Writer::EscapeLabelValue(in), want) << in;
  EXPECT_EQ(Writer::EscapeHelp(R"(a "quoted" \ line)"
                               "\nnext"),
            R"(a "quoted" \\ line\nnext)");
}

// Comparing the written text rather than the number lets NaN be checked, since NaN equals nothing,
// itself included.
TEST(Writer, Values) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> cases[] = {
      {0, "0"},           {1, "1"},        {-3, "-3"},
      {512300, "512300"}, {0.5, "0.5"},    {1234.567, "1234.567"},
      {1e21, "1e+21"},    {1e-7, "1e-07"}, {std::nan(""), "NaN"},
      {kInf, "+Inf"},     {-kInf, "-Inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Writer::FormatValue(v), want) << v;
}

TEST(Writer, OutputPassesPromtool) {
  Writer w;
  // The help text and the labels below carry a backslash, a quote and a newline, so both escaping
  // rules meet in one page.
  w.Family("tarvix_relay_up", "gauge", "1 while on air \\ \"quoted\"\nsecond line.");
  w.Sample("tarvix_relay_up", {{"id", "r-000001"}, {"name", "Gate \"North\" \\ C:\\x\nline two"}}, 1);
  w.Sample("tarvix_relay_up", {{"id", "r-000002"}, {"name", "Ворота"}}, 0);
  w.Family("tarvix_relay_restarts_total", "counter", "Failures.");
  w.Sample("tarvix_relay_restarts_total", {{"id", "r-000001"}, {"name", "bad \xff"}}, 3);
  // An empty label value is still written, as version="", and not dropped.
  w.Family("tarvix_build_info", "gauge", "Version.").Sample("tarvix_build_info", {{"version", ""}}, 1);
  const std::string text = w.Take();
  // The exact comparison pins the layout and the order of families and samples; promtool then
  // judges the same text independently.
  EXPECT_EQ(text,
            "# HELP tarvix_relay_up 1 while on air \\\\ \"quoted\"\\nsecond line.\n"
            "# TYPE tarvix_relay_up gauge\n"
            "tarvix_relay_up{id=\"r-000001\",name=\"Gate \\\"North\\\" \\\\ C:\\\\x\\nline two\"} 1\n"
            "tarvix_relay_up{id=\"r-000002\",name=\"Ворота\"} 0\n"
            "# HELP tarvix_relay_restarts_total Failures.\n"
            "# TYPE tarvix_relay_restarts_total counter\n"
            "tarvix_relay_restarts_total{id=\"r-000001\",name=\"bad \xef\xbf\xbd\"} 3\n"
            "# HELP tarvix_build_info Version.\n"
            "# TYPE tarvix_build_info gauge\n"
            "tarvix_build_info{version=\"\"} 1\n");
  auto checked = PromtoolCheckMetrics(text);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;

  // The checker is not a rubber stamp: an unescaped quote is refused.
  auto broken = PromtoolCheckMetrics("# TYPE x gauge\nx{name=\"a\"b\"} 1\n");
  EXPECT_NE(broken.exit_code, 0) << broken.out << broken.err;
}

TEST(Process, FiguresFollowTheProcess) {
  // The thread sanitizer's runtime starts a thread of its own with the first one the program
  // makes; let that happen before counting.
  std::thread([] {}).join();
  auto before = ReadProcess();
  ASSERT_TRUE(before) << before.error().Text();
  // 1 << 20 is 1 MiB, a floor that catches a figure left at zero or given in kilobytes or pages.
  EXPECT_GT(before->resident_bytes, 1 << 20);
  EXPECT_GE(before->virtual_bytes, before->resident_bytes);
  EXPECT_GE(before->cpu_seconds, 0);
  EXPECT_GT(before->max_fds, 0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The second of slack keeps a coarsely rounded start time from failing the test.
  EXPECT_LE(before->start_time_seconds, now + 1);
  EXPECT_GT(before->start_time_seconds, now - 600) << "this test process started minutes ago at most";

  std::vector<int> fds;
  // These five descriptors stay open until the second reading is taken, which must show exactly
  // five more.
  for (int i = 0; i < 5; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The threads hold this flag by reference, so they must be joined before it goes out of scope.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  // A quarter of a second of CPU time to count, however busy the machine is.
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  // volatile keeps the compiler from removing the additions as unused work.
  volatile double x = 0;
  for (double until = cpu() + 0.25; cpu() < until;) x = x + 1;
  // Read while the three threads still run and the five files are open; after the cleanup below
  // the differences would be gone.
  auto during = ReadProcess();
  stop = true;
  for (auto& t : threads) t.join();
  for (int fd : fds) ::close(fd);
  // Checked only after the joins: a failed ASSERT returns from the test, and destroying a joinable
  // std::thread ends the program.
  ASSERT_TRUE(during);
  EXPECT_EQ(during->open_fds, before->open_fds + 5);
  EXPECT_EQ(during->threads, before->threads + 3);
  // The loop burned 0.25 s, and asking for 0.2 s leaves 0.05 s for a coarser CPU clock behind the
  // figure.
  EXPECT_GE(during->cpu_seconds, before->cpu_seconds + 0.2);
  // A process starts once, so the two readings must be identical, not merely close.
  EXPECT_EQ(during->start_time_seconds, before->start_time_seconds);
}

TEST(Process, ProcessFamiliesPassPromtool) {
  auto stats = ReadProcess();
  ASSERT_TRUE(stats);
  Writer w;
  WriteProcess(w, *stats);
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
        "process_resident_memory_bytes", "process_start_time_seconds", "process_threads"}) {
    // The leading newline and trailing space match only a sample line without labels. In "# TYPE
    // process_threads gauge" the name follows a space, so a family that has only its header does
    // not pass.
    EXPECT_NE(w.Text().find(std::string("\n") + name + " "), std::string::npos) << name;
  }
  auto checked = PromtoolCheckMetrics(w.Text());
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
}

}  // namespace
}  // namespace tarvix::metrics
