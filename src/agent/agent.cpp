#include "agent/agent.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "agent/keeper.hpp"
#include "auth/auth.hpp"
#include "base/fd.hpp"
#include "base/notify.hpp"
#include "config/store.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "http/http.hpp"
#include "supervisor/supervisor.hpp"
#include "tls/tls.hpp"
#include "web/server.hpp"

namespace tarvix::agent {
namespace {

// Opens a listening TCP socket on addr (host:port); errors name the step that failed:
// "listen tcp 127.0.0.1:8787: bind: address already in use".
base::Result<base::UniqueFd> ListenTcp(const std::string& bind, int port, const std::string& addr) {
  const std::string op = "listen tcp " + addr;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(bind.empty() ? nullptr : bind.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return base::Fail(base::Wrap(op, base::Error::Plain(gai_strerror(rc))));
  }
  base::Error last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = base::Error::Sys("socket", errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = base::Error::Sys("bind", errno);
      continue;
    }
    if (::listen(fd.Get(), SOMAXCONN) != 0) {
      last = base::Error::Sys("listen", errno);
      continue;
    }
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  return base::Fail(base::Wrap(op, last ? last : base::Error::Plain("no suitable address")));
}

// Whether the listening socket fd is bound to a loopback address (127.0.0.0/8, ::1, or either
// as an IPv4-mapped IPv6 address).
bool BoundToLoopback(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

// The certificate and key the settings ask for: the owner's files, or the pair made once in the
// settings directory.
struct TlsPair {
  tls::Credentials credentials;
  std::string cert_file, key_file;
};
base::Result<TlsPair> LoadTls(const config::Tls& settings, const std::string& settings_path,
                              const base::Logger& logger) {
  if (settings.mode == config::kTlsFiles) {
    auto loaded = tls::LoadFiles(settings.cert_file, settings.key_file);
    if (!loaded) return base::Fail(loaded.error());
    return TlsPair{std::move(*loaded), settings.cert_file, settings.key_file};
  }
  std::string dir = std::filesystem::path(settings_path).parent_path().string();
  auto pair = tls::SelfSigned(dir.empty() ? "." : dir, tls::LocalNames());
  if (!pair) return base::Fail(pair.error());
  if (pair->created) logger.Printf("https: made a self-signed certificate: {}", pair->cert_file);
  return TlsPair{std::move(pair->credentials), pair->cert_file, pair->key_file};
}

}  // namespace

std::string ListenAddress(const std::string& bind, int port) {
  if (bind.find(':') != std::string::npos) return "[" + bind + "]:" + std::to_string(port);
  return bind + ":" + std::to_string(port);
}

Agent::Agent(const base::Logger& logger) : logger_(logger) {}

Agent::~Agent() {
  // Members go in reverse order of construction: HTTP before web before auth; the supervisor
  // was shut down by Run or is shut down by its own destructor.
}

base::Result<std::unique_ptr<Agent>> MakeAgent(const std::string& path, const std::string& version,
                                               const base::Logger& logger) {
  std::unique_ptr<Agent> a(new Agent(logger));
  auto store = config::Load(path, logger.Func());
  if (!store) return base::Fail(store.error());
  a->cfg_ = std::move(*store);
  logger.Printf("config: {}", a->cfg_->Path());

  auto bins = ffmpeg::Find();
  supervisor::Manager::Options options;
  options.bins = bins ? *bins : ffmpeg::Binaries{};
  options.logger = logger.Func();
  if (!bins) {
    logger.Printf(base::Level::kWarning, "WARNING: {}", bins.error().Text());
    // Every attempt of every rule then fails with the missing-tool error; the service stays up.
    options.tools_missing = bins.error();
  } else {
    logger.Printf("ffmpeg: {}", bins->ffmpeg);
  }
  // On a box short of memory, TARVIX_HOLD_FFMPEG=0 starts on-demand rules' ffmpeg at "start" only.
  const char* hold_setting = std::getenv("TARVIX_HOLD_FFMPEG");
  if (hold_setting == nullptr || std::string_view(hold_setting) != "0") {
    options.hold_library = supervisor::HoldLibrary();
    if (!options.hold_library.empty()) {
      logger.Printf("on-demand rules: ffmpeg waits loaded for \"start\" ({})", options.hold_library);
    }
  }
  a->sup_ = std::make_unique<supervisor::Manager>(std::move(options));

  config::Config cfg = a->cfg_->Get();
  a->addr_ = ListenAddress(cfg.web.bind, cfg.web.port);
  std::optional<TlsPair> tls_pair;
  if (cfg.web.tls.On()) {
    auto pair = LoadTls(cfg.web.tls, a->cfg_->Path(), logger);
    if (!pair) {
      a->sup_->Shutdown();
      return base::Fail(base::Wrap("https", pair.error()));
    }
    logger.Printf("https: certificate {}, SHA-256 fingerprint {}", pair->cert_file,
                  pair->credentials.fingerprint);
    a->scheme_ = "https";
    a->tls_mode_ = cfg.web.tls.mode;
    a->tls_cert_ = pair->cert_file;
    a->tls_key_ = pair->key_file;
    tls_pair = std::move(*pair);
  }
  auto fd = ListenTcp(cfg.web.bind, cfg.web.port, a->addr_);
  if (!fd) {
    a->sup_->Shutdown();
    return base::Fail(base::Wrap("cannot listen on " + a->addr_, fd.error()));
  }
  a->auth_ = std::make_unique<auth::Manager>(*a->cfg_);
  a->web_ = std::make_unique<web::Server>(
      *a->cfg_, *a->auth_, *a->sup_, version,
      BoundToLoopback(fd->Get()) ? web::Reach::kLoopback : web::Reach::kNetwork);
  http::Server::Options opts;  // the default limits and time-outs
  opts.max_body = web::kMaxBody + 1;
  opts.reply_headers = web::SecurityHeaders();
  opts.quick = a->web_->Quick();
  // Requests without a session (setup, login, Basic credentials) hold at most one of the two
  // handler threads and a quarter of the queue: a flood of them leaves the panel usable.
  opts.trusted = a->web_->Trusted();
  opts.busy = web::BusyReply();
  if (tls_pair) {
    opts.tls = http::TlsKeys{tls_pair->credentials.chain_pem, tls_pair->credentials.key_pem};
    a->web_->SetTlsInUse(a->tls_mode_, tls_pair->credentials.fingerprint);
  }
  a->http_ = std::make_unique<http::Server>(std::move(*fd), a->web_->Handler(), opts, logger.Func());
  return a;
}

void Agent::ReloadTls() {
  if (tls_mode_.empty()) {
    logger_.Print("https: off; no certificate to read again");
    return;
  }
  auto loaded = tls::LoadFiles(tls_cert_, tls_key_);
  base::Error err =
      loaded ? http_->SetTls(http::TlsKeys{loaded->chain_pem, loaded->key_pem}) : loaded.error();
  if (err) {
    logger_.Printf(base::Level::kError, "https: keeping the certificate in use: {}", err.Text());
    return;
  }
  web_->SetTlsInUse(tls_mode_, loaded->fingerprint);
  logger_.Printf("https: certificate {} read again, SHA-256 fingerprint {}", tls_cert_, loaded->fingerprint);
}

bool Agent::HttpAnswers(std::chrono::milliseconds deadline) const {
  return http_->Ping(deadline);
}

bool Agent::RelaysAnswer(std::chrono::milliseconds deadline) const {
  return sup_->Responsive(deadline);
}

base::Error Agent::Run(std::stop_token token) {
  sup_->Apply(cfg_->Rules());
  logger_.Printf("admin panel is available at {}://{}", scheme_, addr_);

  // The serving thread hands its outcome over through a one-slot queue.
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<base::Error> outcome;
  std::jthread serving([&] {
    base::Error e = http_->Serve();
    std::lock_guard lock(mu);
    outcome = e;
    cv.notify_all();
  });

  // The socket has listened since MakeAgent and the rules are applied: ready.
  Keeper keeper(
      base::Notifier(), [this] { return StatusLine(sup_->Statuses(), scheme_ + "://" + addr_); },
      {{"the HTTP server", [this](auto d) { return HttpAnswers(d); }},
       {"the relay supervisor", [this](auto d) { return RelaysAnswer(d); }}},
      logger_.Func());
  keeper.Ready();

  bool failed = false;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, token, [&] { return outcome.has_value(); });
    failed = outcome.has_value() && !token.stop_requested();
  }
  keeper.Stopping();
  if (failed) {
    serving.join();
    sup_->Shutdown();
    return *outcome;
  }

  logger_.Print("stopping the service");
  http_->Shutdown(std::chrono::seconds(10));
  // Requests note an API token's last use in memory only; it reaches the file here at the latest.
  if (base::Error e = auth_->FlushTokenUse()) {
    logger_.Printf(base::Level::kWarning, "WARNING: cannot save the API tokens' last use: {}", e.Text());
  }
  sup_->Shutdown();
  logger_.Print("service stopped");
  serving.join();
  return outcome.value_or(base::Error());
}

}  // namespace tarvix::agent
