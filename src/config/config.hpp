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

// How the admin server speaks: plain HTTP ("off", the default), HTTPS with a certificate the
// agent makes and keeps in the settings directory ("self-signed"), or with the owner's
// certificate chain and key ("files", both paths then required).
struct Tls {
  std::string mode;  // "self-signed", "files", or empty for off ("off" is read as empty)
  std::string cert_file;
  std::string key_file;
  friend bool operator==(const Tls&, const Tls&) = default;
  // Whether the admin server speaks HTTPS.
  bool On() const { return !mode.empty() && mode != "off"; }
  // Trims, turns "off" into the empty mode (with no paths) and checks the mode and, for
  // "files", that both paths are given. Whether the files hold a usable pair is checked when the server
  // starts.
  base::Error Validate();
};

inline constexpr const char* kTlsOff = "off";
inline constexpr const char* kTlsSelfSigned = "self-signed";
inline constexpr const char* kTlsFiles = "files";

struct Web {
  std::string bind;
  std::int32_t port = 0;
  config::Tls tls;
  friend bool operator==(const Web&, const Web&) = default;
};

// The longest token name, in Unicode code points.
inline constexpr std::size_t kMaxTokenName = 100;

// An API token as the settings file keeps it: its SHA-256, never the token itself.
struct Token {
  std::string id;              // "t-" + 6 lower-case hex digits
  std::string name;            // the owner's label
  std::string scope;           // "read" or "admin"
  std::string hash;            // SHA-256 of the token, 64 lower-case hex digits
  std::int64_t created = 0;    // Unix seconds
  std::int64_t last_used = 0;  // Unix seconds as last saved; 0: never used
  friend bool operator==(const Token&, const Token&) = default;
  // Trims the name; the first failure, or none.
  base::Error Validate();
};

struct Auth {
  std::string password_hash;
  std::string session_secret;
  std::vector<Token> tokens;  // written only when there are any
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
