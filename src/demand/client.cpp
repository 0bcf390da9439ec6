#include "demand/client.hpp"

#include <curl/curl.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "base/text.hpp"
#include "demand/trust.hpp"

namespace tarvix::demand {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

// Statuses libcurl follows when the answer names a Location.
bool Followed(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

// One request: an easy handle in a multi handle, driven by whoever waits for headers or body.
class Transfer final : public Body {
 public:
  Transfer(HttpClient& client, std::stop_token token) : token_(std::move(token)) {
    if (client.cache_mu_.try_lock()) {
      lock_ = std::unique_lock(client.cache_mu_, std::adopt_lock);
      multi_ = static_cast<CURLM*>(client.cache_);
    } else {
      own_multi_ = curl_multi_init();
      multi_ = own_multi_;
    }
    easy_ = curl_easy_init();
    errbuf_[0] = '\0';
  }

  ~Transfer() override {
    wake_.reset();  // no wake-up may reach a handle that is going away
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (url_) curl_url_cleanup(url_);
    curl_slist_free_all(headers_);
    curl_slist_free_all(connect_to_);
    if (own_multi_) curl_multi_cleanup(own_multi_);
  }

  std::optional<RequestError> Start(const std::string& url, const std::vector<std::string>& headers,
                                    const ClientOptions& opts) {
    if (!multi_ || !easy_) return RequestError{RequestError::kTransport, "cannot set up an HTTP transfer"};
    url_ = curl_url();
    if (!url_) return RequestError{RequestError::kTransport, "cannot set up an HTTP transfer"};
    if (CURLUcode uc = curl_url_set(url_, CURLUPART_URL, url.c_str(), CURLU_ALLOW_SPACE | CURLU_URLENCODE);
        uc != CURLUE_OK) {
      return RequestError{RequestError::kBadRequest, curl_url_strerror(uc)};
    }
    for (const auto& h : headers) headers_ = curl_slist_append(headers_, h.c_str());
    for (const auto& c : opts.connect_to) connect_to_ = curl_slist_append(connect_to_, c.c_str());

    curl_easy_setopt(easy_, CURLOPT_CURLU, url_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    if (connect_to_) curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A silent peer that vanished is noticed by keep-alive probes, as with a dialer's defaults.
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (const RootPool* pool = RootCAs()) {
      // The pool replaces libcurl's built-in file and directory; a directory left set would
      // still add its certificates.
      curl_blob blob{const_cast<char*>(pool->pem.data()), pool->pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      return RequestError{RequestError::kTransport, "cannot start an HTTP transfer"};
    }
    added_ = true;
    wake_.emplace(token_, Wake{multi_});
    return std::nullopt;
  }

  // Drives the transfer until the final answer's headers are in (or it ended).
  std::optional<RequestError> AwaitHeaders() {
    if (!Drive([this] { return headers_done_; }))
      return RequestError{RequestError::kCanceled, "context canceled"};
    if (!headers_done_ && result_ != CURLE_OK) return RequestError{RequestError::kTransport, ErrorText()};
    return std::nullopt;
  }

  long Status() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  std::string ContentType() const {
    char* ct = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &ct);
    return ct ? ct : "";
  }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (n == 0) return 0;
    if (!Drive([this] { return pos_ < pending_.size(); }))
      return base::Fail(base::Error::Plain("context canceled"));
    if (pos_ < pending_.size()) {
      std::size_t k = std::min(n, pending_.size() - pos_);
      std::memcpy(buf, pending_.data() + pos_, k);
      pos_ += k;
      if (pos_ == pending_.size()) {
        pending_.clear();
        pos_ = 0;
      }
      return k;
    }
    if (result_ == CURLE_OK) return 0;
    return base::Fail(base::Error::Plain(ErrorText()));
  }

 private:
  struct Wake {
    CURLM* multi;
    void operator()() const { curl_multi_wakeup(multi); }
  };

  std::string ErrorText() const { return errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(result_); }

  // Performs and waits until ready() or the transfer's end; false when the token stopped.
  template <class Ready>
  bool Drive(Ready ready) {
    while (!ready() && !finished_) {
      if (token_.stop_requested()) return false;
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
        Finish(CURLE_FAILED_INIT, curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) Finish(msg->data.result, nullptr);
      }
      if (ready() || finished_) break;
      if (token_.stop_requested()) return false;
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    return !token_.stop_requested() || ready() || finished_;
  }

  void Finish(CURLcode rc, const char* text) {
    finished_ = true;
    result_ = rc;
    if (text && !errbuf_[0]) std::snprintf(errbuf_, sizeof errbuf_, "%s", text);
    // An answer that ended before its headers were judged final is final after all.
    headers_done_ = headers_done_ || rc == CURLE_OK;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::string_view line(data, size * n);
    if (self->headers_done_) return size * n;  // trailers
    if (line.starts_with("HTTP/")) {
      self->has_location_ = false;
    } else if (StartsWithFold(line, "location:")) {
      self->has_location_ = true;
    } else if (line == "\r\n" || line == "\n") {
      long code = self->Status();
      bool interim = code >= 100 && code < 200;
      if (!interim && !(Followed(code) && self->has_location_)) self->headers_done_ = true;
    }
    return size * n;
  }

  static size_t OnData(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    self->headers_done_ = true;
    self->pending_.append(data, size * n);
    return size * n;
  }

  std::stop_token token_;
  std::unique_lock<std::mutex> lock_;
  CURLM* own_multi_ = nullptr;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  CURLU* url_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  bool added_ = false;
  bool headers_done_ = false;
  bool has_location_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE];
  std::string pending_;
  std::size_t pos_ = 0;
  // Last member: destroyed first, before the handles it wakes.
  std::optional<std::stop_callback<Wake>> wake_;
};

HttpClient::HttpClient(ClientOptions opts) : opts_(std::move(opts)) {
  GlobalInit();
  cache_ = curl_multi_init();
}

HttpClient::~HttpClient() {
  std::lock_guard lock(cache_mu_);  // a request still open would be a caller's bug; wait for it
  curl_multi_cleanup(static_cast<CURLM*>(cache_));
}

std::expected<Response, RequestError> HttpClient::Get(std::stop_token token, const std::string& url,
                                                      const std::vector<std::string>& headers) {
  auto t = std::make_unique<Transfer>(*this, std::move(token));
  if (auto err = t->Start(url, headers, opts_)) return std::unexpected(std::move(*err));
  if (auto err = t->AwaitHeaders()) return std::unexpected(std::move(*err));
  Response r;
  r.status = t->Status();
  r.content_type = t->ContentType();
  r.body = std::move(t);
  return r;
}

std::shared_ptr<HttpClient> NewClient(ClientOptions opts) {
  RootCAs();
  return std::make_shared<HttpClient>(std::move(opts));
}

}  // namespace tarvix::demand
