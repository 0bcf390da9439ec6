/*
 * Runs nginx as a child process and asks it, through curl and ffprobe, what it received. The
 * constructor picks the ports, writes nginx.conf and calls Start(), which spawns the process and
 * polls the RTMP port until it answers. Stop() ends the process and keeps its stderr, so a later
 * Start() can reuse the same directory, configuration and ports. The methods share nginx_: while
 * it is null there is nothing to signal, no statistics to fetch and no live part of the log.
 */
#include "support/rtmp_ingest.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/proc.hpp"

namespace tarvix::testing {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

}  // namespace

bool RtmpIngest::Available() {
  return std::filesystem::exists(kNginx) && std::filesystem::exists(kModule);
}

RtmpIngest::RtmpIngest(std::string_view log_level, bool with_statistics) {
  port_ = FreePort();
  // Stays 0 without statistics; that 0 leaves out the http block below and makes Streams() return
  // an empty map.
  if (with_statistics) stat_port_ = FreePort();
  std::filesystem::create_directories(dir_.Path() / "logs");
  // nginx wants load_module ahead of the events block. Relative paths such as logs/nginx.pid
  // resolve against the -p prefix given in Start(). Run as root, nginx would switch its worker to
  // an unprivileged user, hence "user root;" in that case.
  std::string conf = std::string("load_module ") + kModule + ";\n" +
                     (::geteuid() == 0 ? "user root;\n" : "") +
                     "worker_processes 1;\n"
                     "pid logs/nginx.pid;\n"
                     "error_log stderr " +
                     std::string(log_level) + ";\n" +
                     "events { worker_connections 256; }\n"
                     "rtmp {\n"
                     "  access_log off;\n"
                     "  server {\n"
                     "    listen 127.0.0.1:" +
                     std::to_string(port_) +
                     ";\n"
                     "    chunk_size 4096;\n"
                     "    application live {\n"
                     "      live on;\n"
                     "      record off;\n"
                     "      allow publish 127.0.0.1;\n"
                     "      deny publish all;\n"
                     "      allow play all;\n"
                     "    }\n"
                     "  }\n"
                     "}\n";
  if (stat_port_ != 0) {
    conf +=
        "http {\n"
        "  access_log off;\n"
        "  client_body_temp_path tmp;\n"
        "  proxy_temp_path tmp;\n"
        "  fastcgi_temp_path tmp;\n"
        "  uwsgi_temp_path tmp;\n"
        "  scgi_temp_path tmp;\n"
        "  server {\n"
        "    listen 127.0.0.1:" +
        std::to_string(stat_port_) +
        ";\n"
        "    location /stat { rtmp_stat all; }\n"
        "  }\n"
        "}\n";
    std::filesystem::create_directories(dir_.Path() / "tmp");
  }
  WriteFile(dir_.Path() / "nginx.conf", conf);
  Start();
}

RtmpIngest::~RtmpIngest() {
  Stop();
}

bool RtmpIngest::Start() {
  // After a start that timed out nginx_ is still set, so calling again returns false without a new
  // attempt until Stop() has run.
  if (nginx_) return ok_;
  ok_ = false;
  // "daemon off;" keeps the nginx master as the spawned process itself, so its pid is the one that
  // Signal() and Children() work on. "-e stderr" sends messages from before the configuration is
  // read to the collected stderr too.
  nginx_ = std::make_unique<Spawned>(std::vector<std::string>{kNginx, "-p", dir_.Path().string(), "-c",
                                                              (dir_.Path() / "nginx.conf").string(), "-e",
                                                              "stderr", "-g", "daemon off;"});
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (Accepts(port_)) {
      ok_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ok_;
}

void RtmpIngest::Stop() {
  if (!nginx_) return;
  // A stopped process does not act on SIGTERM until it is continued; without this a frozen nginx
  // would use up the whole 5 s wait.
  Thaw();
  // SIGTERM lets the master take its worker down with it; the Spawned destructor kills what is left.
  nginx_->Signal(SIGTERM);
  nginx_->Wait(std::chrono::seconds(5));
  // The text lives in the Spawned object, so it is copied before reset(); appending keeps the
  // output of earlier runs.
  stopped_log_ += nginx_->Err();
  nginx_.reset();
  ok_ = false;
}

// A signal to the master's pid reaches only the master, so the children are signalled one by one.
// The master is stopped first here and continued last in Thaw(), so that it does not act on its
// worker in between.
void RtmpIngest::Freeze() const {
  if (!nginx_) return;
  nginx_->Signal(SIGSTOP);
  for (pid_t p : Children(nginx_->Pid())) ::kill(p, SIGSTOP);
}

void RtmpIngest::Thaw() const {
  if (!nginx_) return;
  for (pid_t p : Children(nginx_->Pid())) ::kill(p, SIGCONT);
  nginx_->Signal(SIGCONT);
}

std::string RtmpIngest::Url(std::string_view key) const {
  return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + std::string(key);
}

std::string RtmpIngest::Log() const {
  return stopped_log_ + (nginx_ ? nginx_->Err() : std::string());
}

std::map<std::string, RtmpIngest::Stream> RtmpIngest::Streams(std::chrono::seconds limit) const {
  std::map<std::string, Stream> out;
  if (stat_port_ == 0 || !nginx_) return out;
  // The program gets 2 s more than curl's own limit, so curl normally gives up first. no_proxy "*"
  // keeps a proxy set in the environment out of the loopback request.
  auto r = RunProgram({"/usr/bin/curl", "-sf", "--max-time", std::to_string(limit.count()),
                       "http://127.0.0.1:" + std::to_string(stat_port_) + "/stat"},
                      {{"no_proxy", "*"}}, limit + std::chrono::seconds(2));
  if (r.exit_code != 0) return out;
  // <stream><name>KEY</name>...<bw_in>N</bw_in><bytes_in>N</bytes_in>...<publishing/>...</stream>
  auto field = [](std::string_view s, std::string_view tag) -> std::string {
    // Takes the first match only, and gives an empty string when either tag is missing. With a
    // ten-character opening tag at 0 and the closing tag at 12, it returns substr(10, 2).
    const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
    auto a = s.find(open);
    auto b = a == std::string_view::npos ? a : s.find(close, a);
    return b == std::string_view::npos ? std::string()
                                       : std::string(s.substr(a + open.size(), b - a - open.size()));
  };
  for (auto at = r.out.find("<stream>"); at != std::string::npos; at = r.out.find("<stream>", at + 1)) {
    auto end = r.out.find("</stream>", at);
    if (end == std::string::npos) break;
    std::string_view s(r.out.data() + at, end - at);
    // A stream that has readers but no publisher lacks this mark and is left out.
    if (s.find("<publishing/>") == std::string_view::npos) continue;
    Stream st;
    // A missing field is an empty string here, which atoll turns into 0.
    st.bytes_in = std::atoll(field(s, "bytes_in").c_str());
    st.bw_in = std::atoll(field(s, "bw_in").c_str());
    out[field(s, "name")] = st;
  }
  return out;
}

std::string RtmpIngest::Probe(std::string_view key, std::chrono::seconds limit) const {
  // Without -rw_timeout a reader of an unpublished stream waits forever.
  auto r =
      RunProgram({"/usr/bin/ffprobe", "-v", "error", "-rw_timeout", std::to_string(limit.count() * 1000000),
                  "-show_entries", "stream=codec_type", "-of", "csv=p=0", Url(key)},
                 {}, limit + std::chrono::seconds(10));
  std::string out;
  // ffprobe prints one type per line: "video\naudio\n" becomes "video,audio," and the loop below
  // drops the last comma.
  for (char c : r.out) out += c == '\n' ? ',' : c;
  while (!out.empty() && out.back() == ',') out.pop_back();
  return r.exit_code == 0 ? out : std::string();
}

std::string RtmpIngest::Codec(std::string_view key, std::string_view type, std::chrono::seconds limit) const {
  // -rw_timeout counts microseconds, so 5 s is passed as 5000000. The selector is the first letter
  // of the type plus ":0": "video" gives "v:0", the first video stream.
  auto r =
      RunProgram({"/usr/bin/ffprobe", "-v", "error", "-rw_timeout", std::to_string(limit.count() * 1000000),
                  "-select_streams", std::string(type.substr(0, 1)) + ":0", "-show_entries",
                  "stream=codec_name", "-of", "csv=p=0", Url(key)},
                 {}, limit + std::chrono::seconds(10));
  std::string out = r.out.substr(0, r.out.find('\n'));
  return r.exit_code == 0 ? out : std::string();
}

}  // namespace tarvix::testing
