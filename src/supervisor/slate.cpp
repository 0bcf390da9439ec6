// A rule's slate: its text files, its cached clip, and how it goes on air.
#include "supervisor/slate.hpp"

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace tarvix::supervisor::detail {

namespace fs = std::filesystem;

namespace {

// Writes the name's and the "Camera offline" text files into `dir` (created when missing).
base::Result<ffmpeg::SlateText> WriteTexts(const fs::path& dir, const std::string& stem,
                                           const std::string& name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Error::Plain("create " + dir.string() + ": " + ec.message()));
  ffmpeg::SlateText text{(dir / (stem + ".txt")).string(), (dir / "slate-offline.txt").string(), name};
  if (base::Error e = ffmpeg::WriteSlateText(text.name_file, name)) return base::Fail(e);
  if (base::Error e = ffmpeg::WriteSlateText(text.offline_file, ffmpeg::kSlateOffline)) return base::Fail(e);
  return text;
}

// A directory of this process's own under the temporary directory, made once with mode 0700, so
// that no other user can have put a link where the text files go.
base::Result<fs::path> PrivateTempDir() {
  static const base::Result<fs::path> kDir = []() -> base::Result<fs::path> {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string pattern = (tmp / "tarvix-slate-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return base::Fail(base::Error::Sys("mkdtemp " + pattern, errno));
    return fs::path(pattern);
  }();
  return kDir;
}

// Clips of names and sizes no rule has used for this long, and builds cut short, are removed
// when a new clip is put in place, so that renaming rules does not fill the cache over the years.
constexpr auto kUnusedFor = std::chrono::days(30);

void PruneCache(const fs::path& dir) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.starts_with("slate-") || !(file.ends_with(".mp4") || file.ends_with(".txt"))) continue;
    std::error_code stat_ec;
    const auto written = it->last_write_time(stat_ec);
    if (stat_ec || now - written < kUnusedFor) continue;
    fs::remove(it->path(), stat_ec);
  }
}

}  // namespace

SlatePlan PrepareSlate(const std::string& cache_dir, const std::string& id, const std::string& name,
                       ffmpeg::SlateSize size, const std::string& target) {
  SlatePlan plan;
  plan.target = target;
  const std::string stem = ffmpeg::SlateStem(name, size);
  if (cache_dir.empty()) {
    plan.warning = "no cache directory for slate clips (CACHE_DIRECTORY, XDG_CACHE_HOME and HOME are unset)";
  } else {
    const fs::path dir(cache_dir);
    auto text = WriteTexts(dir, stem, name);
    if (text) {
      plan.clip = (dir / (stem + ".mp4")).string();
      std::error_code ec;
      if (fs::is_regular_file(plan.clip, ec) && fs::file_size(plan.clip, ec) > 0 && !ec) {
        // Marks the clip as in use, so that pruning keeps it.
        fs::last_write_time(plan.clip, fs::file_time_type::clock::now(), ec);
        plan.air = ffmpeg::SlateLoopArgs(plan.clip, target);
        return plan;
      }
      plan.part = (dir / (stem + "." + id + ".part.mp4")).string();
      plan.build = ffmpeg::SlateBuildArgs(*text, size, plan.part);
      return plan;
    }
    plan.warning = "slate cache " + cache_dir + " cannot be used (" + text.error().Text() + ")";
  }
  // No cache: the text files go to a private temporary directory and the picture is encoded live.
  base::Result<fs::path> tmp = PrivateTempDir();
  if (!tmp) {
    plan.error = base::Wrap("slate", tmp.error());
    return plan;
  }
  auto text = WriteTexts(*tmp, stem, name);
  if (!text) {
    plan.error = base::Wrap("slate", text.error());
    return plan;
  }
  plan.air = ffmpeg::SlateLiveArgs(*text, size, target);
  return plan;
}

std::vector<std::string> FinishSlate(const SlatePlan& plan) {
  std::error_code ec;
  fs::rename(plan.part, plan.clip, ec);
  if (!ec) PruneCache(fs::path(plan.clip).parent_path());
  // Should the rename fail, the clip is looped from where it was built.
  return ffmpeg::SlateLoopArgs(ec ? plan.part : plan.clip, plan.target);
}

}  // namespace tarvix::supervisor::detail
