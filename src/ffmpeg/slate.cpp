// The slate clip: its cache name, its text files and the ffmpeg arguments that build, loop or
// stream it live.
#include "ffmpeg/slate.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "ffmpeg/detail.hpp"
#include "ffmpeg/ffmpeg.hpp"

namespace tarvix::ffmpeg {

namespace {

// Goes into the cache name: a change to how the clip is made must give new names.
constexpr int kSlateFormat = 2;
// 10.24 s holds 128 pictures at 12.5 fps and exactly 441 AAC frames of 1,024 samples at 44.1 kHz,
// so the loop puts the picture and the sound back to back without a gap or an overlap.
constexpr const char* kClipSeconds = "10.24";
constexpr const char* kBackground = "0x1f2933";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Code points in a UTF-8 text, for the name's font size.
std::size_t CodePoints(std::string_view s) {
  return static_cast<std::size_t>(
      std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

std::string Escape(std::string_view s, std::string_view special) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// One line of text centred across the picture, `y` its top edge.
std::string DrawText(const std::string& file, int size, std::string_view color, const std::string& y) {
  std::string font = std::filesystem::exists(kSlateFont) ? "fontfile=" + FilterPath(kSlateFont) + ":" : "";
  return fmt::format("drawtext={}textfile={}:expansion=none:fontsize={}:fontcolor={}:x=(w-text_w)/2:y={}",
                     font, FilterPath(file), size, color, y);
}

// The picture: the name large, "Camera offline" smaller under it, both centred. A long name gets a
// smaller font so that it fits the width (a glyph of DejaVu Sans is about 0.6 of its size wide).
std::string SlateFilter(const SlateText& text, SlateSize size) {
  const std::size_t name_chars = CodePoints(text.name);
  int name_size = std::max(8, size.height / 12);
  if (name_chars > 0) {
    const auto fit = static_cast<int>(0.9 * size.width / (0.6 * static_cast<double>(name_chars)));
    name_size = std::max(8, std::min(name_size, fit));
  }
  const int offline_size = std::max(8, size.height / 20);
  const int gap = std::max(2, size.height / 40);
  return DrawText(text.name_file, name_size, "white", fmt::format("h/2-text_h-{}", gap)) + "," +
         DrawText(text.offline_file, offline_size, "0xc8d0d8", fmt::format("h/2+{}", gap));
}

std::vector<std::string> Head() {
  return {"-hide_banner", "-nostdin", "-loglevel", "warning", "-progress", "pipe:1", "-stats_period", "1"};
}

// The picture and the silence as inputs; `live` reads them in real time.
std::vector<std::string> Sources(SlateSize size, bool live) {
  std::vector<std::string> a;
  if (live) a.push_back("-re");
  a.insert(a.end(),
           {"-f", "lavfi", "-i",
            fmt::format("color=c={}:s={}x{}:r={}", kBackground, size.width, size.height, kSlateFps)});
  if (live) a.push_back("-re");
  a.insert(a.end(), {"-f", "lavfi", "-i", std::string(kSilence)});
  return a;
}

// H.264 with a key frame every 2 s exactly (no extra ones at scene cuts) and AAC stereo.
std::vector<std::string> Encoders(std::string_view tune) {
  const std::string key = std::to_string(kSlateKeyInterval);
  return {"-c:v",        "libx264", "-preset",       "veryfast", "-tune", std::string(tune),
          "-profile:v",  "main",    "-pix_fmt",      "yuv420p",  "-g",    key,
          "-keyint_min", key,       "-sc_threshold", "0",        "-c:a",  "aac",
          "-ar",         "44100",   "-ac",           "2",        "-b:a",  "64k"};
}

}  // namespace

SlateSize SlateSizeFor(int width, int height) {
  auto fits = [](int v) { return v >= 16 && v <= 8192 && v % 2 == 0; };
  if (fits(width) && fits(height)) return {width, height};
  return kSlateDefaultSize;
}

std::string SlateStem(std::string_view name, SlateSize size) {
  const std::string material = fmt::format("{}\n{}x{}\n{}", kSlateFormat, size.width, size.height, name);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return "slate-" + hex;
}

std::string SlateCacheDir() {
  if (std::string dirs = Env("CACHE_DIRECTORY"); !dirs.empty()) return dirs.substr(0, dirs.find(':'));
  if (std::string xdg = Env("XDG_CACHE_HOME"); !xdg.empty()) return xdg + "/tarvix";
  if (std::string home = Env("HOME"); !home.empty()) return home + "/.cache/tarvix";
  return {};
}

std::string FilterPath(std::string_view path) {
  // First as an option's value (the parser of the filter's options), then as part of the graph.
  return Escape(Escape(path, "\\':"), "\\'[],;");
}

base::Error WriteSlateText(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return base::Error::Sys("open " + tmp, errno);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(tmp, ignored);
      return base::Error::Plain("write " + tmp + " failed");
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return base::Error::Plain("rename " + tmp + ": " + ec.message());
  }
  return {};
}

std::vector<std::string> SlateBuildArgs(const SlateText& text, SlateSize size, const std::string& out) {
  std::vector<std::string> a = Head();
  std::ranges::copy(Sources(size, false), std::back_inserter(a));
  a.insert(a.end(), {"-map", "0:v:0", "-map", "1:a:0", "-vf", SlateFilter(text, size)});
  std::ranges::copy(Encoders("stillimage"), std::back_inserter(a));
  a.insert(a.end(), {"-t", kClipSeconds, "-movflags", "+faststart", "-f", "mp4", "-y", out});
  return a;
}

std::vector<std::string> SlateLoopArgs(const std::string& clip, const std::string& target) {
  std::vector<std::string> a = Head();
  a.insert(a.end(),
           {"-re", "-stream_loop", "-1", "-i", clip, "-map", "0:v:0", "-map", "0:a:0", "-c", "copy"});
  std::ranges::copy(detail::FlvOutput(target), std::back_inserter(a));
  return a;
}

std::vector<std::string> SlateLiveArgs(const SlateText& text, SlateSize size, const std::string& target) {
  std::vector<std::string> a = Head();
  std::ranges::copy(Sources(size, true), std::back_inserter(a));
  a.insert(a.end(), {"-map", "0:v:0", "-map", "1:a:0", "-vf", SlateFilter(text, size)});
  std::ranges::copy(Encoders("zerolatency"), std::back_inserter(a));
  std::ranges::copy(detail::FlvOutput(target), std::back_inserter(a));
  return a;
}

}  // namespace tarvix::ffmpeg
