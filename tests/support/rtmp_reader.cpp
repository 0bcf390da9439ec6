/*
 * Plays a stream with a small RTMP client of its own. The constructor opens the socket and starts
 * a thread that runs Read(): it connects, shakes hands, sends connect, createStream and play as
 * the replies come in, then joins chunks into messages until the connection ends. Conn does the
 * blocking reads and keeps the receive time that is stamped on each recorded message. Read()
 * publishes its results in members guarded by mu_ and signals cv_, on which Ready(),
 * FirstPicture() and Pictures() wait.
 */
#include "support/rtmp_reader.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

namespace tarvix::testing {

namespace {

using Clock = std::chrono::system_clock;

// The socket with exact reads that note when the kernel received the last byte read.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}

  // Loops until n bytes are in, since recvmsg may return fewer. On false, part of the buffer may
  // already be filled. The time from the last successful recvmsg wins, so last_rx belongs to the
  // call that completed the read.
  bool ReadExact(void* p, std::size_t n) {
    auto* out = static_cast<char*>(p);
    std::size_t got = 0;
    while (got < n) {
      // recvmsg overwrites msg_controllen, so the header and its control buffer are set up anew
      // for each call.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      iovec iov{out + got, n - got};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t r = ::recvmsg(fd_, &msg, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
      received += static_cast<std::uint64_t>(r);
      // Fallback for a read that brings no kernel timestamp; the loop below replaces it when there
      // is one.
      last_rx = Clock::now();
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          // Copied out because CMSG_DATA need not be aligned for a timespec.
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          last_rx = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
              std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
        }
      }
    }
    return true;
  }
  // Reads 1 to 4 bytes, most significant first: 01 then 00 gives 256. It throws instead of
  // returning a status, so that the many header reads in Read() share one catch.
  std::uint32_t Be(int bytes) {
    unsigned char b[4] = {};
    if (!ReadExact(b, static_cast<std::size_t>(bytes))) throw std::runtime_error("end of stream");
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | b[i];
    return v;
  }
  bool WriteAll(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test process.
      ssize_t w = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    return true;
  }

  Clock::time_point last_rx;
  // Counts the handshake bytes too; Read() takes its acknowledgements from this total.
  std::uint64_t received = 0;

 private:
  int fd_;
};

// Appends the low `bytes` bytes of v, highest first; anything above them is dropped. 300 in 3
// bytes becomes 00 01 2C.
void PutBE(std::string& s, std::uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i) & 0xff);
}

// AMF0 values, as far as the commands of a player need them.
std::string AmfString(std::string_view v) {
  std::string s(1, '\x02');
  PutBE(s, static_cast<std::uint32_t>(v.size()), 2);
  return s.append(v);
}
std::string AmfNumber(double d) {
  // The count form is needed: a plain "\x00" literal would make an empty string.
  std::string s(1, '\x00');
  std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
  PutBE(s, static_cast<std::uint32_t>(bits >> 32), 4);
  PutBE(s, static_cast<std::uint32_t>(bits), 4);
  return s;
}
std::string AmfNull() {
  return std::string(1, '\x05');
}
std::string AmfObject(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string s(1, '\x03');
  for (const auto& [k, v] : fields) {
    // Keys carry a length but no type marker, unlike the values. The object ends with an empty key
    // and marker 9, built with an explicit length because of its zero bytes.
    PutBE(s, static_cast<std::uint32_t>(k.size()), 2);
    s += k;
    s += AmfString(v);
  }
  return s + std::string("\x00\x00\x09", 3);
}

// One message as chunks of the default size 128 on chunk stream `csid` (< 64).
std::string Chunked(int csid, int type, std::uint32_t msid, const std::string& body) {
  // The top two bits stay 0, which announces a full header: 3-byte time, 3-byte length, type and
  // message stream id. The id is the one little-endian field, so 1 goes out as 01 00 00 00.
  std::string out(1, static_cast<char>(csid));
  PutBE(out, 0, 3);
  PutBE(out, static_cast<std::uint32_t>(body.size()), 3);
  out += static_cast<char>(type);
  for (int i = 0; i < 4; ++i) out += static_cast<char>(msid >> (8 * i) & 0xff);
  // A body of 300 bytes goes out as 128, 128 and 44. Each piece after the first is preceded by a
  // one-byte header of format 3, which is C3 on chunk stream 3.
  for (std::size_t at = 0; at < body.size(); at += 128) {
    if (at > 0) out += static_cast<char>(0xC0 | csid);
    out.append(body, at, 128);
  }
  return out;
}

// The status code ("NetStream.Play.Start") of an onStatus command, or the command name.
std::string CommandWord(const std::string& body) {
  // Returns the offset just past the string, or 0 when there is no complete string at `at`. A real
  // end is at least 3, so 0 is free to mean failure.
  auto str = [&](std::size_t at, std::string* out) -> std::size_t {
    if (at + 3 > body.size() || body[at] != '\x02') return 0;
    std::size_t n = static_cast<unsigned char>(body[at + 1]) << 8 | static_cast<unsigned char>(body[at + 2]);
    if (at + 3 + n > body.size()) return 0;
    *out = body.substr(at + 3, n);
    return at + 3 + n;
  };
  std::string name;
  if (!str(0, &name)) return "";
  if (name != "onStatus") return name;
  // Looks for the encoded key itself, two length bytes and four letters, instead of parsing the
  // object; its value starts 6 bytes on. The literal is split because "\x04c" would read the c as
  // a hex digit.
  auto code =
      body.find(std::string("\x00\x04"
                            "code",
                            6));
  std::string value;
  if (code != std::string::npos && str(code + 6, &value)) return value;
  return name;
}

}  // namespace

RtmpReader::RtmpReader(int port, std::string app, std::string key) {
  // Opened before the thread starts, so the destructor can use fd_ without a lock. A failure here
  // is reported by Read().
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  thread_ = std::thread([this, port, app = std::move(app), key = std::move(key)] { Read(port, app, key); });
}

RtmpReader::~RtmpReader() {
  // Shutdown wakes a thread blocked in recvmsg. The close waits until after the join, so the
  // descriptor number cannot be reused while the thread still works with it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void RtmpReader::Read(int port, const std::string& app, const std::string& key) {
  // Takes mu_ itself, so it must be called without the lock held.
  auto fail = [this](std::string why) {
    std::lock_guard lock(mu_);
    ended_ = true;
    failure_ = std::move(why);
    cv_.notify_all();
  };
  int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The timestamp option is set before connecting, so it is in force for the first bytes received.
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return fail(std::string("connect: ") + std::strerror(errno));
  }
  Conn c(fd_);
  // Plain handshake: C0 and C1 (time and zeros, no digest), S0 S1 S2 back, S1 echoed as C2.
  std::string c01(1 + 1536, '\0');
  c01[0] = 3;
  if (!c.WriteAll(c01)) return fail("handshake write");
  // One version byte plus two blocks of 1536, 3073 in all; substr(1, 1536) below is therefore S1.
  // S2 is read but not compared.
  std::string s012(1 + 2 * 1536, '\0');
  if (!c.ReadExact(s012.data(), s012.size())) return fail("handshake read");
  if (!c.WriteAll(s012.substr(1, 1536))) return fail("handshake write");

  const std::string tc_url = "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app;
  if (!c.WriteAll(Chunked(3, 20, 0,
                          AmfString("connect") + AmfNumber(1) +
                              AmfObject({{"app", app}, {"type", "nonprivate"}, {"tcUrl", tc_url}})))) {
    return fail("connect write");
  }

  // State is kept per chunk stream: shorter headers inherit the fields of the previous chunk on
  // the same stream, and messages of different streams may interleave.
  struct Stream {
    std::uint32_t timestamp = 0, delta = 0, length = 0, msid = 0;
    int type = 0;
    bool extended = false;
    std::string body;
    bool open = false;  // a message is partly read
  };
  std::map<std::uint32_t, Stream> streams;
  // Size of the chunks coming in, changed by message type 1. What this reader sends stays at 128,
  // as in Chunked().
  std::uint32_t chunk_size = 128;
  std::uint32_t window = 0;
  std::uint64_t acked = 0;
  int step = 0;  // 0: connect sent, 1: createStream sent, 2: play sent
  try {
    for (;;) {
      std::uint32_t b = c.Be(1);
      // The first byte holds the format in two bits and the stream id in six: C4 is format 3 on
      // stream 4. Ids 0 and 1 mean that one or two more bytes follow.
      const std::uint32_t fmt = b >> 6;
      std::uint32_t csid = b & 0x3f;
      if (csid == 0) csid = 64 + c.Be(1);
      if (csid == 1) {
        // Read in its own statement, because the order of two reads within one expression is not
        // fixed. Bytes 10 and 1 give 64 + 10 + 256 = 330.
        std::uint32_t lo = c.Be(1);
        csid = 64 + lo + 256 * c.Be(1);
      }
      Stream& s = streams[csid];
      std::uint32_t field = 0;
      // Each higher format drops fields: 0 has them all, 1 lacks the message stream id, 2 has only
      // the time field and 3 has none.
      if (fmt <= 2) field = c.Be(3);
      if (fmt <= 1) {
        s.length = c.Be(3);
        s.type = static_cast<int>(c.Be(1));
      }
      if (fmt == 0) {
        std::uint32_t le = c.Be(4);
        s.msid = __builtin_bswap32(le);
      }
      // All ones means that the real value follows in 4 bytes. Format 3 keeps the earlier flag, so
      // those 4 bytes are also consumed on continuation chunks; otherwise they would be taken for
      // payload.
      if (fmt <= 2) s.extended = field == 0xFFFFFF;
      if (s.extended) field = c.Be(4);
      // Only the chunk that opens a message moves the time. With a delta of 40, a message in three
      // chunks advances it by 40, not 120.
      if (!s.open) {
        // A new message: type 0 carries the time itself, 1 and 2 a delta, 3 repeats the delta
        // (after a type 0 chunk, its time counts as the delta).
        if (fmt == 0) {
          s.timestamp = field;
          s.delta = field;
        } else if (fmt <= 2) {
          s.delta = field;
          s.timestamp += field;
        } else {
          s.timestamp += s.delta;
        }
        s.body.clear();
        s.open = true;
      }
      std::size_t n = std::min<std::size_t>(chunk_size, s.length - s.body.size());
      std::size_t at = s.body.size();
      s.body.resize(at + n);
      if (n > 0 && !c.ReadExact(s.body.data() + at, n)) return fail("end of stream");
      // Acknowledges at half the announced window, before the server could run into the limit. The
      // total is sent as its low 32 bits. While window is 0 nothing is sent.
      if (window > 0 && c.received - acked >= window / 2) {
        std::string ack;
        PutBE(ack, static_cast<std::uint32_t>(c.received), 4);
        if (!c.WriteAll(Chunked(2, 3, 0, ack))) return fail("ack write");
        acked = c.received;
      }
      if (s.body.size() < s.length) continue;
      s.open = false;
      const std::string& body = s.body;
      // Callers check the size first. The unsigned casts keep bytes of 0x80 and above from being
      // sign-extended.
      auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(
            static_cast<unsigned char>(body[at]) << 24 | static_cast<unsigned char>(body[at + 1]) << 16 |
            static_cast<unsigned char>(body[at + 2]) << 8 | static_cast<unsigned char>(body[at + 3]));
      };
      switch (s.type) {
        case 1:  // set chunk size
          if (body.size() >= 4) chunk_size = u32(0) & 0x7fffffff;
          break;
        case 5:  // window acknowledgement size
          if (body.size() >= 4) window = u32(0);
          break;
        case 4:  // user control
          // "Stream begin" comes before the play's "NetStream.Play.Start" when the stream was
          // published already, after it when the publisher came later.
          if (body.size() >= 2 && body[0] == 0 && body[1] == 0) {
            std::lock_guard lock(mu_);
            // Counts only for the first "stream begin": begun_ is set right after, so a later one
            // leaves from_start_ as it is.
            if (playing_ && !begun_) from_start_ = true;
            begun_ = true;
          }
          // Pings are answered so that the server keeps us.
          if (body.size() >= 6 && body[0] == 0 && body[1] == 6) {
            // The answer is event type 7 with the ping's own four bytes.
            std::string pong("\x00\x07", 2);
            pong += body.substr(2, 4);
            if (!c.WriteAll(Chunked(2, 4, 0, pong))) return fail("ping write");
          }
          break;
        case 20: {  // AMF0 command
          const std::string word = CommandWord(body);
          // Replies are told apart by `step`, not by their transaction number; a further _result
          // after the play is ignored.
          if (word == "_result" && step == 0) {
            if (!c.WriteAll(Chunked(3, 20, 0, AmfString("createStream") + AmfNumber(2) + AmfNull()))) {
              return fail("createStream write");
            }
            step = 1;
          } else if (word == "_result" && step == 1) {
            // The new stream's id is the number that ends the reply.
            std::uint32_t msid = 1;
            // The last 9 bytes should be a number: marker 0 and an 8-byte double. If the marker
            // does not fit, id 1 is used.
            if (body.size() >= 9 && body[body.size() - 9] == 0) {
              std::uint64_t bits =
                  static_cast<std::uint64_t>(u32(body.size() - 8)) << 32 | u32(body.size() - 4);
              msid = static_cast<std::uint32_t>(std::bit_cast<double>(bits));
            }
            if (!c.WriteAll(
                    Chunked(8, 20, msid, AmfString("play") + AmfNumber(0) + AmfNull() + AmfString(key)))) {
              return fail("play write");
            }
            step = 2;
          } else if (word == "NetStream.Play.Start") {
            std::lock_guard lock(mu_);
            playing_ = true;
            cv_.notify_all();
          } else if (word == "_error" || word.find("Failed") != std::string::npos ||
                     word.find("StreamNotFound") != std::string::npos) {
            return fail("server refused: " + word);
          }
          break;
        }
        case RtmpMessage::kAudio:
        case RtmpMessage::kVideo: {
          RtmpMessage m;
          m.type = s.type;
          m.timestamp = s.timestamp;
          m.arrived = c.last_rx;
          if (!body.empty()) {
            // A first byte of 0x17 gives frame type 1 and codec 7, an H.264 key frame. For audio,
            // 0xAF gives sound format 10, which moves to codec.
            m.frame_type = static_cast<unsigned char>(body[0]) >> 4;
            m.codec = body[0] & 0x0f;
            if (s.type == RtmpMessage::kAudio) {
              m.codec = m.frame_type;  // the sound format sits in the high nibble
              m.frame_type = -1;
            }
          }
          if (body.size() >= 2) m.packet_type = static_cast<unsigned char>(body[1]);
          std::lock_guard lock(mu_);
          media_.push_back(m);
          cv_.notify_all();
          break;
        }
        default:
          break;
      }
    }
  } catch (const std::runtime_error&) {
    // The reads in Be() end here, also when the destructor shuts the socket down.
    fail("end of stream");
  }
}

bool RtmpReader::Ready(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return playing_ || ended_; });
  // A reader that has ended is not ready, even if its play was accepted earlier.
  return playing_ && !ended_;
}

std::optional<RtmpMessage> RtmpReader::FirstPicture(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<RtmpMessage> found;
  // The messages are searched before ended_ is looked at, so a picture that came before the
  // connection ended is still returned.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& m : media_) {
      if (m.Picture()) {
        found = m;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

bool RtmpReader::Pictures(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto count = [&] {
    std::size_t k = 0;
    for (const auto& m : media_) k += m.Picture() ? 1 : 0;
    return k;
  };
  cv_.wait_for(lock, timeout, [&] { return count() >= n || ended_; });
  // Counted again because the wait also ends on a timeout or a closed connection. With n = 0 the
  // result is true at once.
  return count() >= n;
}

std::vector<RtmpMessage> RtmpReader::Media() const {
  std::lock_guard lock(mu_);
  return media_;
}

bool RtmpReader::FromTheStart() const {
  std::lock_guard lock(mu_);
  return from_start_;
}

std::string RtmpReader::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

}  // namespace tarvix::testing
