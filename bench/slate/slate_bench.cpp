// The slate's figures with the GStreamer camera (H.264 320x240, 15 fps), Debian's ffmpeg and
// nginx-rtmp. A player joins the ingest before the relay starts and keeps the kernel's receive
// time of every message; each round kills the camera under a relay with a slate, waits 8 s, and
// starts it again:
//   failure -> slate   the agent marks the camera's failure (state "error") until the first slate
//                      picture at the ingest
//   probe -> camera    a probe under the slate succeeds (ffprobe's exit, noted by a wrapper placed
//                      as ffprobe) until the first camera picture after the slate
//   back -> camera     the camera accepts connections again until that picture
// and, once: the processor time of the slate's ffmpeg on air (stream copy of the cached clip)
// over 20 s, and that of building the clip at 1280x720 and at the camera's size. Figures only,
// nothing is asserted; the load average is printed beside them.
//
//   bench_slate [runs=5]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "ffmpeg/slate.hpp"
#include "supervisor/supervisor.hpp"
#include "support/camera.hpp"
#include "support/rtmp_ingest.hpp"
#include "support/rtmp_reader.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using tarvix::testing::RtmpMessage;
using Clock = std::chrono::system_clock;
namespace sup = tarvix::supervisor;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Seconds of processor time (user + system) a process has used, from /proc/PID/stat.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  if (f.size() < 13) return -1;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The pid of a running ffmpeg whose command line holds `needle`; 0 when there is none.
int FindFFmpeg(const std::string& needle) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.starts_with("/usr/bin/ffmpeg ") && cmd.find(needle) != std::string::npos) return std::stoi(name);
  }
  return 0;
}

// The first picture that arrived after `t` in a stretch whose timestamps have the spacing of
// `fps` pictures a second (the camera 15, the slate 12.5), to a tenth.
std::optional<Clock::time_point> FirstPictureAfter(const std::vector<RtmpMessage>& media, Clock::time_point t,
                                                   double fps) {
  const double want = 1000.0 / fps;
  const RtmpMessage* prev = nullptr;
  for (const RtmpMessage& m : media) {
    if (!m.Picture()) continue;
    if (m.arrived >= t && prev && prev->arrived >= t) {
      const double gap = static_cast<double>(m.timestamp) - static_cast<double>(prev->timestamp);
      if (gap > want * 0.9 && gap < want * 1.1) return prev->arrived;
    }
    prev = &m;
  }
  return std::nullopt;
}

// The processor time of building the clip once, at this size.
double BuildCpu(const std::string& dir, tarvix::ffmpeg::SlateSize size) {
  namespace ff = tarvix::ffmpeg;
  std::filesystem::create_directories(dir);
  ff::SlateText text{dir + "/name.txt", dir + "/offline.txt", "Ворота North"};
  (void)ff::WriteSlateText(text.name_file, text.name);
  (void)ff::WriteSlateText(text.offline_file, ff::kSlateOffline);
  std::vector<std::string> argv = {"/usr/bin/ffmpeg"};
  for (auto& a : ff::SlateBuildArgs(text, size, dir + "/clip.mp4")) argv.push_back(a);
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  auto got = tarvix::base::RunCollect({}, argv);
  getrusage(RUSAGE_CHILDREN, &after);
  if (!got || !got->status.Success()) return -1;
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
}

void Row(const char* what, std::vector<double> v, const char* goal) {
  if (v.empty()) {
    std::printf("%-22s %8s %8s %8s   goal %s\n", what, "-", "-", "-", goal);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%-22s %8.0f %8.0f %8.0f   goal %s\n", what, v.front(), v[v.size() / 2], v.back(), goal);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  tarvix::testing::MediaRig rig;
  if (!rig.Fault().empty()) {
    std::cerr << rig.Fault() << "\n";
    return 1;
  }
  auto& [ingest, camera] = rig;
  tarvix::testing::TempDir dir;
  // ffprobe behind a wrapper that notes when a probe succeeded.
  tarvix::testing::WriteFile(
      dir / "ffprobe",
      "#!/bin/sh\n/usr/bin/ffprobe \"$@\" && { date +%s.%N >> '" + (dir / "probed") + "'; exit 0; }\n", 0755);
  sup::Manager::Options options;
  options.bins = {"/usr/bin/ffmpeg", dir / "ffprobe"};
  options.backoff = [](int) { return 1s; };
  options.slate_cache = dir / "cache";
  sup::Manager m(options);
  tarvix::config::Rule r;
  r.id = "r-be0c41";
  r.name = "Bench gate";
  r.source = camera.Url("/h264");
  r.target = ingest.Url("bench");
  r.enabled = true;
  r.transport = "tcp";
  r.audio = "auto";
  r.slate = true;
  r.silent_audio = true;
  auto status = [&] { return m.Statuses()[r.id]; };
  auto last_probe = [&]() -> Clock::time_point {
    std::ifstream in(dir / "probed");
    double t = 0;
    for (double v; in >> v;) t = v;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t)));
  };
  auto wait = [](auto pred, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };

  tarvix::testing::RtmpReader reader(ingest.Port(), "live", "bench");
  if (!reader.Ready()) {
    std::cerr << "player: " << reader.Failure() << "\n";
    return 1;
  }
  m.Apply({r});
  if (!wait([&] { return status().state == sup::State::kRunning; }, 60s)) {
    std::cerr << "the relay never went on air: " << status().Json() << "\n";
    return 1;
  }
  std::this_thread::sleep_for(3s);

  std::vector<double> to_slate, probe_to_camera, back_to_camera;
  double slate_cpu_pct = -1;
  for (int i = 0; i < runs; ++i) {
    camera.Kill();
    if (!wait([&] { return status().state == sup::State::kError; }, 60s)) break;
    const auto failed = Clock::now();
    if (!wait([&] { return status().slate; }, 60s)) break;
    std::this_thread::sleep_for(1s);
    if (auto first = FirstPictureAfter(reader.Media(), failed - 100ms, tarvix::ffmpeg::kSlateFps)) {
      to_slate.push_back(Ms(*first - failed));
    }
    if (i == 0) {
      // The slate's own cost, on air, over 20 s.
      const int pid = FindFFmpeg("-stream_loop");
      const double c0 = CpuSeconds(pid);
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(20s);
      const double c1 = CpuSeconds(pid);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (pid > 0 && c0 >= 0 && c1 >= 0) slate_cpu_pct = 100 * (c1 - c0) / wall;
    } else {
      std::this_thread::sleep_for(7s);
    }
    if (!camera.Restart()) break;
    const auto back = Clock::now();
    if (!wait([&] { return status().state == sup::State::kRunning && !status().slate; }, 60s)) break;
    std::this_thread::sleep_for(2s);
    if (auto first = FirstPictureAfter(reader.Media(), back, 15)) {
      back_to_camera.push_back(Ms(*first - back));
      probe_to_camera.push_back(Ms(*first - last_probe()));
    }
  }
  m.Apply({});

  const double build_720 = BuildCpu(dir / "b720", tarvix::ffmpeg::kSlateDefaultSize);
  const double build_cam = BuildCpu(dir / "b240", {320, 240});
  std::printf("bench_slate: %d rounds, load average %s\n", runs, Load().c_str());
  std::printf("%-22s %8s %8s %8s\n", "ms", "min", "median", "max");
  Row("failure -> slate", to_slate, "<= 2000");
  Row("probe -> camera", probe_to_camera, "<= 2000");
  Row("back -> camera", back_to_camera, "<= 7000");
  std::printf("slate on air           %.2f %% of one core (goal <= 1 %%)\n", slate_cpu_pct);
  std::printf("clip build 1280x720    %.2f s of processor time (goal <= 3 s)\n", build_720);
  std::printf("clip build 320x240     %.2f s of processor time\n", build_cam);
  return 0;
}
