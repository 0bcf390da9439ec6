/*
 * Works out which ffmpeg and ffprobe files to run. Find gathers the environment and the path of
 * the running program, Candidates turns them into a list of directories, and FindIn has Lookup try
 * that list for each program before the PATH entries. The paths tried are built by Join and so
 * pass through Clean, which works on the text alone. An unset variable or an unreadable
 * /proc/self/exe only shortens the search, while a program found nowhere ends it with an error.
 */
#include "ffmpeg/find.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "faults/faults.hpp"

namespace tarvix::ffmpeg {

namespace detail {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  // dotdot is the length of out that a later ".." may not cut into: the root "/", or leading ".."
  // elements already written.
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // For "a/b/..", out is "a/b" and w stops at the "/" in position 1, leaving "a". For
        // "/a/..", w stops at dotdot, so the "/" stays.
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string s;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) s.push_back('/');
    s += e;
    any = true;
  }
  return any ? Clean(s) : std::string();
}

namespace {

std::string DirOf(std::string_view path) {
  auto slash = path.rfind('/');
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

// Not a directory, and executable for the effective user (falling back to the mode bits where
// the access check is unavailable).
bool Executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  if (errno != ENOSYS && errno != EPERM) return false;
  return (st.st_mode & 0111) != 0;
}

// The name looked up in the PATH list: the first match wins, and a match reached through a
// relative entry ("", ".", "bin") is an error rather than a result, so a later entry cannot rescue
// it.
std::optional<std::string> SearchPath(std::string_view name, std::string_view path_list) {
  // An empty list means no search at all, unlike an empty entry inside a list, which stands for
  // the current directory.
  if (path_list.empty()) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    auto colon = path_list.find(':', start);
    std::string_view dir = path_list.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (dir.empty()) dir = ".";
    std::string p = Join({dir, name});
    if (Executable(p)) {
      // Join has cleaned "./ffmpeg" to "ffmpeg", so a first character other than "/" shows that
      // the entry was relative.
      if (p.empty() || p[0] != '/') return std::nullopt;
      return p;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

}  // namespace

std::vector<std::string> Candidates(std::string_view env_dir, const std::optional<std::string>& exe) {
  std::vector<std::string> dirs;
  if (!env_dir.empty()) dirs.emplace_back(env_dir);
  if (exe) {
    char resolved[PATH_MAX];
    if (::realpath(exe->c_str(), resolved) != nullptr) {
      std::string dir = DirOf(resolved);
      dirs.push_back(dir);
      dirs.push_back(Join({dir, "bin"}));
      // With dir "/opt/t/libexec" this gives "/opt/t/bin". Removing ".." as text is correct here
      // because realpath has left no links in dir.
      dirs.push_back(Join({dir, "..", "bin"}));
    }
  }
  return dirs;
}

base::Result<std::string> Lookup(std::string_view name, const std::vector<std::string>& dirs,
                                 std::string_view path_list) {
  for (const auto& dir : dirs) {
    std::string p = Join({dir, name});
    struct stat st {};
    // Only existence counts here, not the execute bit, so a plain file in a candidate directory
    // wins over PATH.
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
  }
  if (auto p = SearchPath(name, path_list)) return *p;
  return base::Fail(faults::With(faults::StreamFFmpegMissing(), std::string(name)));
}

base::Result<Binaries> FindIn(const std::vector<std::string>& dirs, std::string_view path_list) {
  auto ffmpeg = Lookup("ffmpeg", dirs, path_list);
  // The two lookups are independent, so the programs may come from different directories; the
  // first failure is the one reported.
  if (!ffmpeg) return base::Fail(ffmpeg.error());
  auto ffprobe = Lookup("ffprobe", dirs, path_list);
  if (!ffprobe) return base::Fail(ffprobe.error());
  return Binaries{*ffmpeg, *ffprobe};
}

}  // namespace detail

base::Result<Binaries> Find() {
  const char* env_dir = std::getenv("TARVIX_FFMPEG_DIR");
  std::optional<std::string> exe;
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    // readlink writes no terminating zero, so the length has to come from n.
    exe.emplace(buf, static_cast<std::size_t>(n));
    // After an upgrade the kernel marks the replaced file; the new one lies at the same path.
    constexpr std::string_view kDeleted = " (deleted)";
    // Without this cut, realpath in Candidates would look for a name ending in " (deleted)" and
    // the directories beside the program would be lost.
    if (exe->ends_with(kDeleted)) exe->resize(exe->size() - kDeleted.size());
  }
  const char* path = std::getenv("PATH");
  return detail::FindIn(detail::Candidates(env_dir ? env_dir : "", exe), path ? path : "");
}

}  // namespace tarvix::ffmpeg
