/*
 * Runs the camera simulator as a child process and tells whether it can be used. The constructor
 * and Restart() both go through Launch(), which replaces the child, waits for its listening line
 * and then for a connection that succeeds. The outcome stays in ok_ and failure_, which Ok() and
 * Log() report. SwitchCodec() steers the running child with a signal and waits for the answer on
 * its standard output.
 */
#include "support/camera.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "support/rtmp_ingest.hpp"
#include "support/support.hpp"

namespace tarvix::testing {

using namespace std::chrono_literals;

Camera::Camera(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  // A port found free can be taken by someone else before the camera binds it: try again.
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
    Launch(FreePort());
    if (!proc_) break;  // it cannot be run at all
  }
}

void Camera::Launch(int port) {
  // The old child must be gone before the new one starts, since Restart() reuses its port.
  proc_.reset();
  ok_ = false;
  failure_.clear();
  port_ = port;
  std::vector<std::string> argv = {"/usr/bin/python3", FixturesDir() + "/camsim.py", "--port",
                                   std::to_string(port_)};
  if (!user_.empty()) argv.insert(argv.end(), {"--user", user_, "--password", password_});
  try {
    proc_ = std::make_unique<Spawned>(argv);
  } catch (const std::exception& e) {
    // proc_ is still null here, which is what ends the constructor's retry loop.
    failure_ = e.what();
    return;
  }
  if (!proc_->WaitForStdout("camsim: listening", 30s)) {
    failure_ = "the camera did not report that it listens";
    return;
  }
  // The listening line alone is not enough: up to 100 tries with 50 ms pauses, so about 5 s.
  for (int i = 0; i < 100 && !ok_; ++i) {
    ok_ = Accepts(port_);
    if (!ok_) std::this_thread::sleep_for(50ms);
  }
  if (!ok_) failure_ = "the camera does not accept connections";
}

void Camera::Kill() {
  proc_.reset();  // the Spawned destructor sends SIGKILL and reaps it
  ok_ = false;
}

bool Camera::Restart() {
  Launch(port_);
  return ok_;
}

Camera::~Camera() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  proc_->Wait(5s);  // the Spawned destructor kills and reaps it if it is still there
}

std::string Camera::Url(std::string_view mount, std::string_view user, std::string_view password) const {
  std::string creds = user.empty() ? std::string() : fmt::format("{}:{}@", user, password);
  return fmt::format("rtsp://{}127.0.0.1:{}{}", creds, port_, mount);
}

bool Camera::SwitchCodec() {
  if (!proc_) return false;
  proc_->Signal(SIGUSR1);
  return proc_->WaitForStdout("camsim: /switch serves H.265", 10s);
}

std::string Camera::Log() const {
  std::string s = failure_;
  if (proc_) s += "\n" + proc_->Out() + proc_->Err();
  return s;
}

std::string MediaRig::Fault() const {
  if (!MediaComponentsInstalled()) return "scripts/install-deps installs nginx's RTMP module and ffmpeg";
  if (!ingest.Ok()) return "the ingest did not start: " + ingest.Log();
  if (!camera.Ok()) return "the camera did not start: " + camera.Log();
  return "";
}

bool MediaComponentsInstalled() {
  return RtmpIngest::Available() && std::filesystem::exists("/usr/bin/ffmpeg") &&
         std::filesystem::exists("/usr/bin/ffprobe") && std::filesystem::exists(FixturesDir() + "/camsim.py");
}

}  // namespace tarvix::testing
