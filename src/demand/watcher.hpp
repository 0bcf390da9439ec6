// Watcher keeps one on-demand control channel open: a server-sent-events stream over HTTPS whose
// "data: start" and "data: stop" lines say whether the broadcast is wanted. Run() reconnects
// after every failure or normal end with a growing back-off and never gives up; it returns only
// when its token stops, promptly, whatever it was doing, and calls back nothing after that.
// Both callbacks run on the thread that runs Run(). A Watcher is configured by its fields before
// Run() and is not shared between threads; errors are coded ("demand.*") values.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/backoff.hpp"
#include "base/error.hpp"
#include "demand/client.hpp"

namespace tarvix::demand {

using BackoffFunc = base::BackoffFunc;
using ClockFunc = base::ClockFunc;

class Watcher {
 public:
  std::string url;                                   // from ControlURL
  std::function<void(bool)> on_want;                 // may be empty
  std::function<void(const base::Error&)> on_error;  // may be empty
  std::shared_ptr<HttpClient> client;                // empty: NewClient()
  BackoffFunc backoff;                               // empty: base::DefaultBackoff
  ClockFunc now;                                     // test seam; empty: steady_clock::now

  void Run(std::stop_token token);

  // One connection: its error, or none when the stream ended normally.
  base::Error Listen(std::stop_token token, HttpClient& client);
  // Reads the event stream to its end, calling OnWant for each "start" and "stop" data line.
  base::Error Consume(std::stop_token token, Body& body);
  // The error for a 200 answer that is not an event stream.
  static base::Error DecodeRefusal(Body& body);
};

}  // namespace tarvix::demand
