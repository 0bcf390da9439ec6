// The settings document.
//
// Config is the whole settings file: interface language, the admin panel's listen address,
// the password hash and session secret, and the relay rules. Validate() fills defaults and
// checks a document in place; Encode() and Decode() (codec.cpp) write and read the file's text.
// Config and Rule are plain values. The file and the document published from it: store.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tarvix::config {

struct Rule {
  std::string id;
  std::string name;
  std::string source;
  std::string target;
  bool enabled = false;
  std::string transport;
  std::string audio;
  bool transcode_hevc = false;
  bool on_demand = false;
  // A generated silent AAC track when the relay would otherwise send no audio.
  bool silent_audio = false;
  // A still picture with the rule's name goes to the target while the camera is down.
  bool slate = false;

  friend bool operator==(const Rule&, const Rule&) = default;
  // Whether a relay of o runs exactly as one of this rule: the same addresses, transport, audio,
  // transcoding, demand mode, silent track and slate. The name and the enabled flag do not count
  // (a slate already on air shows the name it started with until the next restart).
  bool SameRelaySettings(const Rule& o) const;
  // Fills defaults and trims in place; the first failure, or none.
  base::Error Validate();
};

struct Web {
  std::string bind;
  std::int32_t port = 0;
  friend bool operator==(const Web&, const Web&) = default;
};

struct Auth {
  std::string password_hash;
  std::string session_secret;
  friend bool operator==(const Auth&, const Auth&) = default;
};

// The address checks of a rule's source and target, with the rule's codes
// ("rule.source_scheme", ...); none for a good address.
base::Error CheckSource(std::string_view source);
base::Error CheckTarget(std::string_view target);

// "r-" + 6 lower-case hex digits.
std::string NewID();
// Where new rule identifiers come from: NewID, or a fixed sequence in tests.
using IDSource = std::function<std::string()>;

struct Config {
  std::int32_t version = 0;
  std::string lang;
  config::Web web;
  config::Auth auth;
  std::vector<Rule> rules;

  friend bool operator==(const Config&, const Config&) = default;
  // Fills defaults and checks the document in place. A rule without an identifier gets one from
  // `ids` that no rule of the document holds.
  base::Error Validate(const IDSource& ids = NewID);
};

// An identifier from `ids` that no rule in `rules` holds; drawn again while it is taken (24
// random bits collide after a few thousand rules). Gives up after many draws and returns the
// last, which validation then refuses as a duplicate.
std::string FreeID(const std::vector<Rule>& rules, const IDSource& ids = NewID);

Config Default();
// TARVIX_CONFIG when set and not empty, else "/etc/tarvix/config.json".
std::string DefaultPath();

// The document as written to the file: two-space indented JSON and a final line feed.
std::string Encode(const Config& cfg);
// Decodes a document (unknown keys ignored, keys matched without regard to case).
base::Result<Config> Decode(std::string_view text);

}  // namespace tarvix::config
