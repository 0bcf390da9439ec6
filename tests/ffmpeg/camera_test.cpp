// The probe with Debian's ffprobe against a real RTSP camera (the GStreamer simulator).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "faults/faults.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "support/camera.hpp"
#include "support/coded.hpp"
#include "support/support.hpp"

namespace tarvix::ffmpeg {
namespace {

using namespace std::chrono_literals;
using testing::CodeOf;
using testing::DetailOf;
using testing::MsgOf;

const Binaries kDebian{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};

config::Rule Rule(std::string source, std::string transport) {
  config::Rule r;
  r.source = std::move(source);
  r.transport = std::move(transport);
  return r;
}

struct MountCase {
  std::string mount;
  Streams want;
  std::string code;
};

void PrintTo(const MountCase& c, std::ostream* os) {
  *os << c.mount;
}

class CameraProbeTest : public ::testing::TestWithParam<MountCase> {};

TEST_P(CameraProbeTest, EachTransport) {
  const auto& c = GetParam();
  testing::Camera cam;
  ASSERT_TRUE(cam.Ok()) << cam.Log();
  for (std::string transport : {"tcp", "udp"}) {
    SCOPED_TRACE(transport);
    auto r = Probe({}, kDebian, Rule(cam.Url(c.mount), transport), 30s);
    EXPECT_EQ(CodeOf(r.error), c.code) << r.error.Text() << ": " << DetailOf(r.error);
    EXPECT_EQ(r.streams, c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Mounts, CameraProbeTest,
                         ::testing::Values(MountCase{"/h264aac", {"h264", "aac", 320, 240}, ""},
                                           MountCase{"/h264", {"h264", "", 320, 240}, ""},
                                           MountCase{"/h265pcma", {"hevc", "pcm_alaw", 320, 240}, ""},
                                           MountCase{"/mjpeg", {"mjpeg", "", 320, 240}, ""},
                                           MountCase{"/audio", {"", "aac"}, "stream.no_video"}),
                         [](const auto& info) { return info.param.mount.substr(1); });

TEST(CameraTest, Credentials) {
  testing::Camera cam("cam", "s3cret");
  ASSERT_TRUE(cam.Ok()) << cam.Log();
  auto good = Probe({}, kDebian, Rule(cam.Url("/h264aac", "cam", "s3cret"), "tcp"), 30s);
  EXPECT_FALSE(good.error) << good.error.Text() << ": " << DetailOf(good.error);
  EXPECT_EQ(good.streams, (Streams{"h264", "aac", 320, 240}));

  auto wrong = Probe({}, kDebian, Rule(cam.Url("/h264aac", "cam", "wrong"), "tcp"), 30s);
  EXPECT_EQ(CodeOf(wrong.error), "stream.probe_failed");
  EXPECT_NE(DetailOf(wrong.error).find("401 Unauthorized"), std::string::npos) << DetailOf(wrong.error);
  // The password is not repeated in what is shown and logged.
  EXPECT_EQ(DetailOf(wrong.error).find("wrong@"), std::string::npos) << DetailOf(wrong.error);
}

TEST(CameraTest, RefusedPort) {
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(testing::FreePort()) + "/h264";
  auto r = Probe({}, kDebian, Rule(url, "tcp"), 30s);
  EXPECT_EQ(CodeOf(r.error), "stream.probe_failed");
  // ffprobe's own line, with surrounding white space removed.
  const std::string d = DetailOf(r.error);
  EXPECT_TRUE(d.ends_with(url + ": Connection refused")) << d;
  EXPECT_EQ(d, base::Trim(d));
}

TEST(CameraTest, SilentCameraTimesOut) {
  // Accepts TCP connections (the kernel completes them from the backlog) and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/h264";

  auto r = Probe({}, kDebian, Rule(url, "tcp"), 2s);
  ::close(fd);
  EXPECT_EQ(CodeOf(r.error), "stream.probe_timeout");
  EXPECT_EQ(MsgOf(r.error), "source did not answer in 2s");
  // Killed at the limit: left alone, ffprobe would give up by itself after its 10 s socket
  // time-out with a line of its own.
  EXPECT_EQ(DetailOf(r.error), "signal: killed");
}

}  // namespace
}  // namespace tarvix::ffmpeg
