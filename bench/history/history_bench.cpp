// Memory of the per-rule history with many rules, and what feeding and reading it costs.
// Heap figures come from glibc's allocator statistics (bytes in use), before and after.
// Figures only; nothing is asserted.
//
//   bench_history [rules]    (1000 by default)
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "supervisor/history.hpp"
#include "supervisor/supervisor.hpp"

namespace {

using tarvix::supervisor::History;
using tarvix::supervisor::State;
using tarvix::supervisor::Window;
using Clock = std::chrono::system_clock;

std::size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// n histories, each after `events` failures and recoveries with a detail of `detail` bytes;
// distinct: every failure has its own text (else a relay fails the same way every time).
double PerRule(int n, int events, std::size_t detail, bool distinct) {
  const auto t0 = Clock::now();
  std::size_t before = HeapInUse();
  std::vector<std::unique_ptr<History>> all;
  all.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto h = std::make_unique<History>(t0, State::kStopped);
    auto t = t0;
    for (int e = 0; e < events; e += 2) {
      t += std::chrono::seconds(3);
      std::string text = distinct ? std::to_string(e) + std::string(detail, 'x') : std::string(detail, 'x');
      text.resize(detail);
      h->NoteFailure(t, "stream.exited", text);
      h->NoteState(t + std::chrono::seconds(1), State::kRunning);
      h->NoteBitrate(t + std::chrono::seconds(2), 2500);
    }
    all.push_back(std::move(h));
  }
  std::size_t after = HeapInUse();
  return static_cast<double>(after - before) / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::printf(
      "sizeof(History)                         %zu bytes (two rings of %zu + %zu samples, 8 bytes each)\n",
      sizeof(History), History::kFineSlots, History::kCoarseSlots);
  std::printf("%d rules, heap per rule:\n", n);
  std::printf("  no state change yet                   %8.0f bytes\n", PerRule(n, 0, 0, false));
  std::printf("  10 changes                            %8.0f bytes\n", PerRule(n, 10, 60, false));
  std::printf("  100 changes, one error text           %8.0f bytes\n", PerRule(n, 100, 60, false));
  std::printf("  100 changes, 50 distinct 60-byte errs %8.0f bytes\n", PerRule(n, 100, 60, true));
  std::printf("  100 changes, 50 distinct errors at the %zu-byte cut %8.0f bytes\n", History::kMaxDetail,
              PerRule(n, 100, 400, true));

  // Through the supervisor: n known rules (disabled, so no relay runs), each with its task.
  {
    tarvix::supervisor::Manager::Options options;
    options.bins = tarvix::ffmpeg::Binaries{"/bin/false", "/bin/false"};
    tarvix::supervisor::Manager m(options);
    std::vector<tarvix::config::Rule> rules;
    for (int i = 0; i < n; ++i) {
      tarvix::config::Rule r;
      r.id = "r-" + std::to_string(100000 + i);
      r.name = "bench " + std::to_string(i);
      r.source = "rtsp://127.0.0.1/" + std::to_string(i);
      r.target = "rtmp://127.0.0.1/live/" + std::to_string(i);
      r.transport = "tcp";
      r.audio = "auto";
      rules.push_back(r);
    }
    std::size_t lists = HeapInUse();
    m.Apply(rules);
    std::size_t after = HeapInUse();
    std::printf(
        "supervisor with %d known rules: %.1f MB of heap for the tasks (%.0f bytes each, history included)\n",
        n, static_cast<double>(after - lists) / 1e6, static_cast<double>(after - lists) / n);
    m.Shutdown();
  }

  // Cost of folding and reading.
  History h(Clock::now(), State::kRunning);
  auto t = Clock::now();
  const int folds = 2'000'000;
  auto s0 = std::chrono::steady_clock::now();
  for (int i = 0; i < folds; ++i) {
    t += std::chrono::milliseconds(500);  // two blocks a second: every 20th call closes an interval
    h.NoteBitrate(t, 1000 + i % 500);
  }
  auto s1 = std::chrono::steady_clock::now();
  std::printf("NoteBitrate: %.0f ns a call\n",
              std::chrono::duration<double, std::nano>(s1 - s0).count() / folds);
  for (Window w : {Window::kHour, Window::kDay}) {
    const int reads = 2000;
    auto r0 = std::chrono::steady_clock::now();
    std::size_t points = 0;
    for (int i = 0; i < reads; ++i) points += h.View(t, w).points.size();
    auto r1 = std::chrono::steady_clock::now();
    std::printf("View %s: %.1f us a call (%zu points)\n",
                std::string(tarvix::supervisor::WindowName(w)).c_str(),
                std::chrono::duration<double, std::micro>(r1 - r0).count() / reads, points / reads);
  }
  return 0;
}
