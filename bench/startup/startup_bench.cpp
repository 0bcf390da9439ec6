// How long a viewer waits for the picture. With the GStreamer camera (H.264, 1 s GOP), Debian's
// ffmpeg and nginx-rtmp, it times these ways onto the air, each up to the first coded video frame
// at the ingest (the kernel's receive time at a player that joined before the publisher):
//   ondemand  the control channel says "start" to an on-demand rule whose source was probed
//   midgop    the same while another client watches the camera, so that the relay joins its
//             stream mid-GOP instead of starting it
//   enable    an always-on rule is enabled (its probe included)
//   recovery  the ingest comes back after a 10 s outage, with the agent's own back-off; besides
//             the wait from its return, "attempt" is the time from the start of the attempt that
//             went on air (the end of its back-off wait, or the return when that was later)
//   recovery-steady  the same with a back-off of 1 s after every failure, so that the wait
//             between the return and the next attempt no longer depends on how many attempts
//             the outage saw
// Each mode runs several variants of the argument list, round by round so that a change in the
// machine's load falls on all of them alike: a wrapper placed as ffmpeg rewrites the agent's own
// list (the list each variant ran is printed), and the "before" variants probe before every
// attempt after a failure. Figures only, nothing is asserted; the load average is printed beside
// them. Needs nginx with its RTMP module, ffmpeg and the GStreamer camera (scripts/install-deps).
//
//   bench_startup [runs=10] [modes=ondemand,midgop,enable,recovery,recovery-steady]
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/backoff.hpp"
#include "base/cancel.hpp"
#include "supervisor/supervisor.hpp"
#include "support/camera.hpp"
#include "support/rtmp_ingest.hpp"
#include "support/rtmp_reader.hpp"
#include "support/spawned.hpp"

namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;
using namespace tarvix;

struct Variant {
  std::string name;
  bool nobuffer;             // "-fflags nobuffer" before "-i"
  bool fpsprobesize;         // keep "-fpsprobesize 0"
  bool tcp_nodelay;          // keep "-tcp_nodelay 1"
  bool reuse;                // reuse a recent probe after a failure that was not the source's
  bool max_ts_probe = true;  // keep "-max_ts_probe 1" (copy only)
  // The agent's own list and Debian's ffmpeg without a wrapper, held before its main() while the
  // rule waits (the agent's hold library): a wrapper script would be what is held.
  bool held = false;
};

std::string Loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double Ms(SysClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The agent's own list, rewritten for a variant, then Debian's ffmpeg; the list is noted once.
std::string WriteWrapper(const std::filesystem::path& dir, const Variant& v, int n) {
  std::string path = (dir / ("ffmpeg-" + std::to_string(n))).string();
  std::string args = (dir / ("args-" + std::to_string(n))).string();
  std::string s =
      "#!/bin/sh\nskip=\nfor a do\n  shift\n  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
      "  case \"$a\" in\n";
  if (!v.fpsprobesize) s += "    -fpsprobesize) skip=1; continue ;;\n";
  if (!v.tcp_nodelay) s += "    -tcp_nodelay) skip=1; continue ;;\n";
  if (!v.max_ts_probe) s += "    -max_ts_probe) skip=1; continue ;;\n";
  if (v.nobuffer) s += "    -i) set -- \"$@\" -fflags nobuffer ;;\n";
  s += "  esac\n  set -- \"$@\" \"$a\"\ndone\n[ -f '" + args + "' ] || echo \"$*\" > '" + args +
       "'\nexec /usr/bin/ffmpeg \"$@\"\n";
  std::ofstream(path) << s;
  ::chmod(path.c_str(), 0755);
  return path;
}

// One supervisor per variant, with its own rule and stream key.
struct Relay {
  Relay(const Variant& v, std::string wrapper, config::Rule r, bool steady_backoff)
      : variant(v), rule(std::move(r)), m(Options(std::move(wrapper), steady_backoff)) {}
  supervisor::Manager::Options Options(std::string wrapper, bool steady_backoff) {
    supervisor::Manager::Options o;
    o.bins = ffmpeg::Binaries{variant.held ? "/usr/bin/ffmpeg" : std::move(wrapper), "/usr/bin/ffprobe"};
    if (variant.held) o.hold_library = TARVIX_HOLD_LIBRARY;
    o.seams.probe = [this](std::stop_token token, const ffmpeg::Binaries& b, const config::Rule& rule) {
      ++probes;
      return ffmpeg::Probe(token, b, rule, 15s);
    };
    o.backoff = [this, steady_backoff](int attempt) {
      auto d = steady_backoff ? std::chrono::nanoseconds(1s) : base::DefaultBackoff(attempt);
      std::lock_guard lock(mu);
      wait_ends.push_back(SysClock::now() + std::chrono::duration_cast<SysClock::duration>(d));
      return d;
    };
    o.seams.watch = [this](std::stop_token token, const std::string&, std::function<void(bool)> on_want,
                           std::function<void(const base::Error&)>) {
      {
        std::lock_guard lock(mu);
        want = std::move(on_want);
      }
      base::WaitFor(token, std::chrono::hours(24));
    };
    o.probe_reuse = variant.reuse ? supervisor::kProbeReuseWindow : 0s;
    return o;
  }
  supervisor::Status Status() { return m.Statuses()[rule.id]; }
  bool Reaches(const supervisor::State& s, std::chrono::milliseconds t) {
    auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      if (Status().state == s) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  bool Say(bool w) {
    std::function<void(bool)> f;
    {
      std::lock_guard lock(mu);
      f = want;
    }
    if (!f) return false;
    f(w);
    return true;
  }
  // The last of `v` before `t`.
  SysClock::time_point LastBefore(const std::vector<SysClock::time_point>& v, SysClock::time_point t) {
    std::lock_guard lock(mu);
    SysClock::time_point best{};
    for (auto x : v) {
      if (x <= t) best = std::max(best, x);
    }
    return best;
  }

  Variant variant;
  config::Rule rule;
  std::atomic<int> probes{0};
  std::mutex mu;
  std::function<void(bool)> want;
  std::vector<SysClock::time_point> wait_ends;
  supervisor::Manager m;  // last: stopped first
};

struct Sample {
  bool ok = false;
  double picture = 0;  // ms from the trigger to the first coded video frame at the ingest
  double running = 0;  // ms from the trigger to the status "running"
  bool key = false;    // the first frame was a key frame
  double attempt = 0;  // recovery: ms from the start of the attempt that succeeded to the frame
  int probes = 0;      // recovery: probes after the ingest's return
  bool late = false;   // recovery: the player joined after the relay was back on air
};

// Watches the status and the reader after the trigger at t0.
Sample Await(Relay& r, testing::RtmpReader& reader, SysClock::time_point t0) {
  Sample s;
  std::optional<SysClock::time_point> running;
  std::optional<testing::RtmpMessage> pic;
  auto end = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < end && !(pic && running)) {
    if (!running && r.Status().state == supervisor::State::kRunning) running = SysClock::now();
    if (!pic) pic = reader.FirstPicture(0ms);
    std::this_thread::sleep_for(1ms);
  }
  if (!pic || !running) return s;
  s.ok = true;
  s.picture = Ms(pic->arrived - t0);
  s.running = Ms(*running - t0);
  s.key = pic->Key();
  return s;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void Report(const std::string& mode, const std::vector<std::unique_ptr<Relay>>& relays,
            const std::vector<std::vector<Sample>>& samples, const std::string& load_before) {
  std::printf("\n%s (load average before %s, after %s)\n", mode.c_str(), load_before.c_str(),
              Loadavg().c_str());
  std::printf("  %-30s %4s %9s %9s %9s %12s %5s", "variant", "n", "median", "min", "max", "running-at",
              "key");
  const bool recovery = mode.starts_with("recovery");
  if (recovery) std::printf(" %14s %7s %4s", "attempt-median", "probes", "late");
  std::printf("\n");
  for (std::size_t i = 0; i < relays.size(); ++i) {
    std::vector<double> pic, run, att;
    int keys = 0, probes = 0, late = 0;
    for (const auto& s : samples[i]) {
      probes += s.probes;
      late += s.late ? 1 : 0;
      if (!s.ok) continue;
      pic.push_back(s.picture);
      run.push_back(s.running);
      att.push_back(s.attempt);
      keys += s.key ? 1 : 0;
    }
    std::printf("  %-30s %4zu %7.0f ms %6.0f ms %6.0f ms %9.0f ms %2d/%zu", relays[i]->variant.name.c_str(),
                pic.size(), Median(pic), pic.empty() ? 0 : *std::min_element(pic.begin(), pic.end()),
                pic.empty() ? 0 : *std::max_element(pic.begin(), pic.end()), Median(run), keys, pic.size());
    if (recovery) std::printf(" %11.0f ms %7d %4d", Median(att), probes, late);
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  std::string modes = argc > 2 ? argv[2] : "ondemand,midgop,enable,recovery,recovery-steady";
  if (!testing::RtmpIngest::Available()) {
    std::fprintf(stderr, "nginx with its RTMP module is missing (scripts/install-deps)\n");
    return 1;
  }
  testing::TempDir dir;
  testing::RtmpIngest ingest;
  testing::Camera camera;
  if (!ingest.Ok() || !camera.Ok()) {
    std::fprintf(stderr, "cannot start the ingest or the camera:\n%s\n%s\n", ingest.Log().c_str(),
                 camera.Log().c_str());
    return 1;
  }
  std::printf("bench_startup: %d runs, camera %s, ingest %s; load average %s\n", runs,
              camera.Url("/h264").c_str(), ingest.Url("").c_str(), Loadavg().c_str());

  const std::vector<Variant> arg_variants = {
      {"before", true, false, false, false, false},
      {"- -fflags nobuffer", false, false, false, false, false},
      {"+ -fpsprobesize 0", false, true, false, false, false},
      {"+ -tcp_nodelay 1", false, true, true, true, false},
      {"+ -max_ts_probe 1 (after)", false, true, true, true, true},
      {"+ ffmpeg held until start", false, true, true, true, true, true},
  };
  const std::vector<Variant> recovery_variants = {
      {"before", true, false, false, false, false},
      {"after, probing every attempt", false, true, true, false},
      {"after", false, true, true, true},
  };
  int serial = 0;
  auto make_relays = [&](const std::vector<Variant>& vs, bool on_demand, bool steady_backoff) {
    std::vector<std::unique_ptr<Relay>> out;
    for (const auto& v : vs) {
      config::Rule r;
      r.id = "r-b" + std::to_string(100000 + serial);
      r.name = v.name;
      r.source = camera.Url("/h264");
      r.target = ingest.Url("bench" + std::to_string(serial));
      r.enabled = true;
      r.transport = "tcp";
      r.audio = "auto";
      r.on_demand = on_demand;
      out.push_back(std::make_unique<Relay>(v, WriteWrapper(dir.Path(), v, serial), r, steady_backoff));
      ++serial;
    }
    return out;
  };
  auto key = [](const Relay& r) { return r.rule.target.substr(r.rule.target.rfind('/') + 1); };
  auto print_args = [&](const std::vector<std::unique_ptr<Relay>>& relays, int first) {
    for (std::size_t i = 0; i < relays.size(); ++i) {
      std::ifstream in(dir.Path() / ("args-" + std::to_string(first + static_cast<int>(i))));
      std::string line;
      std::getline(in, line);
      if (relays[i]->variant.held) line = "(the list of the variant before it, to /usr/bin/ffmpeg itself)";
      std::printf("  %s: ffmpeg %s\n", relays[i]->variant.name.c_str(), line.c_str());
    }
  };

  for (const std::string mode : {"ondemand", "midgop", "enable", "recovery", "recovery-steady"}) {
    if (("," + modes + ",").find("," + mode + ",") == std::string::npos) continue;
    const bool recovery = mode.starts_with("recovery");
    const std::string load_before = Loadavg();
    const int first = serial;
    auto relays = make_relays(recovery ? recovery_variants : arg_variants,
                              mode == "ondemand" || mode == "midgop", mode == "recovery-steady");
    std::vector<std::vector<Sample>> samples(relays.size());
    std::unique_ptr<testing::Spawned> watcher;
    if (mode == "midgop") {
      // Another client keeps the camera's stream going between the relay's runs.
      watcher = std::make_unique<testing::Spawned>(
          std::vector<std::string>{"/usr/bin/ffmpeg", "-nostdin", "-v", "quiet", "-rtsp_transport", "tcp",
                                   "-i", camera.Url("/h264"), "-c", "copy", "-f", "null", "-"});
      std::this_thread::sleep_for(3s);
    }
    if (mode == "ondemand" || mode == "midgop") {
      for (auto& r : relays) r->m.Apply({r->rule});
      for (auto& r : relays) {
        if (!r->Reaches(supervisor::State::kWaiting, 30s))
          std::fprintf(stderr, "%s: never waiting\n", r->rule.id.c_str());
      }
    }
    for (int run = 0; run < runs; ++run) {
      for (std::size_t i = 0; i < relays.size(); ++i) {
        Relay& r = *relays[i];
        Sample s;
        if (mode == "ondemand" || mode == "midgop") {
          testing::RtmpReader reader(ingest.Port(), "live", key(r));
          if (!reader.Ready()) {
            std::fprintf(stderr, "reader: %s\n", reader.Failure().c_str());
            continue;
          }
          auto t0 = SysClock::now();
          r.Say(true);
          s = Await(r, reader, t0);
          r.Say(false);
          if (!r.Reaches(supervisor::State::kWaiting, 15s))
            std::fprintf(stderr, "%s: not waiting again\n", r.rule.id.c_str());
        } else if (mode == "enable") {
          testing::RtmpReader reader(ingest.Port(), "live", key(r));
          if (!reader.Ready()) continue;
          auto t0 = SysClock::now();
          r.m.Apply({r.rule});
          s = Await(r, reader, t0);
          auto off = r.rule;
          off.enabled = false;
          r.m.Apply({off});
        } else {
          {
            testing::RtmpReader reader(ingest.Port(), "live", key(r));
            if (!reader.Ready()) continue;
            r.m.Apply({r.rule});
            if (!Await(r, reader, SysClock::now()).ok)
              std::fprintf(stderr, "%s: not on air\n", r.rule.id.c_str());
          }
          std::this_thread::sleep_for(2s);
          ingest.Stop();
          std::this_thread::sleep_for(10s);
          const int probes_before = r.probes.load();
          if (!ingest.Start()) {
            std::fprintf(stderr, "the ingest did not come back\n");
            return 1;
          }
          auto t0 = SysClock::now();
          testing::RtmpReader reader(ingest.Port(), "live", key(r));
          bool ready = reader.Ready();
          s = Await(r, reader, t0);
          s.probes = r.probes.load() - probes_before;
          // The player must have joined before the publisher it times.
          s.late = ready && s.ok && !reader.FromTheStart();
          if (ready && s.ok && !s.late) {
            auto pic = t0 + std::chrono::duration_cast<SysClock::duration>(
                                std::chrono::duration<double, std::milli>(s.picture));
            s.attempt = Ms(pic - std::max(r.LastBefore(r.wait_ends, pic), t0));
          } else {
            s.ok = false;
          }
          auto off = r.rule;
          off.enabled = false;
          r.m.Apply({off});
        }
        samples[i].push_back(s);
        std::this_thread::sleep_for(500ms);
      }
    }
    for (auto& r : relays) r->m.Shutdown();
    Report(mode, relays, samples, load_before);
    print_args(relays, first);
  }
  return 0;
}
