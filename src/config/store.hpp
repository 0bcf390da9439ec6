// The settings file and the document published from it, for the life of the process. Load()
// reads, normalises and rewrites the file at start; Store hands out immutable snapshots and
// serialises changes, each saved atomically before it is published. Store is thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"

namespace tarvix::config {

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
