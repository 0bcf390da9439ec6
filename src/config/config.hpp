// The settings document and its store.
//
// Config is the whole settings file: interface language, the admin panel's listen address,
// the password hash and session secret, and the relay rules. Validate() fills defaults and
// checks a document in place; Load() reads, normalises and rewrites the file at start.
// Store holds the current document for the life of the process: readers get private copies
// under a shared lock; Update() changes a private copy, validates it and writes the file
// atomically under the exclusive lock before the change becomes visible. Store is thread-safe;
// Config and Rule are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"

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

// The settings document and its file. Readers take an immutable snapshot that no later change
// touches, so a read never copies the document and never waits for a write. Changes are
// serialised; each builds the next document, validates and saves it, and only then publishes it.
// Every method may be called from any thread.
class Store {
 public:
  explicit Store(std::string path, Config cfg = {})
      : path_(std::move(path)), current_(std::make_shared<const Config>(std::move(cfg))) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }
  // The document as last published; it stays as it is for as long as it is held.
  std::shared_ptr<const Config> Snapshot() const;
  Config Get() const { return *Snapshot(); }
  // Get, unless a write stays in progress (one that hangs) for longer than `wait`.
  std::optional<Config> TryGet(std::chrono::milliseconds wait) const;
  std::vector<config::Rule> Rules() const { return Snapshot()->rules; }
  // The first rule with this ID, or nullopt.
  std::optional<config::Rule> Rule(std::string_view id) const;
  // Runs change on a private copy, validates and saves it, then publishes it; on any error the
  // published document stays as it was. change runs under the write lock and must not call
  // Update.
  base::Error Update(const std::function<base::Error(Config&)>& change);

 private:
  friend base::Result<std::unique_ptr<Store>> Load(const std::string& path, const base::LogFunc& log);

  // Writes cfg atomically to the file. Only Load (before other threads exist) and Update call it.
  base::Error Save(const Config& cfg) const;

  std::string path_;
  // One change at a time, held exclusively through its save; TryGet only tries it shared.
  mutable std::shared_timed_mutex write_mu_;
  mutable std::mutex current_mu_;  // guards the pointer only, never held while copying
  std::shared_ptr<const Config> current_;
};

// Reads the file (defaults when missing), migrates, fills the secret, validates, saves.
// First removes the temporary files that killed saves left in the settings directory (names of
// the store's own pattern only) and logs their count. When the file was read but cannot be
// rewritten (a full or read-only disk), logs a warning with the error and gives the store with
// the document as read; later changes fail as long as the disk stays so. A missing file that
// cannot be created is an error.
base::Result<std::unique_ptr<Store>> Load(const std::string& path, const base::LogFunc& log = {});

}  // namespace tarvix::config
