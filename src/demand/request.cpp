/*
 * Carries one control-channel GET from libcurl set-up to a final verdict. Easy prepares the
 * transfer, and its callbacks watch the header lines of each hop until one answer is judged final,
 * then pass body pieces on. Answer takes that status and content type first, then the body, then
 * the end of the transfer, and turns them into start/stop wishes or one error. It sends stream
 * bytes through EventParser and keeps the start of a refusal for DecodeRefusal. The mode chosen
 * from the headers steers the later steps, so Headers must come before Body.
 */
#include "demand/request.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include <mutex>

#include "base/json.hpp"
#include "base/text.hpp"
#include "demand/trust.hpp"
#include "faults/faults.hpp"

namespace tarvix::demand {
namespace {

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

// Statuses libcurl follows when the answer names a Location.
bool Followed(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

CURL* Curl(void* p) {
  return static_cast<CURL*>(p);
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy::Easy() : errbuf_(CURL_ERROR_SIZE, '\0') {
  GlobalInit();
  easy_ = curl_easy_init();
}

Easy::~Easy() {
  // The easy handle goes first because it still refers to the URL handle and both lists, which
  // libcurl uses without owning.
  if (easy_) curl_easy_cleanup(Curl(easy_));
  if (url_) curl_url_cleanup(static_cast<CURLU*>(url_));
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
  curl_slist_free_all(static_cast<curl_slist*>(connect_to_));
}

// Call this once per Easy, before the transfer starts: it stores the URL handle and lists in
// members that only the destructor frees.
std::optional<RequestError> Easy::Prepare(const std::string& url, const std::vector<std::string>& headers,
                                          const ClientOptions& opts) {
  if (!easy_) return RequestError{RequestError::kTransport, "cannot set up an HTTP transfer"};
  auto* u = curl_url();
  url_ = u;
  if (!u) return RequestError{RequestError::kTransport, "cannot set up an HTTP transfer"};
  if (CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_ALLOW_SPACE | CURLU_URLENCODE);
      uc != CURLUE_OK) {
    return RequestError{RequestError::kBadRequest, curl_url_strerror(uc)};
  }
  curl_slist* header_list = nullptr;
  for (const auto& h : headers) header_list = curl_slist_append(header_list, h.c_str());
  headers_ = header_list;
  curl_slist* connect_list = nullptr;
  for (const auto& c : opts.connect_to) connect_list = curl_slist_append(connect_list, c.c_str());
  connect_to_ = connect_list;

  CURL* easy = Curl(easy_);
  curl_easy_setopt(easy, CURLOPT_CURLU, u);
  // Keeps libcurl from using signals for time-outs, which would disturb a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf_.data());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
  if (connect_list) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_list);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Without this, a proxy's reply to CONNECT would reach OnHeader too, and its blank line could
  // pass for the end of the final headers.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A silent peer that vanished is noticed by keep-alive probes, as with a dialer's defaults.
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  // A request that ends during a name lookup leaves the resolver thread to finish alone instead of
  // waiting for it: a stop must not wait for a slow name server (nor hold up the event loop).
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  // This names a minimum, not an exact version, and applies with or without a root pool.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (const RootPool* pool = RootCAs()) {
    // The pool replaces libcurl's built-in file and directory; a directory left set would
    // still add its certificates.
    curl_blob blob{const_cast<char*>(pool->pem.data()), pool->pem.size(), CURL_BLOB_NOCOPY};
    // NOCOPY makes libcurl read the pool's own bytes during the transfer, which works because the
    // pool stays unchanged until the process ends.
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Easy::OnHeader);
  // The callbacks get this object's address, so the Easy must stay where it is while the transfer
  // runs.
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Easy::OnData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  return std::nullopt;
}

void Easy::Finish(int rc, const char* text) {
  finished_ = true;
  result_ = rc;
  // A message libcurl has already written to the buffer is kept; text only fills an empty one.
  if (text && !errbuf_[0]) std::snprintf(errbuf_.data(), errbuf_.size(), "%s", text);
  // An answer that ended before its headers were judged final is final after all.
  if (rc == CURLE_OK) MarkHeadersDone();
}

long Easy::Status() const {
  long code = 0;
  curl_easy_getinfo(Curl(easy_), CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::string Easy::ContentType() const {
  char* ct = nullptr;
  curl_easy_getinfo(Curl(easy_), CURLINFO_CONTENT_TYPE, &ct);
  return ct ? ct : "";
}

std::string Easy::ErrorText() const {
  if (errbuf_[0]) return std::string(errbuf_.c_str());
  return curl_easy_strerror(static_cast<CURLcode>(result_));
}

// Runs on_headers at most once. Only that first call can return false; later calls return true
// without asking again.
bool Easy::MarkHeadersDone() {
  if (headers_done_) return true;
  headers_done_ = true;
  return !on_headers || on_headers();
}

// Finds the final answer among several header blocks. With a 302 carrying a Location and then a
// 200, the first blank line is passed over and the second calls MarkHeadersDone. Returning 0 for a
// non-empty line makes libcurl abort.
std::size_t Easy::OnHeader(char* data, std::size_t size, std::size_t n, void* self_ptr) {
  auto* self = static_cast<Easy*>(self_ptr);
  std::string_view line(data, size * n);
  if (self->headers_done_) return size * n;  // trailers
  if (line.starts_with("HTTP/")) {
    // Each status line opens a new block, so a Location seen on an earlier hop must not count for
    // this one.
    self->has_location_ = false;
  } else if (StartsWithFold(line, "location:")) {
    self->has_location_ = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = self->Status();
    bool interim = code >= 100 && code < 200;
    if (!interim && !(Followed(code) && self->has_location_) && !self->MarkHeadersDone()) return 0;
  }
  return size * n;
}

std::size_t Easy::OnData(char* data, std::size_t size, std::size_t n, void* self_ptr) {
  auto* self = static_cast<Easy*>(self_ptr);
  if (!self->MarkHeadersDone()) return 0;
  if (self->on_body && !self->on_body(std::string_view(data, size * n))) return 0;
  return size * n;
}

// Bytes are gathered in buf_ until a line end arrives, so "data: st" followed by "art\n" gives one
// wish. on_want must not feed or end this same parser, because buf_ is being walked while it runs.
base::Error EventParser::Feed(std::string_view bytes, const WantFunc& on_want) {
  auto handle = [&](std::string_view line) {
    while (line.ends_with('\r')) line.remove_suffix(1);
    // Each data line is judged alone and other fields are ignored; "data: Start\r" becomes "start"
    // and calls on_want(true).
    if (!line.starts_with("data:")) return;
    std::string value = base::ToLower(base::Trim(line.substr(5)));
    if (value != "start" && value != "stop") return;
    if (on_want) on_want(value == "start");
  };
  buf_.append(bytes);
  std::size_t start = 0;  // first byte of the line being collected
  for (;;) {
    auto nl = buf_.find('\n', start);
    if (nl == std::string::npos || nl + 1 - start > kMaxLine) break;
    handle(std::string_view(buf_).substr(start, nl - start));
    start = nl + 1;
  }
  buf_.erase(0, start);
  // What is left has no usable line end. 65535 bytes may still be completed by a line end, but
  // 65536 already leave no room for it. Wishes from earlier lines have been reported by then.
  if (buf_.size() >= kMaxLine) {
    return faults::With(faults::DemandDropped(),
                        fmt::format("a line of the event stream exceeds {} bytes", kMaxLine));
  }
  return {};
}

void EventParser::End(const WantFunc& on_want) {
  if (buf_.empty()) return;
  std::string last = std::move(buf_);
  buf_.clear();
  last += '\n';
  // The result can be dropped: after a successful Feed at most 65535 bytes remain, so the added
  // line end still fits kMaxLine.
  Feed(last, on_want);
}

base::Error DecodeRefusal(std::string_view body) {
  std::string got(body.substr(0, kRefusalLimit));
  std::string reason;
  auto v = base::json::ParseExact(got);
  // DecodeObject returns an error, so "!" means success. {"error":"manage_unavailable"} gives
  // DemandUnavailable, another non-empty reason gives DemandRefused with that reason, and an empty
  // one falls through to the bad-format error.
  if (v && !base::json::DecodeObject(*v, "refusal", {base::json::Bind("error", reason, "refusal.error")})) {
    if (reason == "manage_unavailable") return faults::DemandUnavailable();
    if (!reason.empty()) return faults::With(faults::DemandRefused(), reason);
  }
  return faults::With(faults::DemandBadFormat(), base::Trim(got));
}

base::Error ConnectFailed(std::string detail) {
  return faults::With(faults::DemandConnectFailed(), std::move(detail));
}

bool Answer::Headers(long status, std::string_view content_type) {
  if (status != 200) {
    failure_ = ConnectFailed(fmt::format("HTTP {}", status));
    mode_ = Mode::kFailed;
    return false;
  }
  // "text/event-stream; charset=utf-8" selects the stream; a missing type arrives as an empty
  // string and counts as a refusal.
  mode_ = content_type.find("event-stream") == std::string_view::npos ? Mode::kRefusal : Mode::kStream;
  return true;
}

bool Answer::Body(std::string_view bytes, const EventParser::WantFunc& on_want) {
  if (mode_ == Mode::kRefusal) {
    // With 4000 bytes held, a piece of 200 adds only 96 and the result is false. The size never
    // passes the limit, so the subtraction cannot wrap.
    refusal_.append(bytes.substr(0, kRefusalLimit - refusal_.size()));
    return refusal_.size() < kRefusalLimit;  // enough to judge
  }
  if (base::Error err = parser_.Feed(bytes, on_want)) {
    failure_ = std::move(err);
    mode_ = Mode::kFailed;
    return false;
  }
  return true;
}

base::Error Answer::End(bool failed, std::string error_text, const EventParser::WantFunc& on_want) {
  switch (mode_) {
    case Mode::kUndecided:  // no final answer
      return ConnectFailed(std::move(error_text));
    case Mode::kFailed:
      return failure_;
    case Mode::kRefusal:
      // `failed` is ignored here because Body itself aborts the transfer once it has read enough.
      return DecodeRefusal(refusal_);
    case Mode::kStream:
      // A broken stream skips parser_.End, so a half-received last line is never taken as a wish.
      if (failed) return faults::With(faults::DemandDropped(), std::move(error_text));
      parser_.End(on_want);
      return {};
  }
  return {};
}

}  // namespace tarvix::demand
