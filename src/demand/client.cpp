/*
 * Runs streaming HTTP requests on the caller's own thread: bytes move only while a caller waits in
 * Get or Read. Get prepares an easy handle, drives it until the headers are in, then hands the
 * Transfer itself over as the response body. Later reads drive the same handle further and drain
 * what its callback buffered. The client's multi handle, with its connection cache, serves one
 * request at a time; an overlapping one gets a multi handle of its own.
 */
#include "demand/client.hpp"

#include <curl/curl.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "demand/request.hpp"
#include "demand/trust.hpp"

namespace tarvix::demand {
// One request: an easy handle in a multi handle, driven by whoever waits for headers or body.
class Transfer final : public Body {
 public:
  Transfer(HttpClient& client, std::stop_token token) : token_(std::move(token)) {
    // The lock is kept until the Transfer is destroyed, not just until Get returns, so an open
    // body keeps the shared handle to itself. As a std::mutex lock, it must be released on the
    // thread that took it.
    if (client.cache_mu_.try_lock()) {
      lock_ = std::unique_lock(client.cache_mu_, std::adopt_lock);
      multi_ = static_cast<CURLM*>(client.cache_);
    } else {
      own_multi_ = curl_multi_init();
      multi_ = own_multi_;
    }
    easy_.on_body = [this](std::string_view bytes) {
      pending_.append(bytes);
      return true;
    };
  }

  ~Transfer() override {
    wake_.reset();  // no wake-up may reach a handle that is going away
    if (added_) curl_multi_remove_handle(multi_, Handle());
    if (own_multi_) curl_multi_cleanup(own_multi_);
  }

  std::optional<RequestError> Start(const std::string& url, const std::vector<std::string>& headers,
                                    const ClientOptions& opts) {
    if (!multi_) return RequestError{RequestError::kTransport, "cannot set up an HTTP transfer"};
    if (auto err = easy_.Prepare(url, headers, opts)) return err;
    if (curl_multi_add_handle(multi_, Handle()) != CURLM_OK) {
      return RequestError{RequestError::kTransport, "cannot start an HTTP transfer"};
    }
    added_ = true;
    // A token that has already stopped runs the callback right here; libcurl remembers the
    // wake-up, so the next poll returns at once.
    wake_.emplace(token_, Wake{multi_});
    return std::nullopt;
  }

  // Drives the transfer until the final answer's headers are in (or it ended).
  std::optional<RequestError> AwaitHeaders() {
    if (!Drive([this] { return easy_.HeadersDone(); }))
      return RequestError{RequestError::kCanceled, "context canceled"};
    // A failure after the headers is left for Read, which reports it once the buffered bytes are
    // gone.
    if (!easy_.HeadersDone() && easy_.Failed())
      return RequestError{RequestError::kTransport, easy_.ErrorText()};
    return std::nullopt;
  }

  long Status() const { return easy_.Status(); }
  std::string ContentType() const { return easy_.ContentType(); }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (n == 0) return 0;
    if (!Drive([this] { return pos_ < pending_.size(); }))
      return base::Fail(base::Error::Plain("context canceled"));
    if (pos_ < pending_.size()) {
      std::size_t k = std::min(n, pending_.size() - pos_);
      std::memcpy(buf, pending_.data() + pos_, k);
      pos_ += k;
      // With 10 bytes buffered and n = 4, reads return 4, 4 and 2; the last one resets the buffer,
      // so new bytes start at offset 0.
      if (pos_ == pending_.size()) {
        pending_.clear();
        pos_ = 0;
      }
      return k;
    }
    if (!easy_.Failed()) return 0;
    return base::Fail(base::Error::Plain(easy_.ErrorText()));
  }

 private:
  struct Wake {
    CURLM* multi;
    void operator()() const { curl_multi_wakeup(multi); }
  };

  CURL* Handle() const { return static_cast<CURL*>(easy_.Handle()); }

  // Performs and waits until ready() or the transfer's end; false when the token stopped.
  template <class Ready>
  bool Drive(Ready ready) {
    while (!ready() && !easy_.Finished()) {
      if (token_.stop_requested()) return false;
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
        easy_.Finish(CURLE_FAILED_INIT, curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == Handle()) easy_.Finish(msg->data.result, nullptr);
      }
      // The perform call may have run the callback that makes ready() true; polling now could hold
      // those bytes back for up to a second.
      if (ready() || easy_.Finished()) break;
      if (token_.stop_requested()) return false;
      // Wake cuts this wait short on a stop, even one that lands between the check above and this
      // call.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    return !token_.stop_requested() || ready() || easy_.Finished();
  }

  std::stop_token token_;
  std::unique_lock<std::mutex> lock_;
  CURLM* own_multi_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  std::string pending_;
  std::size_t pos_ = 0;
  // Destroyed after the multi handle let go of it (see the destructor).
  Easy easy_;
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
  // Comes last because t is empty after the move.
  r.body = std::move(t);
  return r;
}

std::shared_ptr<HttpClient> NewClient(ClientOptions opts) {
  // Computes the process-wide trust pool here, so that the first request need not wait for it.
  RootCAs();
  return std::make_shared<HttpClient>(std::move(opts));
}

}  // namespace tarvix::demand
