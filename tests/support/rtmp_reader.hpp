// A player of one stream on an RTMP server (the nginx-rtmp test ingest), written for timing and
// checking what a publisher delivers. Connect it before the publisher starts and it receives
// every audio and video message from the first one on: the ingest forwards each message as it
// comes. Each message is recorded with the kernel's receive time of its last byte, so a busy
// machine delays the reader's thread but not the times it records. The reader runs on its own
// thread from construction to destruction; its accessors may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvix::testing {

struct RtmpMessage {
  static constexpr int kAudio = 8;
  static constexpr int kVideo = 9;

  int type = 0;                 // RTMP message type: 8 audio, 9 video, 18 data
  std::uint32_t timestamp = 0;  // milliseconds, as the publisher sent them (decode order)
  std::chrono::system_clock::time_point arrived;
  // Video: FLV frame type (1 key frame, 2 inter frame) and codec (7 H.264), and the H.264
  // packet type (0 sequence header, 1 coded frame). Audio: FLV sound format (10 AAC) and the AAC
  // packet type (0 sequence header, 1 raw). -1 where the payload is too short to tell.
  int frame_type = -1;
  int codec = -1;
  int packet_type = -1;

  // A video message that carries a picture (not the decoder configuration).
  bool Picture() const { return type == kVideo && codec == 7 && packet_type == 1; }
  bool Key() const { return frame_type == 1; }
};

class RtmpReader {
 public:
  // Plays rtmp://127.0.0.1:PORT/APP/KEY. ok() turns true once the server has taken the play
  // request (the reader then gets the stream as soon as it is published).
  RtmpReader(int port, std::string app, std::string key);
  ~RtmpReader();
  RtmpReader(const RtmpReader&) = delete;
  RtmpReader& operator=(const RtmpReader&) = delete;

  // Waits until the server has taken the play request; false on a failure or after `timeout`.
  bool Ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the first picture; nullopt when none came within `timeout`.
  std::optional<RtmpMessage> FirstPicture(std::chrono::milliseconds timeout);
  // Waits until `n` pictures have come; false after `timeout`.
  bool Pictures(std::size_t n, std::chrono::milliseconds timeout);
  // The audio and video messages so far, in arrival order.
  std::vector<RtmpMessage> Media() const;
  // True once the stream began after the reader's play was taken: it has seen every message
  // from the publisher's first. False while nothing is published, or when the reader joined a
  // stream that was under way.
  bool FromTheStart() const;
  // Why the reader stopped early; empty while it reads.
  std::string Failure() const;

 private:
  void Read(int port, const std::string& app, const std::string& key);

  int fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool playing_ = false;
  bool begun_ = false;       // the server said "stream begin"
  bool from_start_ = false;  // ... after it had taken the play
  bool ended_ = false;
  std::string failure_;
  std::vector<RtmpMessage> media_;
  std::thread thread_;
};

}  // namespace tarvix::testing
