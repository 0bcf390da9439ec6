// The parts of one control-channel connection that Channel drives on its loop: the easy handle's
// setup, the judgement of when the final answer's headers are in, the event-stream parser, the
// decoding of a refusal, and what an answer comes to. Each object here belongs to one connection
// and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "demand/client.hpp"

namespace tarvix::demand {

// Bytes of a refusal that are read and judged; the rest is ignored.
inline constexpr std::size_t kRefusalLimit = 4096;
// The longest line of an event stream, with its line end.
inline constexpr std::size_t kMaxLine = 65536;

// libcurl's process-wide set-up, once; any thread.
void GlobalInit();

// One GET on a libcurl easy handle, set up as client.hpp documents (trust, TLS, proxies,
// connect time-out, redirects, keep-alive, the "connect to" seam). The handle must have left
// any multi handle before the Easy is destroyed.
class Easy {
 public:
  Easy();
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  // Sets up the GET of url with the extra header lines; kBadRequest for an unusable address.
  std::optional<RequestError> Prepare(const std::string& url, const std::vector<std::string>& headers,
                                      const ClientOptions& opts);
  void* Handle() const { return easy_; }  // the CURL*

  // Called once, when the final answer's headers are in (no interim answer, no redirect that
  // is followed); false aborts the transfer.
  std::function<bool()> on_headers;
  // Called with each piece of the final answer's body; false aborts the transfer.
  std::function<bool(std::string_view)> on_body;

  // The transfer ended with the CURLcode rc; text, when given, is the failure's description.
  void Finish(int rc, const char* text);
  bool Finished() const { return finished_; }
  bool Failed() const { return result_ != 0; }
  bool HeadersDone() const { return headers_done_; }
  long Status() const;
  std::string ContentType() const;  // as sent, empty when absent
  // The failure's description, once Finish has been called with an error.
  std::string ErrorText() const;

  // libcurl's header and write callbacks.
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnData(char* data, std::size_t size, std::size_t n, void* self);

 private:
  bool MarkHeadersDone();

  void* easy_ = nullptr;  // CURL*
  void* url_ = nullptr;   // CURLU*
  void* headers_ = nullptr;
  void* connect_to_ = nullptr;
  bool headers_done_ = false;
  bool has_location_ = false;
  bool finished_ = false;
  int result_ = 0;
  std::string errbuf_;  // CURL_ERROR_SIZE bytes that libcurl writes into
};

// The lines of an event stream as they arrive, in pieces of any size. A "data:" line whose value
// is "start" or "stop" (any case, blanks around it, CRs before the line end ignored) is a wish.
class EventParser {
 public:
  using WantFunc = std::function<void(bool)>;
  // Takes bytes and calls on_want for each wish among the lines they complete. Once a line
  // grows past kMaxLine, the "demand.dropped" error, and nothing more may be fed.
  base::Error Feed(std::string_view bytes, const WantFunc& on_want);
  // The stream ended normally: a last line without its line end counts too.
  void End(const WantFunc& on_want);

 private:
  std::string buf_;
};

// The error for a 200 answer that is not an event stream, from its first kRefusalLimit bytes:
// a JSON {"error": ...} is a coded refusal, anything else an unexpected format.
base::Error DecodeRefusal(std::string_view body);

// "demand.connect_failed" with detail.
base::Error ConnectFailed(std::string detail);

// What one connection's answer comes to. The final answer's headers decide: a 200 event stream,
// whose data lines are wishes; a 200 answer of another type, a refusal judged by its first
// kRefusalLimit bytes; any other status, a failure. The body's pieces follow as they arrive.
class Answer {
 public:
  // The final answer's headers are in; false when the answer has failed and wants no body.
  bool Headers(long status, std::string_view content_type);
  // A piece of the body, on_want called for each wish it completes; false once no more is
  // wanted (a refusal read far enough, an over-long line).
  bool Body(std::string_view bytes, const EventParser::WantFunc& on_want);
  // The transfer has ended, `failed` or not, with the transport's error text (which only an
  // answer still undecided or a broken event stream tells). The connection's error, or none for
  // an event stream that ended normally (its last line without a line end counts too).
  base::Error End(bool failed, std::string error_text, const EventParser::WantFunc& on_want);

 private:
  enum class Mode { kUndecided, kStream, kRefusal, kFailed };
  Mode mode_ = Mode::kUndecided;
  EventParser parser_;
  std::string refusal_;  // the first bytes of a refusal
  base::Error failure_;  // decided before the transfer ended
};

}  // namespace tarvix::demand
