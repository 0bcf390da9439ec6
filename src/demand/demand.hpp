// The on-demand control channel: a server-sent-events stream over HTTPS that says "start" and
// "stop" for one broadcast. Here: its address, derived from the RTMP target, and the stream key's
// masking for logs. (The channel itself and its full contract: channel.hpp on the relays' event
// loop, client.hpp for what a connection does, request.hpp for its parts, trust.hpp.) All
// functions here are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarvix::demand {

// "https://HOST/sse/KEY" from an rtmp:// or rtmps:// target; "demand.bad_target" otherwise (and
// for a key with control characters). The key is escaped as one path segment and an IPv6 zone
// as "%25zone", so the address parses back to the target's host and key.
base::Result<std::string> ControlURL(std::string_view target);

// The target's stream key as it stands in its control-channel address (escaped as one path
// segment); empty when ControlURL would fail.
std::string StreamKey(std::string_view target);

// A stream key fit for a log: its first four characters and "…"; a key of four characters or
// fewer only "…".
std::string MaskKey(std::string_view key);

// text with every whole path segment "/KEY" shown as "/" and MaskKey(key); a "/KEY" that runs on
// into more key characters is left alone. An empty key changes nothing.
std::string MaskKeyIn(std::string text, std::string_view key);

// The control-channel address fit for a log: the stream key (the last path segment) shows only
// its first four characters and "…", a key of four characters or fewer only "…".
std::string MaskControlURL(std::string_view url);

}  // namespace tarvix::demand
