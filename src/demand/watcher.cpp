/*
 * Holds one event-stream connection at a time and turns its data lines into on_want calls,
 * reconnecting until the token stops. Watch fills a Watcher and blocks in Run, which loops over
 * Listen; Listen sorts the answer into an error, a refusal to decode or a stream for Consume.
 * Errors travel back up as return values, and only Run hands them to on_error.
 */
#include "demand/watcher.hpp"

#include <fmt/format.h>

#include "base/backoff.hpp"
#include "demand/demand.hpp"
#include "demand/request.hpp"
#include "faults/faults.hpp"

namespace tarvix::demand {

void Watch(std::stop_token token, const std::string& url, std::function<void(bool)> on_want,
           std::function<void(const base::Error&)> on_error) {
  Watcher w;
  w.url = url;
  w.on_want = std::move(on_want);
  w.on_error = std::move(on_error);
  w.Run(std::move(token));
}

void Watcher::Run(std::stop_token token) {
  std::shared_ptr<HttpClient> http = client ? client : NewClient();
  base::Backoff delay(backoff);
  auto clock = [this] { return now ? now() : std::chrono::steady_clock::now(); };
  while (!token.stop_requested()) {
    auto started = clock();
    base::Error err = Listen(token, *http);
    // A stop can make Listen return an error too, such as "context canceled" from Consume; leaving
    // here keeps it from on_error.
    if (token.stop_requested()) return;
    if (err && on_error) on_error(err);
    // A connection that lasted a while was a success: start the back-off over.
    delay.NoteAttempt(clock() - started);
    if (!delay.Wait(token)) return;
  }
}

base::Error Watcher::Listen(std::stop_token token, HttpClient& client) {
  auto resp = client.Get(token, url, {"Accept: text/event-stream", "Cache-Control: no-cache"});
  if (!resp) {
    if (resp.error().kind == RequestError::kBadRequest) return faults::DemandBadTarget();
    return ConnectFailed(resp.error().text);
  }
  if (resp->status != 200) return ConnectFailed(fmt::format("HTTP {}", resp->status));
  // A substring test, so "text/event-stream; charset=utf-8" passes too.
  if (resp->content_type.find("event-stream") == std::string::npos) return DecodeRefusal(*resp->body);
  return Consume(token, *resp->body);
}

base::Error Watcher::DecodeRefusal(Body& body) {
  std::string got(kRefusalLimit, '\0');
  std::size_t n = 0;
  while (n < got.size()) {
    auto r = body.Read(got.data() + n, got.size() - n);
    if (!r || *r == 0) break;  // a read error only ends what there is to judge
    n += *r;
  }
  // Cuts the zero padding left by a short body, so the decoder sees only bytes that were read.
  got.resize(n);
  return demand::DecodeRefusal(got);
}

base::Error Watcher::Consume(std::stop_token token, Body& body) {
  EventParser parser;
  // One chunk may carry several data lines, so the token is checked per call, not only per read.
  const EventParser::WantFunc want = [&](bool w) {
    if (on_want && !token.stop_requested()) on_want(w);
  };
  char chunk[4096];
  for (;;) {
    auto r = body.Read(chunk, sizeof chunk);
    if (!r) return faults::With(faults::DemandDropped(), r.error().Text());
    if (*r == 0) break;
    if (base::Error err = parser.Feed(std::string_view(chunk, *r), want)) return err;
    if (token.stop_requested()) return faults::With(faults::DemandDropped(), "context canceled");
  }
  parser.End(want);
  return {};
}

}  // namespace tarvix::demand
