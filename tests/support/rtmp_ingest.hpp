// A real RTMP ingest for end-to-end tests: Debian's nginx with its RTMP module, started in the
// foreground on a free loopback port with a generated configuration in a temporary directory
// (application "live", publishing from 127.0.0.1 only). Stopped with SIGTERM and reaped on
// destruction; it can also be stopped and started again on the same port (an ingest outage).
// With statistics, nginx also serves the RTMP module's record of each stream on another free
// port, so a test can see what the ingest received. Not thread-safe; one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "support/spawned.hpp"
#include "support/support.hpp"

namespace tarvix::testing {

class RtmpIngest {
 public:
  // True when nginx and the RTMP module are installed.
  static bool Available();

  // What the ingest recorded of one published stream.
  struct Stream {
    std::int64_t bytes_in = 0;  // since the stream was published
    std::int64_t bw_in = 0;     // bits per second over the last few seconds
  };

  // Starts nginx and waits until it accepts connections; ok() tells whether that worked.
  // `log_level` is nginx's error_log level: "info" also logs each RTMP command ("connect:",
  // "publish:", "play:"). `with_statistics`: Streams() can be asked what the ingest recorded.
  explicit RtmpIngest(std::string_view log_level = "warn", bool with_statistics = false);
  ~RtmpIngest();
  RtmpIngest(const RtmpIngest&) = delete;
  RtmpIngest& operator=(const RtmpIngest&) = delete;

  bool Ok() const { return ok_; }
  // Stops nginx and waits for its end: every connection drops, the port refuses new ones.
  void Stop();
  // Starts nginx again on the same port and waits until it accepts connections; false when it
  // does not within 10 s. Does nothing while nginx runs.
  bool Start();
  int Port() const { return port_; }
  // "rtmp://127.0.0.1:PORT/live/KEY".
  std::string Url(std::string_view key) const;
  // nginx's own diagnostics so far.
  std::string Log() const;

  // SIGSTOP, then SIGCONT, to nginx and its worker: a hung ingest that keeps every connection
  // open. The destructor thaws a frozen ingest before it stops it.
  void Freeze() const;
  void Thaw() const;

  // The streams being published, by key (needs statistics; empty while nginx is stopped or frozen,
  // each read gives up after `limit`).
  std::map<std::string, Stream> Streams(std::chrono::seconds limit = std::chrono::seconds(3)) const;

  // The codec types ("video", "audio") that a reader of the stream sees, comma-separated in
  // ffprobe's order; empty when nothing is published (each try gives up after `limit`).
  std::string Probe(std::string_view key, std::chrono::seconds limit = std::chrono::seconds(5)) const;
  // The codec name ffprobe gives the first stream of `type` ("video", "audio"), e.g. "h264";
  // empty when there is none or nothing is published.
  std::string Codec(std::string_view key, std::string_view type,
                    std::chrono::seconds limit = std::chrono::seconds(5)) const;

 private:
  TempDir dir_;
  int port_ = 0;
  int stat_port_ = 0;
  bool ok_ = false;
  std::unique_ptr<Spawned> nginx_;
  std::string stopped_log_;  // what the nginx runs before this one wrote
};

}  // namespace tarvix::testing
