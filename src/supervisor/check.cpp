// A check before saving, on the supervisor's loop: the camera part (probe, plans, picture) and
// the target part (resolve, TCP, TLS) run side by side as coroutines; the check ends when both
// have, or at once when it is stopped (each part's wait is ended and its child killed).
#include "supervisor/check_run.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "base/url.hpp"
#include "faults/faults.hpp"
#include "supervisor/child.hpp"

namespace tarvix::supervisor::detail {

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds Since(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t);
}

std::string EndpointText(const Tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

struct CheckRun : std::enable_shared_from_this<CheckRun> {
  CheckRun(asio::io_context& l, asio::thread_pool& s, const Manager::Options& o, CheckRequest r,
           std::function<void(CheckReport)> d)
      : loop(l), spawner(s), options(o), req(std::move(r)), done(std::move(d)) {}

  asio::io_context& loop;
  asio::thread_pool& spawner;
  const Manager::Options& options;
  const CheckRequest req;
  std::function<void(CheckReport)> done;
  const Clock::time_point began = Clock::now();

  // Loop thread only from here on.
  std::stop_source stop;
  std::optional<std::stop_callback<std::function<void()>>> client_gone, shutting_down;
  std::function<void()> camera_stop, target_stop;  // end the wait under way
  CheckReport report;
  int pending = 0;

  void Stop() {
    if (stop.stop_requested() || pending == 0) return;
    report.stopped = true;
    stop.request_stop();
    if (camera_stop) camera_stop();
    if (target_stop) target_stop();
  }

  void PartDone() {
    if (--pending > 0) return;
    client_gone.reset();
    shutting_down.reset();
    report.time = Since(began);
    auto finish = std::move(done);
    finish(std::move(report));
  }
};

asio::awaitable<void> CheckCamera(std::shared_ptr<CheckRun> run) {
  if (run->stop.stop_requested()) {
    run->PartDone();
    co_return;
  }
  CameraReport rep;
  const config::Rule& rule = run->req.rule;
  const auto t0 = Clock::now();
  if (run->options.tools_missing) {
    rep.error = run->options.tools_missing;
  } else {
    const std::vector<std::string> argv = ffmpeg::ProbeArgv(run->options.bins, rule, true);
    ChildRun got = co_await CollectChild(run->loop, run->spawner, argv, kProbeLimit, run->stop.get_token(),
                                         run->camera_stop);
    ffmpeg::ProbeResult probed = ffmpeg::ProbeOutcome(got.run, got.expired, kProbeLimit);
    rep.probe_time = Since(t0);
    rep.streams = probed.streams;
    if (probed.error) {
      rep.error = probed.error;
    } else {
      base::Result<ffmpeg::VideoPlan> video = ffmpeg::ResolveVideo(probed.streams.video, rule.transcode_hevc);
      if (video) {
        rep.video = *video;
      } else {
        rep.error = video.error();
      }
      rep.audio = ffmpeg::ResolveAudio(rule.audio, probed.streams.audio, rule.silent_audio);
      // The picture has what is left of the check's time, keeping a second for the reply.
      const auto left = kCheckLimit - std::chrono::seconds(1) - Since(run->began);
      if (left <= milliseconds(0)) {
        rep.picture_failure = "no time was left for a picture";
      } else if (!run->stop.stop_requested()) {
        const auto t1 = Clock::now();
        const std::vector<std::string> shot = ffmpeg::SnapshotArgv(run->options.bins, rule, kPictureWidth);
        ChildRun pic = co_await CollectChild(run->loop, run->spawner, shot, left, run->stop.get_token(),
                                             run->camera_stop);
        rep.picture_time = Since(t1);
        if (pic.run && pic.run->status.Success() && !pic.run->out.empty()) {
          rep.picture = std::move(pic.run->out);
        } else if (pic.expired) {
          rep.picture_failure = "no picture in " + base::FormatDuration(left);
        } else if (!pic.run) {
          rep.picture_failure = pic.run.error().Text();
        } else {
          // ffmpeg repeats the source address with its password.
          std::string why = base::RedactPasswords(base::Trim(pic.run->err));
          rep.picture_failure = why.empty() ? pic.run->status.Text() : why;
        }
      }
    }
  }
  run->report.camera = std::move(rep);
  run->PartDone();
}

asio::awaitable<void> CheckTarget(std::shared_ptr<CheckRun> run) {
  if (run->stop.stop_requested()) {
    run->PartDone();
    co_return;
  }
  TargetReport rep;
  const auto t0 = Clock::now();
  base::Result<base::Url> url = base::ParseUrl(run->req.rule.target);  // the caller has checked it
  const std::string host = url ? url->Hostname() : "";
  const bool tls = url && url->scheme == "rtmps";
  std::string port = url ? url->Port() : "";
  if (port.empty()) port = tls ? "443" : "1935";

  Tcp::resolver resolver(run->loop);
  Tcp::socket sock(run->loop);
  asio::steady_timer limit(run->loop);
  bool timed_out = false;
  auto end_waits = [&] {
    resolver.cancel();
    boost::system::error_code ignored;
    sock.close(ignored);
  };
  limit.expires_after(kTargetLimit);
  limit.async_wait([&](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the part is over and its frame may be gone
    timed_out = true;
    end_waits();
  });
  run->target_stop = end_waits;

  boost::system::error_code ec;
  // Asio resolves on a thread of its own per loop, which getaddrinfo may hold for its own time;
  // the wait here ends at the limit regardless.
  Tcp::resolver::results_type found =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (timed_out) {
    rep.error = faults::With(faults::TargetTimeout(), host);
  } else if (ec) {
    rep.error = faults::With(faults::TargetUnresolved(), host + ": " + ec.message());
  } else {
    Tcp::endpoint ep =
        co_await asio::async_connect(sock, found, asio::redirect_error(asio::use_awaitable, ec));
    if (timed_out) {
      rep.error = faults::With(faults::TargetTimeout(), host + ":" + port);
    } else if (ec) {
      rep.error = faults::With(faults::TargetRefused(), host + ":" + port + ": " + ec.message());
    } else {
      rep.address = EndpointText(ep);
      if (tls) {
        // Verified against the system's trusted certificates (OpenSSL's default paths, which
        // SSL_CERT_FILE and SSL_CERT_DIR replace), for the host name the target gives.
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_default_verify_paths(ec);
        ctx.set_verify_mode(asio::ssl::verify_peer);
        asio::ssl::stream<Tcp::socket&> stream(sock, ctx);
        stream.set_verify_callback(asio::ssl::host_name_verification(host));
        SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
        co_await stream.async_handshake(asio::ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (timed_out) {
          rep.error = faults::With(faults::TargetTimeout(), rep.address);
        } else if (ec) {
          long verified = SSL_get_verify_result(stream.native_handle());
          rep.error = faults::With(
              faults::TargetTLS(),
              verified != X509_V_OK ? std::string(X509_verify_cert_error_string(verified)) : ec.message());
        } else {
          rep.tls = true;
        }
      }
    }
  }
  // Nothing is sent: the connection closes before any RTMP handshake.
  run->target_stop = nullptr;
  limit.cancel();
  boost::system::error_code ignored;
  sock.close(ignored);
  rep.time = Since(t0);
  run->report.target = std::move(rep);
  run->PartDone();
}

}  // namespace

void StartCheck(asio::io_context& loop, asio::thread_pool& spawner, const Manager::Options& options,
                CheckRequest req, std::stop_token client, std::stop_token shutdown,
                std::function<void(CheckReport)> done) {
  auto run = std::make_shared<CheckRun>(loop, spawner, options, std::move(req), std::move(done));
  asio::post(loop, [run, client = std::move(client), shutdown = std::move(shutdown)] {
    run->pending = (run->req.camera ? 1 : 0) + (run->req.target ? 1 : 0);
    if (run->pending == 0) {
      ++run->pending;
      run->PartDone();
      return;
    }
    std::weak_ptr<CheckRun> weak = run;
    std::function<void()> stop = [weak, &loop = run->loop] {
      asio::post(loop, [weak] {
        if (auto r = weak.lock()) r->Stop();
      });
    };
    run->client_gone.emplace(client, stop);
    run->shutting_down.emplace(shutdown, stop);
    if (run->req.camera) asio::co_spawn(run->loop, CheckCamera(run), asio::detached);
    if (run->req.target) asio::co_spawn(run->loop, CheckTarget(run), asio::detached);
  });
}

}  // namespace tarvix::supervisor::detail
