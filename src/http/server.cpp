// The HTTP/1.1 server on Beast: one io thread drives every socket; a quick request's handler
// runs right there, any other on a small fixed pool of threads that posts its reply back to the
// io thread. A request waits in a bounded queue while no pool thread may take it (all are busy,
// or the untrusted ones' share is); one that finds no place is answered busy at once. Trusted
// and untrusted requests wait in queues of their own, and a freed thread takes a trusted one
// first.
//
// A connection goes Idle (waiting for the first byte of a request) -> Reading (header, then
// body) -> Handling (the handler runs) -> Writing -> Idle again, or Draining (our side
// shut, reading what the client still sends for a moment so it sees the reply, not a reset).
// Idle, the header and the body are timed; a new connection's wait for its first byte counts
// towards the header's time. Idle, Reading and Draining connections may be closed to make room
// for a new one when the connection limit is reached: they hold nothing but their socket. Past
// those, so may a connection whose untrusted request still waits in the queue: the request is
// taken out of the queue unhandled.
//
// Faults: every completion handler of ours catches what it throws and ends its connection. An
// exception thrown inside Beast's own composed operations escapes ioc.run(); the io thread
// catches it, the connection whose operation it was is destroyed while the stack unwinds (its
// destructor leaves its name for the log line), and the loop runs on.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/text.hpp"
#include "base/url.hpp"
#include "http/http.hpp"

namespace tarvix::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = beast::http;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
using boost::system::error_code;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr auto kDrainTime = std::chrono::milliseconds(500);
// At most one line per this interval for each kind of connection-limit event.
constexpr auto kLimitLogInterval = std::chrono::seconds(10);

// A request body that keeps at most `limit` bytes; one byte more stops the read with
// body_limit and sets `truncated`, so a huge body is never buffered. Beast's body concept names
// its members.
// NOLINTBEGIN(readability-identifier-naming)
struct LimitedBody {
  struct value_type {
    std::string data;
    std::size_t limit = 0;
    bool truncated = false;
  };

  class reader {
   public:
    template <bool is_request, class Fields>
    reader(bh::header<is_request, Fields>&, value_type& b) : b_(b) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) b_.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, b_.limit)));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t used = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        std::size_t take = std::min(b.size(), b_.limit - b_.data.size());
        b_.data.append(static_cast<const char*>(b.data()), take);
        used += take;
        if (take < b.size()) {
          b_.truncated = true;
          ec = bh::error::body_limit;
          return used;
        }
      }
      return used;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& b_;
  };
};
// NOLINTEND(readability-identifier-naming)

using Parser = bh::request_parser<LimitedBody>;

// A reply on its way: the serialized header, the handler's own body, then the pieces it shares
// (Response::pieces), sent as one gathered write; the body is never copied into a buffer of its
// own. Asio's gather walks the list once (Beast's own body sequences would walk a long one
// again for every partial write).
// Sends what the socket takes at once, without waiting, in one call with up to IOV_MAX
// buffers: Asio's writes take 64 at a time, and each write on loopback costs more than copying
// the bytes would. Returns the bytes sent; 0 on any error, which the write that follows meets.
std::size_t SendNow(int fd, const std::vector<asio::const_buffer>& buffers) {
  std::vector<iovec> iov;
  iov.reserve(std::min<std::size_t>(buffers.size(), IOV_MAX));
  for (const asio::const_buffer& b : buffers) {
    if (iov.size() == IOV_MAX) break;
    iov.push_back({const_cast<void*>(b.data()), b.size()});
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Drops the first n bytes of buffers.
void Consume(std::vector<asio::const_buffer>& buffers, std::size_t n) {
  std::size_t i = 0;
  while (i < buffers.size() && n >= buffers[i].size()) n -= buffers[i++].size();
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(i));
  if (n > 0 && !buffers.empty()) buffers.front() += n;
}

struct Outgoing {
  std::string head;
  std::string own;
  std::vector<std::string_view> pieces;
  std::vector<std::shared_ptr<const void>> keep;
  std::vector<asio::const_buffer> buffers;
};

std::string EndpointText(const Tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Accept failures that pass (descriptor or memory exhaustion, a peer that gave up).
bool TemporaryAcceptError(int err) {
  switch (err) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// The TLS 1.2 ciphers a current server-side guide calls "intermediate": forward secrecy and
// authenticated encryption only. TLS 1.3 keeps OpenSSL's own list, which is that already.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
// Sessions kept for resumption by identifier; tickets need no room on our side.
constexpr long kTlsSessionCache = 1024;
// A TLS connection opens with a handshake record.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

std::string OpenSslReason(const error_code& ec) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return ec ? ec.message() : "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// A server context for keys; an error says why the pair cannot be used.
base::Result<std::shared_ptr<ssl::context>> MakeTlsContext(const TlsKeys& keys) {
  try {
    ERR_clear_error();
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* c = ctx->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // Every cipher offered is a strong one; choosing in our order rather than the client's keeps
    // a client from settling on the weakest of them.
    SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Idle keep-alive connections give their record buffers back.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_dh_auto(c, 1);
    if (SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1) {
      return base::Fail(base::Error::Plain("tls: cipher list: " + OpenSslReason({})));
    }
    static const unsigned char kSessionContext[] = "admin";
    SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(c, kTlsSessionCache);
    error_code ec;
    ctx->use_certificate_chain(asio::buffer(keys.chain_pem), ec);
    if (ec) return base::Fail(base::Error::Plain("tls: certificate: " + OpenSslReason(ec)));
    ctx->use_private_key(asio::buffer(keys.key_pem), ssl::context::pem, ec);
    if (ec) return base::Fail(base::Error::Plain("tls: key: " + OpenSslReason(ec)));
    if (SSL_CTX_check_private_key(c) != 1) {
      return base::Fail(
          base::Error::Plain("tls: the key does not match the certificate: " + OpenSslReason({})));
    }
    return ctx;
  } catch (const std::exception& e) {
    return base::Fail(base::Error::Plain(std::string("tls: ") + e.what()));
  }
}

// Where a plain-HTTP request on the HTTPS port is sent: the same host and path over https.
// Empty when the request names no usable host.
std::string SecureLocation(std::string_view host, std::string_view target) {
  if (host.empty() || host.find_first_of("/\\?#@ \t") != std::string_view::npos) return {};
  if (!target.starts_with("/") || target.starts_with("//")) target = "/";
  return fmt::format("https://{}{}", host, target);
}

class Session;

// Lets one log line through per kLimitLogInterval.
class Throttle {
 public:
  bool Allow() {
    auto now = std::chrono::steady_clock::now();
    if (now < next_) return false;
    next_ = now + kLimitLogInterval;
    return true;
  }

 private:
  std::chrono::steady_clock::time_point next_{};
};

// What the Server and every Session share. Sessions own it too, so it outlives a Session that
// is destroyed late, with the io context.
struct Shared {
  Handler handler;
  Server::Options opts;
  base::LogFunc log;
  asio::io_context ioc;

  // io thread only
  bool stopping = false;  // shutdown begun: no keep-alive, idle connections closed
  bool closing = false;   // destruction: every connection closed, no new handler starts
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions;  // oldest first
  std::uint64_t next_id = 0;
  std::string faulted_remote;  // peer of a connection dropped by an escaped exception
  Throttle reclaim_log, refuse_log, busy_log;

  // A request's handler, waiting for a pool thread or running there.
  struct Job {
    std::uint64_t session = 0;
    bool trusted = true;
    std::function<void()> fn;
  };
  enum class Admission { kStarted, kQueued, kRefused };

  // guarded by mu
  std::mutex mu;
  std::condition_variable cv;
  std::size_t open_sessions = 0;
  std::size_t running_handlers = 0;  // queued or running
  std::deque<Job> waiting_trusted, waiting_untrusted;
  std::size_t busy_threads = 0, busy_untrusted = 0;  // pool threads running a handler

  // The keys new connections are served with; null for plain HTTP. io thread only.
  std::shared_ptr<ssl::context> tls;

  // Runs the handlers that may block; made by the Server with Options::handler_threads threads.
  std::optional<asio::thread_pool> pool;
  // Set (on the io thread) when destruction begins; a handler still queued then is skipped, as
  // its connection is closed already.
  std::atomic<bool> abandon{false};

  // The server's own diagnostics all report failures.
  void Logf(std::string_view line) const {
    if (log) log(base::Level::kError, line);
  }

  void SessionOpened() {
    std::lock_guard lk(mu);
    ++open_sessions;
  }
  void SessionClosed() {
    {
      std::lock_guard lk(mu);
      --open_sessions;
    }
    cv.notify_all();
  }

  std::size_t Threads() const { return std::max<std::size_t>(opts.handler_threads, 1); }
  std::size_t UntrustedThreads() const {
    return std::clamp<std::size_t>(opts.untrusted_threads, 1, Threads());
  }

  // Runs fn for session's request on the handler pool now, or queues it, or refuses it when its
  // queue has no place. running_handlers counts it from now until it has run (or been skipped or
  // withdrawn), so a shutdown waits for queued requests as for running ones.
  Admission Spawn(std::uint64_t session, bool trusted, std::function<void()> fn) {
    std::lock_guard lk(mu);
    auto& queue = trusted ? waiting_trusted : waiting_untrusted;
    bool free = busy_threads < Threads() && (trusted || busy_untrusted < UntrustedThreads());
    if (free && queue.empty()) {
      ++running_handlers;
      StartLocked(Job{session, trusted, std::move(fn)});
      return Admission::kStarted;
    }
    std::size_t queued = waiting_trusted.size() + waiting_untrusted.size();
    if (queued >= opts.max_queued || (!trusted && waiting_untrusted.size() >= opts.untrusted_queued)) {
      return Admission::kRefused;
    }
    ++running_handlers;
    queue.push_back(Job{session, trusted, std::move(fn)});
    return Admission::kQueued;
  }

  // Takes session's request out of the queue unhandled; false when it is not there (it runs or
  // has run).
  bool Withdraw(std::uint64_t session) {
    std::optional<Job> gone;  // destroyed outside the lock
    {
      std::lock_guard lk(mu);
      for (auto* queue : {&waiting_trusted, &waiting_untrusted}) {
        auto it = std::ranges::find(*queue, session, &Job::session);
        if (it == queue->end()) continue;
        gone = std::move(*it);
        queue->erase(it);
        --running_handlers;
        break;
      }
    }
    if (gone) cv.notify_all();
    return gone.has_value();
  }

  void StartLocked(Job job) {
    ++busy_threads;
    if (!job.trusted) ++busy_untrusted;
    asio::post(*pool, [this, job = std::move(job)]() mutable { Run(std::move(job)); });
  }

  void Run(Job job) {
    job.fn();
    job.fn = nullptr;  // what it holds is released before the count says it is done
    {
      std::lock_guard lk(mu);
      --running_handlers;
      --busy_threads;
      if (!job.trusted) --busy_untrusted;
      // This thread's place goes to the next trusted request, else to an untrusted one if their
      // share allows.
      if (!waiting_trusted.empty()) {
        StartLocked(std::move(waiting_trusted.front()));
        waiting_trusted.pop_front();
      } else if (!waiting_untrusted.empty() && busy_untrusted < UntrustedThreads()) {
        StartLocked(std::move(waiting_untrusted.front()));
        waiting_untrusted.pop_front();
      }
    }
    cv.notify_all();
  }

  // Waits for every queued and running handler; nothing is queued after closing is set.
  void JoinWorkers() { pool->join(); }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Tcp::socket sock, std::shared_ptr<Shared> sh)
      : sh_(std::move(sh)), stream_(std::move(sock)), exec_(stream_.get_executor()), tls_ctx_(sh_->tls) {
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string() : EndpointText(ep);
    // A long reply made of pieces leaves in several writes; with Nagle's algorithm the short
    // end of each would wait for the client's delayed acknowledgement, some 40 ms a time.
    Lowest().socket().set_option(Tcp::no_delay(true), ec);
  }

  // Only an exception that escaped one of Beast's operations destroys a Session that was not
  // closed: the socket closes with it; the bookkeeping is done here and the io thread's catch
  // writes the log line.
  ~Session() {
    if (state_ == State::kClosed || !registered_) return;
    sh_->faulted_remote = remote_;
    sh_->sessions.erase(id_);
    sh_->SessionClosed();
  }

  void Start() {
    id_ = sh_->next_id++;
    sh_->sessions[id_] = weak_from_this();
    registered_ = true;
    sh_->SessionOpened();
    WaitRequest(true);
  }

  bool Idle() const { return state_ == State::kIdle; }
  // Holds no request that a handler has taken on: closing it loses nothing but the socket.
  bool Reclaimable() const {
    return state_ == State::kIdle || state_ == State::kReading || state_ == State::kDraining;
  }
  // Closes the connection if its untrusted request still waits for a pool thread, which then
  // never handles it; false when there is no such request.
  bool ReclaimWaiting() {
    if (state_ != State::kHandling || !waiting_untrusted_ || !sh_->Withdraw(id_)) return false;
    Close();
    return true;
  }

  // Ends the work of a reply that comes later (Response::later): its client is as good as gone.
  void StopLater() {
    if (later_stop_) later_stop_->request_stop();
  }

  // Ends the connection at once; idempotent.
  void Close() {
    if (state_ == State::kClosed) return;
    // A reply still to come is not waited for; its work is told to end.
    StopLater();
    auto hold = std::move(later_hold_);
    // A request still queued is dropped with its connection; its handler may hold the last
    // reference to this session.
    auto keep = waiting_untrusted_ || waiting_trusted_ ? shared_from_this() : nullptr;
    if (keep) sh_->Withdraw(id_);
    state_ = State::kClosed;
    error_code ec;
    Lowest().socket().shutdown(Tcp::socket::shutdown_both, ec);
    Lowest().close();
    sh_->sessions.erase(id_);
    sh_->SessionClosed();
  }

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kDraining, kClosed };

  // The TCP layer: timeouts, the socket.
  beast::tcp_stream& Lowest() { return tls_ ? tls_->next_layer() : stream_; }
  // Runs io(stream) on the stream requests travel on: TLS once the handshake began, else TCP.
  template <class F>
  void Io(F&& io) {
    if (tls_) {
      io(*tls_);
    } else {
      io(stream_);
    }
  }

  // Runs one step of this connection; whatever it throws ends this connection only.
  template <class F>
  void Guarded(F&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      Fault(e.what());
    } catch (...) {
      Fault("unknown exception");
    }
  }

  void Fault(std::string_view what) {
    sh_->Logf(fmt::format("http: panic serving {}: {}", remote_, what));
    Close();
  }

  void WaitRequest(bool first) {
    state_ = State::kIdle;
    if (sh_->stopping || sh_->closing) return Close();
    if (buf_.size() > 0) {  // a pipelined request is already here
      Lowest().expires_after(sh_->opts.header_timeout);
      return ReadHeader();
    }
    Lowest().expires_after(first ? sh_->opts.header_timeout : sh_->opts.idle_timeout);
    Io([&](auto& stream) {
      stream.async_read_some(buf_.prepare(4096),
                             [self = shared_from_this(), first](error_code ec, std::size_t n) {
                               if (self->state_ == State::kClosed) return;
                               self->Guarded([&] {
                                 if (ec) return self->Close();
                                 self->buf_.commit(n);
                                 if (first && self->tls_ctx_) return self->Begin();
                                 if (!first) self->Lowest().expires_after(self->sh_->opts.header_timeout);
                                 self->ReadHeader();
                               });
                             });
    });
  }

  // The first bytes of a connection to the HTTPS port: a TLS handshake, or plain HTTP that gets
  // a redirect. The handshake runs within the first request's header time.
  void Begin() {
    auto first = static_cast<const unsigned char*>(buf_.data().data());
    if (buf_.size() == 0 || first[0] != kTlsHandshakeRecord) {
      redirect_ = true;
      return ReadHeader();
    }
    tls_.emplace(std::move(stream_), *tls_ctx_);
    // The default argument satisfies Beast 1.81's check, which asks for the wrong signature.
    tls_->async_handshake(ssl::stream_base::server, buf_.data(),
                          [self = shared_from_this()](error_code ec, std::size_t used = 0) {
                            if (self->state_ == State::kClosed) return;
                            self->Guarded([&] {
                              if (ec) return self->Close();
                              self->buf_.consume(used);
                              self->ReadHeader();
                            });
                          });
  }

  void ReadHeader() {
    state_ = State::kReading;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(sh_->opts.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(boost::none);
    parser_->get().body().limit = sh_->opts.max_body;
    Io([&](auto& stream) {
      bh::async_read_header(stream, buf_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (self->state_ == State::kClosed) return;
        self->Guarded([&] { self->OnHeader(ec); });
      });
    });
  }

  // True when the request target or one field line is longer than a field may be.
  bool FieldTooLarge() {
    auto& msg = parser_->get();
    std::size_t limit = sh_->opts.max_field_bytes;
    if (msg.target().size() > limit) return true;
    for (const auto& f : msg) {
      if (f.name_string().size() + f.value().size() + 2 > limit) return true;
    }
    return false;
  }

  void OnHeader(error_code ec) {
    // The timeout has closed the socket already; there is nobody to answer.
    if (ec == beast::error::timeout || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == ssl::error::stream_truncated || (ec && ec.category() == asio::error::get_ssl_category()))
      return Close();
    if (ec == bh::error::header_limit) return ReplyError(431, "431 Request Header Fields Too Large");
    if (ec) return ReplyError(400, "400 Bad Request");
    if (FieldTooLarge()) return ReplyError(431, "431 Request Header Fields Too Large");
    auto& msg = parser_->get();
    if (parser_->is_done()) return Dispatch();
    Lowest().expires_after(sh_->opts.body_timeout);
    if (msg.version() >= 11 && base::EqualFold(msg[bh::field::expect], "100-continue") && !redirect_) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Io([&](auto& stream) {
        asio::async_write(stream, asio::buffer(kContinue),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            if (self->state_ == State::kClosed) return;
                            self->Guarded([&] {
                              if (ec) return self->Close();
                              self->ReadBody();
                            });
                          });
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    Io([&](auto& stream) {
      bh::async_read(stream, buf_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (self->state_ == State::kClosed) return;
        self->Guarded([&] {
          if (ec && !(ec == bh::error::body_limit && self->parser_->get().body().truncated)) {
            // A body the parser refused (a broken chunk) is the handler's to report; the
            // connection cannot carry another request after it.
            if (!MalformedBody(ec)) return self->Close();
            self->body_error_ = ec == bh::error::bad_chunk || ec == bh::error::bad_chunk_extension
                                    ? "malformed chunked encoding"
                                    : ec.message();
          }
          self->Dispatch();
        });
      });
    });
  }

  static bool MalformedBody(const error_code& ec) {
    return ec.category() == bh::make_error_code(bh::error::bad_chunk).category() &&
           ec != bh::error::partial_message && ec != bh::error::end_of_stream && ec != bh::error::short_read;
  }

  void Dispatch() {
    state_ = State::kHandling;
    Lowest().expires_never();
    if (sh_->closing) return Close();
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.remote = remote_;
    req.secure = tls_.has_value();
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body().data);
    req.body_truncated = msg.body().truncated;
    req.body_error = std::exchange(body_error_, {});
    keep_alive_ = msg.keep_alive() && !req.body_truncated && req.body_error.empty();
    head_ = req.method == "HEAD";
    version_ = msg.version();
    auto path =
        base::ParseUrl(req.target.starts_with("/") ? fmt::format("http://h{}", req.target) : req.target);
    if (req.target.empty() || !path) return ReplyError(400, "400 Bad Request");
    req.path = path->path.empty() ? "/" : path->path;
    parser_.reset();
    if (redirect_) return Redirect(req);

    if (sh_->opts.quick && sh_->opts.quick(req)) {
      std::optional<Response> res = Handle(req);
      if (res) return Reply(std::move(*res));
      return Close();
    }
    bool trusted = !sh_->opts.trusted || sh_->opts.trusted(req);
    auto admitted = sh_->Spawn(id_, trusted, [self = shared_from_this(), req = std::move(req)]() mutable {
      std::optional<Response> res;
      if (!self->sh_->abandon.load()) res = self->Handle(req);
      // The session is released on the io thread, never here.
      auto exec = self->exec_;
      asio::post(exec, [self = std::move(self), res = std::move(res)]() mutable {
        self->waiting_trusted_ = self->waiting_untrusted_ = false;
        if (self->state_ == State::kClosed) return;
        self->Guarded([&] {
          if (res) return self->Reply(std::move(*res));
          self->Close();
        });
      });
    });
    if (admitted == Shared::Admission::kQueued) (trusted ? waiting_trusted_ : waiting_untrusted_) = true;
    if (admitted != Shared::Admission::kRefused) return;
    if (sh_->busy_log.Allow()) {
      sh_->Logf(
          trusted ? "http: the handler queue is full; answering new requests 503"
                  : "http: untrusted requests fill their share of the handler queue; answering new ones 503");
    }
    Write(sh_->opts.busy);
  }

  // The handler's reply; nullopt when it threw, which is logged here.
  std::optional<Response> Handle(const Request& req) const {
    try {
      return sh_->handler(req);
    } catch (const base::Fatal& f) {
      sh_->Logf(fmt::format("http: panic serving {}: {}", req.remote, f.what));
    } catch (const std::exception& e) {
      sh_->Logf(fmt::format("http: panic serving {}: {}", req.remote, e.what()));
    } catch (...) {
      sh_->Logf(fmt::format("http: panic serving {}: unknown exception", req.remote));
    }
    return std::nullopt;
  }

  // A plain-HTTP request on the HTTPS port: sent to the same host and path over https.
  void Redirect(const Request& req) {
    std::string location = SecureLocation(req.Header("Host"), req.target);
    if (location.empty()) return ReplyError(400, "400 Bad Request: this port speaks HTTPS");
    Response r = PlainError(301, "This port speaks HTTPS: " + location);
    r.SetHeader("Location", location);
    r.close = true;
    Write(std::move(r));
  }

  // Sends a handler's reply, or waits for it when it comes later.
  void Reply(Response r) {
    if (r.later) return Defer(std::move(r.later));
    Write(std::move(r));
  }

  // Hands `later` the means to answer from any thread, and waits: the connection stays in its
  // handling, held by the session itself, and is watched for the client going away, which
  // stops the work (as a shutdown does). A shutdown counts the wait as a running handler.
  void Defer(std::function<void(std::function<void(Response)>, std::stop_token)> later) {
    if (sh_->closing) return Close();
    {
      std::lock_guard lk(sh_->mu);
      ++sh_->running_handlers;
    }
    const std::uint64_t gen = ++later_gen_;
    later_stop_.emplace();
    later_hold_ = shared_from_this();
    if (sh_->stopping) later_stop_->request_stop();
    WatchGone(gen);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // Holds the shared state (so the io context lives while it posts), but not the session: an
    // answer that comes after the connection closed is dropped.
    std::function<void(Response)> answer = [sh = sh_, weak = weak_from_this(), exec = exec_, answered,
                                            gen](Response r) {
      if (answered->exchange(true)) return;
      {
        std::lock_guard lk(sh->mu);
        --sh->running_handlers;
      }
      sh->cv.notify_all();
      asio::post(exec, [weak, gen, r = std::move(r)]() mutable {
        if (auto self = weak.lock()) self->Answered(gen, std::move(r));
      });
    };
    later(std::move(answer), later_stop_->get_token());
  }

  void Answered(std::uint64_t gen, Response r) {
    if (gen != later_gen_ || state_ != State::kHandling || !later_hold_) return;
    auto hold = std::move(later_hold_);
    later_stop_.reset();
    error_code ec;
    stream_.socket().cancel(ec);  // ends the watch
    r.later = nullptr;
    Guarded([&] { Write(std::move(r)); });
  }

  // Watches the socket while a reply is awaited: the client's end of the connection (or a
  // failure) closes it, which stops the work. A client that sends more is still there.
  void WatchGone(std::uint64_t gen) {
    stream_.socket().async_wait(Tcp::socket::wait_read, [self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->later_gen_ || self->state_ != State::kHandling || !self->later_hold_) return;
      char c;
      ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return self->Close();
      if (n < 0) self->WatchGone(gen);
    });
  }

  void ReplyError(int status, std::string_view text) {
    keep_alive_ = false;
    head_ = false;
    version_ = 11;
    Write(PlainError(status, text));
  }

  void Write(Response r) {
    if (sh_->closing) return Close();
    state_ = State::kWriting;
    bool close_after = r.close || !keep_alive_ || sh_->stopping;
    bh::response<bh::empty_body> res;
    res.version(version_ == 10 ? 10 : 11);
    res.result(static_cast<unsigned>(r.status));
    bool has_length = false, has_date = false;
    for (auto& [k, v] : r.headers) {
      if (base::EqualFold(k, "Content-Length")) {
        // Only a HEAD reply may state a length other than its body's.
        if (!head_) continue;
        has_length = true;
      }
      if (base::EqualFold(k, "Date")) has_date = true;
      if (base::EqualFold(k, "Connection") || base::EqualFold(k, "Transfer-Encoding")) continue;
      res.insert(k, v);
    }
    for (const auto& [k, v] : sh_->opts.reply_headers) {
      if (res.find(k) == res.end()) res.insert(k, v);
    }
    if (!has_date) res.set(bh::field::date, base::FormatHttpDate(std::chrono::system_clock::now()));
    bool bodyless = r.status < 200 || r.status == 204 || r.status == 304;
    if (!bodyless && !has_length) res.set(bh::field::content_length, std::to_string(r.BodySize()));
    res.keep_alive(!close_after);
    close_after_ = close_after;

    auto out = std::make_shared<Outgoing>();
    bh::response_serializer<bh::empty_body> sr(res);
    error_code serialized;
    while (!serialized && !sr.is_done()) {
      sr.next(serialized, [&](error_code&, const auto& buffers) {
        for (asio::const_buffer b : beast::buffers_range_ref(buffers)) {
          out->head.append(static_cast<const char*>(b.data()), b.size());
        }
        sr.consume(beast::buffer_bytes(buffers));
      });
    }
    if (serialized) throw boost::system::system_error(serialized);
    if (!head_ && !bodyless) {
      out->own = std::move(r.body);
      out->pieces = std::move(r.pieces);
      out->keep = std::move(r.keep);
    }
    out->buffers.reserve(out->pieces.size() + 2);
    out->buffers.emplace_back(out->head.data(), out->head.size());
    if (!out->own.empty()) out->buffers.emplace_back(out->own.data(), out->own.size());
    for (std::string_view p : out->pieces) {
      if (!p.empty()) out->buffers.emplace_back(p.data(), p.size());
    }
    Lowest().expires_never();
    // Over TLS every byte goes through the record layer, which gathers small pieces itself.
    if (!tls_) Consume(out->buffers, SendNow(stream_.socket().native_handle(), out->buffers));
    Io([&](auto& stream) {
      asio::async_write(stream, out->buffers, [self = shared_from_this(), out](error_code ec, std::size_t) {
        if (self->state_ == State::kClosed) return;
        self->Guarded([&] {
          if (ec) return self->Close();
          if (self->close_after_) return self->Drain();
          self->WaitRequest(false);
        });
      });
    });
  }

  // Shuts our side and reads what the client still sends for a short while: closing with
  // unread data would reset the connection and could destroy the reply before it is read.
  // Over TLS the close_notify alert goes first, and the wait for the client's own is the drain.
  void Drain() {
    state_ = State::kDraining;
    buf_.clear();
    Lowest().expires_after(kDrainTime);
    if (tls_) {
      tls_->async_shutdown([self = shared_from_this()](error_code) {
        if (self->state_ != State::kClosed) self->Close();
      });
      return;
    }
    error_code ec;
    stream_.socket().shutdown(Tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    DrainMore();
  }

  void DrainMore() {
    stream_.async_read_some(buf_.prepare(16384), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->state_ == State::kClosed) return;
      self->Guarded([&] {
        if (ec) return self->Close();
        self->DrainMore();
      });
    });
  }

  std::shared_ptr<Shared> sh_;
  beast::tcp_stream stream_;  // moved into tls_ when a handshake begins
  const asio::any_io_executor exec_;
  std::shared_ptr<ssl::context> tls_ctx_;  // the HTTPS port's keys when it was accepted
  std::optional<TlsStream> tls_;
  bool redirect_ = false;  // plain HTTP on the HTTPS port
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::string remote_;
  std::string body_error_;  // of the request being read
  std::uint64_t id_ = 0;
  bool registered_ = false;
  State state_ = State::kIdle;
  bool keep_alive_ = true, head_ = false, close_after_ = false;
  // Its request was queued for a pool thread; cleared when its handler's outcome comes back.
  bool waiting_trusted_ = false, waiting_untrusted_ = false;
  // A reply that comes later: what stops its work, the session holding itself until then, and
  // which wait it is (a stale answer or watch is ignored).
  std::optional<std::stop_source> later_stop_;
  std::shared_ptr<Session> later_hold_;
  std::uint64_t later_gen_ = 0;
  unsigned version_ = 11;
};

}  // namespace

namespace {

// The io thread. An exception that escapes a handler ends only the operation it came from (see
// the top of this file); the loop logs it and runs on.
void RunIo(Shared& sh) {
  while (true) {
    try {
      sh.ioc.run();
      return;
    } catch (const std::exception& e) {
      sh.Logf(fmt::format("http: panic serving {}: {}", sh.faulted_remote, e.what()));
    } catch (...) {
      sh.Logf(fmt::format("http: panic serving {}: unknown exception", sh.faulted_remote));
    }
    sh.faulted_remote.clear();
  }
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<Shared> sh = std::make_shared<Shared>();
  Tcp::acceptor acceptor{sh->ioc};
  asio::steady_timer retry{sh->ioc};
  std::chrono::milliseconds backoff{0};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(sh->ioc);
  std::jthread io;

  // guarded by sh->mu
  bool serve_called = false;
  bool serve_done = false;
  bool shutdown_begun = false;
  base::Error serve_error;
  base::Error open_error;

  void FinishServing(base::Error err) {
    {
      std::lock_guard lk(sh->mu);
      if (serve_done) return;
      serve_done = true;
      serve_error = std::move(err);
    }
    sh->cv.notify_all();
  }

  // Waits for readiness and accepts with accept4, so the new socket is close-on-exec from its
  // first moment (Asio's own accept leaves it inheritable until someone fixes that).
  void Accept() {
    acceptor.async_wait(Tcp::acceptor::wait_read, [this](error_code ec) {
      if (sh->stopping || sh->closing) return;
      if (ec) return FinishServing(base::Error::Sys("accept", ec.value()));
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      base::UniqueFd fd(::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len,
                                  SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return Accept();
        if (!TemporaryAcceptError(err)) return FinishServing(base::Error::Sys("accept", err));
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        sh->Logf(
            fmt::format("http: Accept error: {}; retrying in {}ms", base::ErrnoText(err), backoff.count()));
        retry.expires_after(backoff);
        retry.async_wait([this](error_code ec) {
          if (!ec && !sh->stopping && !sh->closing) Accept();
        });
        return;
      }
      backoff = std::chrono::milliseconds(0);
      try {
        Admit(std::move(fd), ss.ss_family == AF_INET6);
      } catch (const std::exception& e) {
        sh->Logf(fmt::format("http: cannot serve a new connection: {}", e.what()));
      }
      Accept();
    });
  }

  // Serves the accepted socket fd, or closes it at once when the connection limit is reached and
  // no open connection can make room.
  void Admit(base::UniqueFd fd, bool v6) {
    if (sh->sessions.size() >= sh->opts.max_connections && !Reclaim()) {
      fd.Reset();
      if (sh->refuse_log.Allow()) {
        sh->Logf(
            fmt::format("http: connection limit of {} reached and every connection is busy; closing new "
                        "connections",
                        sh->opts.max_connections));
      }
      return;
    }
    Tcp::socket sock(sh->ioc);
    error_code ec;
    sock.assign(v6 ? Tcp::v6() : Tcp::v4(), fd.Get(), ec);
    if (ec) return;                   // not adopted: fd closes it
    static_cast<void>(fd.Release());  // the socket owns it now
    std::make_shared<Session>(std::move(sock), sh)->Start();
  }

  // Closes the oldest connection that waits (for a request, in one, or to finish closing), else
  // the oldest whose untrusted request waits for a pool thread; false when every connection is
  // busy with a request.
  bool Reclaim() {
    std::shared_ptr<Session> oldest;
    for (auto& [id, w] : sh->sessions) {
      if (auto s = w.lock(); s && s->Reclaimable()) {
        oldest = std::move(s);
        break;
      }
    }
    if (oldest) {
      oldest->Close();
    } else if (!ReclaimWaiting()) {
      return false;
    }
    if (sh->reclaim_log.Allow()) {
      sh->Logf(
          fmt::format("http: connection limit of {} reached; closing the oldest waiting connections to "
                      "admit new ones",
                      sh->opts.max_connections));
    }
    return true;
  }

  bool ReclaimWaiting() {
    std::vector<std::shared_ptr<Session>> all;  // Close() changes the map
    for (auto& [id, w] : sh->sessions) {
      if (auto s = w.lock()) all.push_back(std::move(s));
    }
    return std::ranges::any_of(all, [](const auto& s) { return s->ReclaimWaiting(); });
  }

  // io thread: stop accepting and close the connections that wait for a request.
  void BeginStop() {
    sh->stopping = true;
    error_code ec;
    acceptor.close(ec);
    retry.cancel();
    std::vector<std::shared_ptr<Session>> idle;
    std::vector<std::shared_ptr<Session>> waiting;
    for (auto& [id, w] : sh->sessions) {
      if (auto s = w.lock(); s && s->Idle())
        idle.push_back(std::move(s));
      else if (s)
        waiting.push_back(std::move(s));
    }
    for (auto& s : idle) s->Close();
    // Replies that come later are asked to come now.
    for (auto& s : waiting) s->StopLater();
    {
      std::lock_guard lk(sh->mu);
      shutdown_begun = true;
    }
    FinishServing({});
  }

  // io thread: close everything.
  void CloseAll() {
    sh->closing = true;
    sh->abandon.store(true);
    BeginStop();
    std::vector<std::shared_ptr<Session>> all;
    for (auto& [id, w] : sh->sessions) {
      if (auto s = w.lock()) all.push_back(std::move(s));
    }
    for (auto& s : all) s->Close();
  }
};

Server::Server(base::UniqueFd listen_fd, Handler handler, Options opts, base::LogFunc log)
    : impl_(std::make_unique<Impl>()) {
  auto& sh = *impl_->sh;
  sh.handler = std::move(handler);
  sh.opts = opts;
  sh.log = std::move(log);
  sh.pool.emplace(std::max<std::size_t>(opts.handler_threads, 1));
  if (opts.tls) {
    auto ctx = MakeTlsContext(*opts.tls);
    if (ctx) {
      sh.tls = std::move(*ctx);
    } else {
      impl_->open_error = ctx.error();
    }
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listen_fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    impl_->open_error = base::Error::Sys("getsockname", errno);
  } else {
    ::fcntl(listen_fd.Get(), F_SETFD, FD_CLOEXEC);
    error_code ec;
    impl_->acceptor.assign(ss.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4(), listen_fd.Get(), ec);
    if (ec) {
      impl_->open_error = base::Error::Sys("listen", ec.value());
    } else {
      static_cast<void>(listen_fd.Release());  // the acceptor owns it now
    }
  }
  listen_fd.Reset();  // closes it unless the acceptor took it
  impl_->io = std::jthread([&sh] { RunIo(sh); });
}

Server::~Server() {
  auto* impl = impl_.get();
  auto& sh = *impl->sh;
  std::promise<void> closed;
  asio::post(sh.ioc, [impl, &closed] {
    impl->CloseAll();
    closed.set_value();
  });
  closed.get_future().wait();
  sh.JoinWorkers();
  impl->work.reset();
  impl->io.join();
}

base::Error Server::Serve() {
  auto* impl = impl_.get();
  auto& sh = *impl->sh;
  {
    std::lock_guard lk(sh.mu);
    if (impl->serve_called) return base::Error::Plain("http: Server.serve called twice");
    impl->serve_called = true;
    if (impl->open_error) return impl->open_error;
    if (impl->shutdown_begun) return {};
  }
  asio::post(sh.ioc, [impl] {
    if (!impl->sh->stopping) impl->Accept();
  });
  std::unique_lock lk(sh.mu);
  sh.cv.wait(lk, [&] { return impl->serve_done; });
  return impl->serve_error;
}

bool Server::Ping(std::chrono::milliseconds deadline) {
  // Shared with the task: it may run after this call has given up waiting.
  auto answered = std::make_shared<std::promise<void>>();
  auto future = answered->get_future();
  asio::post(impl_->sh->ioc, [answered] { answered->set_value(); });
  return future.wait_for(deadline) == std::future_status::ready;
}

base::Error Server::SetTls(const TlsKeys& keys) {
  auto ctx = MakeTlsContext(keys);
  if (!ctx) return ctx.error();
  auto set = std::make_shared<std::promise<base::Error>>();
  auto done = set->get_future();
  asio::post(impl_->sh->ioc, [sh = impl_->sh.get(), set, ctx = std::move(*ctx)]() mutable {
    if (!sh->tls) return set->set_value(base::Error::Plain("tls: the server speaks plain HTTP"));
    sh->tls = std::move(ctx);
    set->set_value({});
  });
  return done.get();
}

bool Server::Shutdown(std::chrono::milliseconds deadline) {
  auto* impl = impl_.get();
  auto& sh = *impl->sh;
  auto until = std::chrono::steady_clock::now() + deadline;
  asio::post(sh.ioc, [impl] { impl->BeginStop(); });
  std::unique_lock lk(sh.mu);
  return sh.cv.wait_until(
      lk, until, [&] { return impl->shutdown_begun && sh.open_sessions == 0 && sh.running_handlers == 0; });
}

}  // namespace tarvix::http
