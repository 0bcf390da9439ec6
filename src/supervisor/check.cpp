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

// Rounds down to whole milliseconds; t must come from the same steady clock, which changes of the
// system time do not move.
milliseconds Since(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t);
}

std::string EndpointText(const Tcp::endpoint& ep) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// A picture, or why there is none.
struct Shot {
  std::string jpeg;
  std::string failure;  // in ffmpeg's words, passwords masked
  bool expired = false;
};

// Runs ffmpeg once and sorts the outcome into a Shot. The reference parameters are used across the
// wait, so what they refer to must outlive it; both callers pass members of a run that their own
// frame keeps alive. The caller can end the wait through on_stop.
asio::awaitable<Shot> Shoot(asio::io_context& loop, asio::thread_pool& spawner, const ffmpeg::Binaries& bins,
                            const config::Rule& rule, std::chrono::nanoseconds limit, std::stop_token stop,
                            std::function<void()>& on_stop) {
  const std::vector<std::string> argv = ffmpeg::SnapshotArgv(bins, rule, kPictureWidth);
  ChildRun pic = co_await CollectChild(loop, spawner, argv, limit, std::move(stop), on_stop);
  Shot shot;
  // A clean exit without any output is not a picture: it goes to the last branch and gets a
  // failure text there.
  if (pic.run && pic.run->status.Success() && !pic.run->out.empty()) {
    shot.jpeg = std::move(pic.run->out);
  } else if (!pic.run) {
    // The child gave no result at all, so there is no error output or exit status to quote.
    shot.failure = pic.run.error().Text();
  } else {
    // ffmpeg repeats the source address with its password.
    std::string why = base::RedactPasswords(base::Trim(pic.run->err));
    // When ffmpeg printed nothing, the exit status is the best reason left.
    shot.failure = why.empty() ? pic.run->status.Text() : why;
    // Running out of time replaces whatever ffmpeg printed before it was ended, since that would
    // hide the real reason.
    if (pic.expired) {
      shot.expired = true;
      shot.failure = "no picture in " + base::FormatDuration(limit);
    }
  }
  co_return shot;
}

// The state shared by the parts of one check. Each part is a coroutine holding a shared_ptr to it,
// and the one that finishes last delivers the report. The loop, the spawner and the options are
// held by reference and must outlive the run.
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
  // These fire on whichever thread requests the stop, so they hold a PostStop function, which
  // moves the work to the loop.
  std::optional<std::stop_callback<std::function<void()>>> client_gone, shutting_down;
  std::function<void()> camera_stop, picture_stop, target_stop;  // end the wait under way
  // Kept apart from stop so that a failed probe can end the picture without marking the whole
  // check as stopped or disturbing the target part.
  std::stop_source picture_cancel;                               // ends the picture alone
  CheckReport report;
  // Held here until the end because the picture may be ready before CheckCamera has stored its
  // report.
  Shot shot;
  milliseconds picture_time{0};
  // Parts still running; it needs no lock, as it is touched on the loop thread alone.
  int pending = 0;

  void Stop() {
    // A second stop, or one that was posted before the last part ended and arrives after it, must
    // change nothing: the report has been handed over by then.
    if (stop.stop_requested() || pending == 0) return;
    report.stopped = true;
    // The token is set before the waits are ended, so a part that has not started yet sees the
    // stop at its first test.
    stop.request_stop();
    if (camera_stop) camera_stop();
    if (target_stop) target_stop();
    // The picture listens to its own stop source, so the request above does not reach it.
    StopPicture();
  }

  void StopPicture() {
    picture_cancel.request_stop();
    if (picture_stop) picture_stop();
  }

  // Each part calls this exactly once, on every way out, after storing its result; a missing call
  // would leave the check without an answer. With camera and target, pending goes from 3 to 0 and
  // the third call goes on.
  void PartDone() {
    if (--pending > 0) return;
    // Unregisters both callbacks before the report is delivered, so a later stop no longer posts
    // anything for this run.
    client_gone.reset();
    shutting_down.reset();
    // The picture is reported when the probe led to at least one plan; otherwise it and its
    // failure text are dropped, and the probe's error stands alone.
    if (report.camera && (report.camera->video || report.camera->audio)) {
      report.camera->picture = std::move(shot.jpeg);
      report.camera->picture_failure = std::move(shot.failure);
      report.camera->picture_time = picture_time;
    }
    report.time = Since(began);
    // Moved out first, so the callback and what it captured go away when this call returns and not
    // with the run.
    auto finish = std::move(done);
    finish(std::move(report));
  }
};

asio::awaitable<void> CheckCamera(std::shared_ptr<CheckRun> run) {
  // Stopped before it began: report.camera stays unset, but the part was counted and must still
  // report its end.
  if (run->stop.stop_requested()) {
    run->PartDone();
    co_return;
  }
  CameraReport rep;
  // A reference into the run, valid across the wait because this frame holds the shared_ptr.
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
        // A refused video plan does not end the part: the audio plan is still worked out below, so
        // error and audio can both be set.
        rep.error = video.error();
      }
      rep.audio = ffmpeg::ResolveAudio(rule.audio, probed.streams.audio, rule.silent_audio);
    }
  }
  // A camera the probe could not read has no picture to give either.
  if (!rep.video && !rep.audio) run->StopPicture();
  run->report.camera = std::move(rep);
  run->PartDone();
}

// The picture, taken beside the probe (a second session to the camera) so that the check takes
// the longer of the two rather than both; it has the check's time, keeping a second for the reply.
asio::awaitable<void> CheckPicture(std::shared_ptr<CheckRun> run) {
  // CheckCamera reports the missing tools, so here the part just ends with an empty shot.
  if (!run->stop.stop_requested() && !run->options.tools_missing) {
    const auto t0 = Clock::now();
    // 20 seconds less 1 leaves 19.
    const auto limit = kCheckLimit - std::chrono::seconds(1);
    run->shot = co_await Shoot(run->loop, run->spawner, run->options.bins, run->req.rule, limit,
                               run->picture_cancel.get_token(), run->picture_stop);
    run->picture_time = Since(t0);
  }
  run->PartDone();
}

// Resolves, connects and, for rtmps, shakes hands in turn. One timer covers all the steps
// together, and the first failure decides the error.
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
  // Which wait is under way is not known here, so both are ended: cancelling the resolver ends the
  // lookup, closing the socket ends the connect or the handshake.
  auto end_waits = [&] {
    resolver.cancel();
    boost::system::error_code ignored;
    sock.close(ignored);
  };
  limit.expires_after(kTargetLimit);
  limit.async_wait([&](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the part is over and its frame may be gone
    // Set before the waits are ended, so the resumed coroutine can tell the time limit from a
    // failure of the network.
    timed_out = true;
    end_waits();
  });
  // The stored function refers to locals of this frame, so it is cleared again before the frame
  // ends. A wait ended this way comes back with an error while timed_out is false; the report's
  // stopped flag tells it from a real failure.
  run->target_stop = end_waits;

  boost::system::error_code ec;
  // Asio resolves on a thread of its own per loop, which getaddrinfo may hold for its own time;
  // the wait here ends at the limit regardless.
  Tcp::resolver::results_type found =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  // Tested before ec, here and after each later wait: the limit shows up in ec as a mere
  // cancellation, whose message would mislead.
  if (timed_out) {
    rep.error = faults::With(faults::TargetTimeout(), host);
  } else if (ec) {
    rep.error = faults::With(faults::TargetUnresolved(), host + ": " + ec.message());
  } else {
    // Tries the resolved addresses one after another until one accepts; ep is the one that did.
    Tcp::endpoint ep =
        co_await asio::async_connect(sock, found, asio::redirect_error(asio::use_awaitable, ec));
    if (timed_out) {
      rep.error = faults::With(faults::TargetTimeout(), host + ":" + port);
    } else if (ec) {
      rep.error = faults::With(faults::TargetRefused(), host + ":" + port + ": " + ec.message());
    } else {
      // Stored before the handshake, so a TLS failure still shows which address was reached.
      rep.address = EndpointText(ep);
      if (tls) {
        // Verified against the system's trusted certificates (OpenSSL's default paths, which
        // SSL_CERT_FILE and SSL_CERT_DIR replace), for the host name the target gives.
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_default_verify_paths(ec);
        ctx.set_verify_mode(asio::ssl::verify_peer);
        // The stream borrows the socket, so sock stays owned here and closing it in end_waits also
        // ends a handshake.
        asio::ssl::stream<Tcp::socket&> stream(sock, ctx);
        stream.set_verify_callback(asio::ssl::host_name_verification(host));
        // Names the host in the handshake, since a server with several names on one address picks
        // its certificate by it. The callback above checks the answer but sends nothing.
        SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
        co_await stream.async_handshake(asio::ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (timed_out) {
          rep.error = faults::With(faults::TargetTimeout(), rep.address);
        } else if (ec) {
          // If the certificate was rejected, OpenSSL's own reason says more than the general
          // handshake error; with X509_V_OK the fault lay elsewhere and ec tells it.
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

// The state of one picture. A single coroutine uses it, so unlike CheckRun it needs no count of
// parts.
struct PictureRun {
  PictureRun(asio::io_context& l, asio::thread_pool& s, const Manager::Options& o, config::Rule r,
             std::function<void(PictureReport)> d)
      : loop(l), spawner(s), options(o), rule(std::move(r)), done(std::move(d)) {}
  asio::io_context& loop;
  asio::thread_pool& spawner;
  const Manager::Options& options;
  const config::Rule rule;
  std::function<void(PictureReport)> done;
  // Loop thread only.
  std::stop_source stop;
  std::optional<std::stop_callback<std::function<void()>>> client_gone, shutting_down;
  std::function<void()> on_stop;

  void Stop() {
    stop.request_stop();
    if (on_stop) on_stop();
  }
};

asio::awaitable<void> TakePicture(std::shared_ptr<PictureRun> run) {
  PictureReport rep;
  const auto t0 = Clock::now();
  if (run->options.tools_missing) {
    rep.error = run->options.tools_missing;
  } else {
    Shot shot = co_await Shoot(run->loop, run->spawner, run->options.bins, run->rule, kPictureLimit,
                               run->stop.get_token(), run->on_stop);
    // A picture wins over any failure; after that, running out of time gets its own error code,
    // apart from the other reasons.
    if (!shot.jpeg.empty()) {
      rep.jpeg = std::move(shot.jpeg);
    } else if (shot.expired) {
      rep.error = faults::StreamProbeTimeout(base::FormatDuration(kPictureLimit), shot.failure);
    } else {
      rep.error = faults::With(faults::StreamProbeFailed(), shot.failure);
    }
  }
  rep.time = Since(t0);
  // Same order as in CheckRun::PartDone: the callbacks go first, then the result is delivered.
  run->client_gone.reset();
  run->shutting_down.reset();
  auto finish = std::move(run->done);
  finish(std::move(rep));
}

// The stop of a run that lives on the loop, from any thread: posted there.
template <class Run>
std::function<void()> PostStop(const std::shared_ptr<Run>& run) {
  // Holds the run weakly because the run owns the stop callbacks that own this function; a
  // shared_ptr would keep it alive in a circle. If the run has ended by the time the posted call
  // comes, nothing happens.
  return [weak = std::weak_ptr<Run>(run), &loop = run->loop] {
    asio::post(loop, [weak] {
      if (auto r = weak.lock()) r->Stop();
    });
  };
}

}  // namespace

// Returns at once; done is called later, on the loop thread.
void StartPicture(asio::io_context& loop, asio::thread_pool& spawner, const Manager::Options& options,
                  config::Rule rule, std::stop_token client, std::stop_token shutdown,
                  std::function<void(PictureReport)> done) {
  auto run = std::make_shared<PictureRun>(loop, spawner, options, std::move(rule), std::move(done));
  asio::post(loop, [run, client = std::move(client), shutdown = std::move(shutdown)] {
    std::function<void()> stop = PostStop(run);
    // If the token is already stopped, this calls the function at once. It merely posts, so Stop
    // runs after this handler has returned and the coroutine below has been spawned.
    run->client_gone.emplace(client, stop);
    run->shutting_down.emplace(shutdown, stop);
    asio::co_spawn(run->loop, TakePicture(run), asio::detached);
  });
}

void StartCheck(asio::io_context& loop, asio::thread_pool& spawner, const Manager::Options& options,
                CheckRequest req, std::stop_token client, std::stop_token shutdown,
                std::function<void(CheckReport)> done) {
  auto run = std::make_shared<CheckRun>(loop, spawner, options, std::move(req), std::move(done));
  asio::post(loop, [run, client = std::move(client), shutdown = std::move(shutdown)] {
    // The camera counts twice, for the probe and the picture: camera and target together make 3.
    // The count must stand before any part starts, as PartDone relies on it.
    run->pending = (run->req.camera ? 2 : 0) + (run->req.target ? 1 : 0);
    if (run->pending == 0) {
      ++run->pending;
      run->PartDone();
      return;
    }
    std::function<void()> stop = PostStop(run);
    run->client_gone.emplace(client, stop);
    run->shutting_down.emplace(shutdown, stop);
    if (run->req.camera) {
      asio::co_spawn(run->loop, CheckCamera(run), asio::detached);
      asio::co_spawn(run->loop, CheckPicture(run), asio::detached);
    }
    // The parts take turns on the one loop thread; it is their waits that overlap, so they share
    // the run without a lock.
    if (run->req.target) asio::co_spawn(run->loop, CheckTarget(run), asio::detached);
  });
}

}  // namespace tarvix::supervisor::detail
