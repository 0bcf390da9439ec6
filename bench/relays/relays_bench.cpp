// Supervisor load: N relays, each on a stub ffmpeg that prints one progress block a second.
// Reports this process's resident memory and CPU share over the measuring window, and how long
// Shutdown takes with every relay on air. Figures only; nothing is asserted.
//
//   bench_relays 10 60    (N, seconds)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "supervisor/supervisor.hpp"

namespace {

// Resident size in KiB as the kernel reports it: strtol starts after the six characters of the
// label, skips the padding and stops at the unit. Returns -1 when no such line is found.
long RssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// User plus system time of this process and its threads. RUSAGE_SELF leaves out child processes,
// so the stubs' own cost does not enter the figure.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono;
  int n = argc > 1 ? std::atoi(argv[1]) : 10;
  int duration_s = argc > 2 ? std::atoi(argv[2]) : 60;

  auto dir = std::filesystem::temp_directory_path() / ("tarvix-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto stub = dir / "ffmpeg";
  {
    // The inner scope flushes and closes the script before a relay can run it.
    std::ofstream f(stub);
    // The shell runs a trap only once a foreground command has ended, but a trapped signal
    // interrupts wait. Sleeping in the background therefore lets TERM be answered at once instead
    // of adding up to a second to the shutdown time.
    f << "#!/bin/sh\n"
         "trap 'echo progress=end; exit 255' TERM\n"
         "i=0\n"
         "while :; do\n"
         "  i=$((i+1))\n"
         "  printf 'frame=%d\\nbitrate= 100.0kbits/s\\ntotal_size=%d\\nprogress=continue\\n' $i "
         "$((i*12500))\n"
         "  sleep 1 & wait $!\n"
         "done\n";
  }
  chmod(stub.c_str(), 0755);

  tarvix::supervisor::Manager::Options options;
  options.bins = tarvix::ffmpeg::Binaries{stub.string(), "/bin/false"};
  // Answers every probe at once with fixed codecs, so no camera is needed.
  options.seams.probe = [](std::stop_token, const tarvix::ffmpeg::Binaries&, const tarvix::config::Rule&) {
    return tarvix::ffmpeg::ProbeResult{{"h264", "aac"}, {}};
  };
  tarvix::supervisor::Manager m(options);
  std::vector<tarvix::config::Rule> rules;
  for (int i = 0; i < n; ++i) {
    tarvix::config::Rule r;
    r.id = "r-" + std::to_string(100000 + i);
    r.name = "bench " + std::to_string(i);
    r.source = "rtsp://127.0.0.1/" + std::to_string(i);
    r.target = "rtmp://127.0.0.1/live/" + std::to_string(i);
    r.enabled = true;
    r.transport = "tcp";
    r.audio = "auto";
    rules.push_back(r);
  }
  // Taken after the rules are built, so their memory is already in the baseline.
  long rss_before = RssKib();
  m.Apply(rules);

  // Wait until every relay is on air (or 120 s).
  auto deadline = steady_clock::now() + seconds(120);
  int on_air = 0;
  while (steady_clock::now() < deadline) {
    // Counted afresh on each poll, as a relay may have left the running state since the last one.
    // If the deadline passes, the measurement goes ahead and the printed on_air stays below n.
    on_air = 0;
    for (const auto& [id, st] : m.Statuses()) on_air += st.state == tarvix::supervisor::State::kRunning;
    if (on_air == n) break;
    std::this_thread::sleep_for(milliseconds(200));
  }

  double cpu0 = CpuSeconds();
  auto t0 = steady_clock::now();
  long rss_peak = 0;
  // The last sleep may overrun the window, hence the measured wall time as divisor below.
  while (steady_clock::now() - t0 < seconds(duration_s)) {
    std::this_thread::sleep_for(seconds(1));
    rss_peak = std::max(rss_peak, RssKib());
  }
  double wall = duration<double>(steady_clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;

  auto s0 = steady_clock::now();
  m.Shutdown();
  double shutdown_ms = duration<double, std::milli>(steady_clock::now() - s0).count();

  // The CPU share is of one core: 0.6 s used over 60 s prints 1.00%, and several busy threads can
  // exceed 100%.
  std::printf(
      "relays=%d on_air=%d window=%.0fs rss_before=%ldKiB rss_peak=%ldKiB cpu_share=%.2f%% shutdown=%.0fms\n",
      n, on_air, wall, rss_before, rss_peak, 100.0 * cpu / wall, shutdown_ms);
  std::filesystem::remove_all(dir);
  return 0;
}
