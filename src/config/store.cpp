#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include "base/fd.hpp"
#include "base/random.hpp"
#include "config/store.hpp"
#include "faults/faults.hpp"

namespace tarvix::config {
using base::Error;

std::shared_ptr<const Config> Store::Snapshot() const {
  std::lock_guard lock(current_mu_);
  return current_;
}

std::optional<Config> Store::TryGet(std::chrono::milliseconds wait) const {
  std::shared_lock write(write_mu_, wait);
  if (!write.owns_lock()) return std::nullopt;
  return *Snapshot();
}

std::optional<config::Rule> Store::Rule(std::string_view id) const {
  auto cfg = Snapshot();
  for (const config::Rule& r : cfg->rules) {
    if (r.id == id) return r;
  }
  return std::nullopt;
}

Error Store::Update(const std::function<Error(Config&)>& change) {
  std::lock_guard write(write_mu_);
  auto next = std::make_shared<Config>(*Snapshot());
  if (Error e = change(*next)) return e;
  if (Error e = next->Validate()) return e;
  if (Error e = Save(*next)) return e;
  std::lock_guard lock(current_mu_);
  current_ = std::move(next);
  return {};
}

namespace {

// mkdir -p with mode 0755. On failure: "mkdir PATH: " and the reason, PATH the first directory
// that could not be made or is no directory ("mkdir /etc/tarvix: permission denied").
Error MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Sys("mkdir " + dir, ENOTDIR);
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (Error e = MakeDirs(parent)) return e;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Error::Sys("mkdir " + dir, errno);
  return {};
}

std::uint32_t RandomU32() {
  std::uint32_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != sizeof v) {
    v = static_cast<std::uint32_t>(::getpid()) ^ static_cast<std::uint32_t>(::time(nullptr)) ^
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&v));
  }
  return v;
}

constexpr std::string_view kTempPrefix = ".config-";
constexpr std::string_view kTempSuffix = ".tmp";

std::string TempName(std::uint32_t n) {
  return std::string(kTempPrefix) + std::to_string(n) + std::string(kTempSuffix);
}

// Whether Save() could have made this name: the prefix, a 32-bit number in decimal as
// std::to_string writes it, the suffix.
bool IsTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  std::string_view digits =
      name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return false;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n <= UINT32_MAX;
}

std::string DirectoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// A save killed between creating its temporary file and the rename leaves a full copy of the
// settings, secrets included, beside the file. Removes such files (regular files with the
// store's own names only) and logs how many went.
void RemoveStaleTemps(const std::string& dir, const base::LogFunc& log) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;  // no directory yet, or unreadable: the load reports what matters
  int removed = 0, failed = 0;
  Error first;
  while (dirent* e = ::readdir(d)) {
    if (!IsTempName(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) {
      ++removed;
    } else {
      if (!first) first = Error::Sys("remove " + (std::filesystem::path(dir) / e->d_name).string(), errno);
      ++failed;
    }
  }
  ::closedir(d);
  if (!log) return;
  auto files = [](int n) {
    return std::to_string(n) + (n == 1 ? " stale temporary file" : " stale temporary files");
  };
  if (removed > 0) log("config: removed " + files(removed));
  if (failed > 0) log("WARNING: config: cannot remove " + files(failed) + ": " + first.Text());
}

// Removes the temporary file on every way out unless it was renamed away.
struct TempGuard {
  std::string path;
  base::UniqueFd fd;
  ~TempGuard() {
    fd.Reset();
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Error Store::Save(const Config& cfg) const {
  std::string dir = DirectoryOf(path_);
  if (Error e = MakeDirs(dir)) return base::Wrap("config directory " + dir, e);
  std::string data = Encode(cfg);

  TempGuard tmp;
  for (int attempt = 0;; ++attempt) {
    std::string name = (std::filesystem::path(dir) / TempName(RandomU32())).string();
    base::UniqueFd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) {
      tmp.fd = std::move(fd);
      tmp.path = name;
      break;
    }
    if (errno != EEXIST || attempt >= 10000) {
      return base::Wrap("temporary config file", Error::Sys("open " + name, errno));
    }
  }
  if (::fchmod(tmp.fd.Get(), 0600) != 0) return Error::Sys("chmod " + tmp.path, errno);
  if (Error e = base::WriteAll(tmp.fd.Get(), data, tmp.path)) return e;
  if (::fsync(tmp.fd.Get()) != 0) return Error::Sys("sync " + tmp.path, errno);
  // Closed here, not by the guard, since a failed close can mean lost data.
  if (::close(tmp.fd.Release()) != 0) return Error::Sys("close " + tmp.path, errno);
  if (::rename(tmp.path.c_str(), path_.c_str()) != 0) {
    int err = errno;
    return base::Wrap("writing config " + path_, Error::Sys("rename " + tmp.path + " " + path_, err));
  }
  tmp.path.clear();
  // The rename is an entry of the directory: sync that too, or a power cut can bring the old file
  // back. Best effort: the new file is in place already, so this cannot fail the save.
  if (base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) ::fsync(d.Get());
  return {};
}

base::Result<std::unique_ptr<Store>> Load(const std::string& path, const base::LogFunc& log) {
  auto prefix = "config " + path;
  RemoveStaleTemps(DirectoryOf(path), log);
  Config cfg;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  bool existed = static_cast<bool>(fd);
  if (!fd) {
    if (errno != ENOENT) return base::Fail(base::Wrap(prefix, Error::Sys("open " + path, errno)));
    cfg = Default();
  } else {
    auto content = base::ReadAll(fd.Get(), path);
    fd.Reset();
    if (!content) return base::Fail(base::Wrap(prefix, content.error()));
    auto decoded = Decode(*content);
    if (!decoded) return base::Fail(base::Wrap(prefix, decoded.error()));
    cfg = std::move(*decoded);
    if (cfg.version == 0) cfg.version = 1;  // migrate
  }
  if (cfg.auth.session_secret.empty()) cfg.auth.session_secret = base::MustRandomHex("config", 32);
  if (Error e = cfg.Validate()) return base::Fail(base::Wrap(prefix, e));
  auto store = std::make_unique<Store>(path, std::move(cfg));
  if (Error e = store->Save(*store->current_)) {
    // A file that was read can carry the service on: the rewrite only normalises it. Without a
    // file there is no secret to run on.
    if (!existed) return base::Fail(e);
    if (log) log("WARNING: config: cannot rewrite the settings file, running with it as read: " + e.Text());
  }
  return store;
}

}  // namespace tarvix::config
