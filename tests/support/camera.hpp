// A real RTSP camera for end-to-end tests: tests/fixtures/camsim.py (Debian's GStreamer RTSP
// server) run by Debian's /usr/bin/python3 on a free loopback port. Mounts: "/h264aac", "/h264",
// "/h265pcma", "/mjpeg", "/audio", "/h264busy" (noise at about 8 Mbit/s), "/h264sub" (noise at
// about 150 kbit/s), "/h264gop2" (a 2 s GOP), "/h264hd" (1920x1080 at 25 fps) and "/switch" (H.264 until switchCodec(), H.265
// after). A client that joins while another one watches a mount gets its running stream
// mid-GOP. With a user name every mount asks for RTSP Basic authentication. Started and waited
// for (until it accepts a TCP connection) by the constructor; stopped with SIGTERM and reaped by
// the destructor (SIGKILL after 5 s). Kill() makes it vanish and Restart() brings it back on the
// same port. Not thread-safe; one owner.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/rtmp_ingest.hpp"
#include "support/spawned.hpp"

namespace tarvix::testing {

class Camera {
 public:
  explicit Camera(std::string user = "", std::string password = "");
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // False when the camera could not be started; log() tells why.
  bool Ok() const { return ok_; }
  int Port() const { return port_; }
  // "rtsp://127.0.0.1:PORT/h264", or with "user:password@" when credentials are given.
  std::string Url(std::string_view mount, std::string_view user = "", std::string_view password = "") const;
  // What the simulator has written so far, and how a start failed.
  std::string Log() const;
  // Makes "/switch" serve H.265 to every client that comes from now on; false when the camera
  // did not confirm it.
  bool SwitchCodec();
  // SIGKILL: the camera is gone at once, as when it loses power.
  void Kill();
  // Starts it again on the same port; false (and Log() tells why) when it did not come up.
  bool Restart();

 private:
  // Starts the simulator on `port` and waits until it accepts connections; sets ok_ or failure_.
  void Launch(int port);

  std::string user_, password_;
  int port_ = 0;
  bool ok_ = false;
  std::string failure_;
  std::unique_ptr<Spawned> proc_;
};

// Whether a relay can run for real here: the camera fixture, nginx with its RTMP module and
// Debian's ffmpeg and ffprobe.
bool MediaComponentsInstalled();

// The real parts a relay runs between: an nginx RTMP ingest and the camera, both started.
struct MediaRig {
  RtmpIngest ingest;
  Camera camera;
  // Empty when both run; otherwise what is missing (an install fault, not a reason to skip) or
  // why a part did not start.
  std::string Fault() const;
};

}  // namespace tarvix::testing
