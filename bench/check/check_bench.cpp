// How long the check before saving takes, with the GStreamer camera's 1080p H.264 mount, Debian's
// ffmpeg and nginx-rtmp, through the supervisor as the agent runs it:
//   camera   wall time of a camera check (probe and picture side by side), with the probe's and
//            the picture's own times
//   picture  processor time of the picture command run alone (its reaped child's user + system)
//   target   wall time of a target check of the listening ingest, and of a port whose SYNs are
//            dropped (the accept queue kept full), which ends at the 5 s limit
// Figures only, nothing is asserted; the load average is printed beside them.
//
//   bench_check [runs=5]
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "base/collect.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "supervisor/supervisor.hpp"
#include "support/camera.hpp"
#include "support/rtmp_ingest.hpp"

namespace {

using namespace tarvix;
using Clock = std::chrono::steady_clock;

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

supervisor::CheckReport RunCheck(supervisor::Manager& sup, supervisor::CheckRequest req) {
  std::promise<supervisor::CheckReport> got;
  auto future = got.get_future();
  if (!sup.Check(std::move(req), {}, [&got](supervisor::CheckReport r) { got.set_value(std::move(r)); })) {
    std::fprintf(stderr, "check refused\n");
    std::exit(1);
  }
  return future.get();
}

double ChildrenCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  auto bins = ffmpeg::Find();
  if (!bins) {
    std::fprintf(stderr, "%s\n", bins.error().Text().c_str());
    return 1;
  }
  testing::Camera camera;
  testing::RtmpIngest ingest;
  if (!camera.Ok() || !ingest.Ok()) {
    std::fprintf(stderr, "camera or ingest did not start: %s %s\n", camera.Log().c_str(),
                 ingest.Log().c_str());
    return 1;
  }
  supervisor::Manager::Options options;
  options.bins = *bins;
  supervisor::Manager sup(options);
  config::Rule rule;
  rule.source = camera.Url("/h264hd");
  rule.target = ingest.Url("bench");
  rule.transport = "tcp";
  rule.audio = "auto";

  std::printf("load average before: %s\n", LoadAverage().c_str());
  std::printf("%-8s %4s %10s %10s %10s %10s\n", "part", "run", "wall ms", "probe ms", "picture ms", "cpu s");
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    supervisor::CheckReport r = RunCheck(sup, {.rule = rule, .camera = true, .target = false});
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    const auto& cam = *r.camera;
    std::printf("%-8s %4d %10lld %10lld %10lld %10s %s%dx%d %s\n", "camera", i, static_cast<long long>(wall),
                static_cast<long long>(cam.probe_time.count()),
                static_cast<long long>(cam.picture_time.count()), "",
                cam.error ? cam.error.Text().c_str() : "", cam.streams.width, cam.streams.height,
                cam.picture.empty() ? cam.picture_failure.c_str() : "picture");
  }
  for (int i = 0; i < runs; ++i) {
    const double cpu0 = ChildrenCpuSeconds();
    const auto t0 = Clock::now();
    auto shot = base::RunCollect({}, ffmpeg::SnapshotArgv(*bins, rule, supervisor::kPictureWidth),
                                 supervisor::kPictureLimit);
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    std::printf("%-8s %4d %10lld %10s %10s %10.3f %zu bytes\n", "picture", i, static_cast<long long>(wall),
                "", "", ChildrenCpuSeconds() - cpu0, shot ? shot->out.size() : 0);
  }

  // A port whose accept queue (of one) is full: the kernel drops every new SYN.
  int hole = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(hole, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(hole, 0);
  socklen_t len = sizeof a;
  ::getsockname(hole, reinterpret_cast<sockaddr*>(&a), &len);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const std::string dropped = "rtmp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/live/bench";

  for (const auto& [name, target, times] :
       {std::tuple{"target", rule.target, runs}, std::tuple{"dropped", dropped, 2}}) {
    for (int i = 0; i < times; ++i) {
      config::Rule r = rule;
      r.target = target;
      const auto t0 = Clock::now();
      supervisor::CheckReport rep = RunCheck(sup, {.rule = r, .camera = false, .target = true});
      const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      std::printf("%-8s %4d %10.1f %s\n", name, i, static_cast<double>(wall) / 1000.0,
                  rep.target->error ? rep.target->error.Text().c_str() : rep.target->address.c_str());
    }
  }
  ::close(filler);
  ::close(hole);
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return 0;
}
