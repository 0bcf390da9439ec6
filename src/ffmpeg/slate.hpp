// The slate: a still picture with a rule's name and "Camera offline" under it, plus silence, that
// goes to the rule's target while its camera is down. It is encoded once into a short H.264/AAC
// clip kept in a cache directory and then looped with stream copy, which costs next to nothing;
// a clip is named after a hash of what it shows, so it is built again only when the name or the
// size changes. Without a usable cache the same picture is encoded on the fly instead.
//
// The name reaches ffmpeg only as the contents of a text file that drawtext reads with expansion
// off: no character of it is ever read as filter syntax or as a "%{...}" sequence. Plain values
// and pure functions, thread-safe; WriteSlateText writes one file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarvix::ffmpeg {

struct SlateSize {
  int width = 0, height = 0;
  friend bool operator==(const SlateSize&, const SlateSize&) = default;
};

// The size when the camera's is not known, or not a size an encoder takes.
inline constexpr SlateSize kSlateDefaultSize{1280, 720};
// The clip's frame rate: a still picture needs few, and each picture and each wake-up costs the
// copy loop processor time. With a key frame every 25 pictures there is one every 2 s.
inline constexpr double kSlateFps = 12.5;
inline constexpr int kSlateKeyInterval = 25;
// The text under the name.
inline constexpr std::string_view kSlateOffline = "Camera offline";
// The font: DejaVu Sans covers Latin and Cyrillic (Debian's fonts-dejavu-core).
inline constexpr std::string_view kSlateFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// `size` when an encoder can take it (both sides even, 16..8192), otherwise kSlateDefaultSize.
SlateSize SlateSizeFor(int width, int height);

// The cache's file name stem for this name and size: "slate-" + 16 hex digits of a SHA-256 over
// the clip's format version, the size and the name.
std::string SlateStem(std::string_view name, SlateSize size);

// The cache directory: $CACHE_DIRECTORY's first entry under systemd, else $XDG_CACHE_HOME/tarvix,
// else $HOME/.cache/tarvix; empty when none of them is set.
std::string SlateCacheDir();

// `path` as a value of a filter's option inside a filter graph: escaped for the option's level
// and then for the graph's, so that any character of it stays part of the path.
std::string FilterPath(std::string_view path);

// Writes `text` to `path` as it is (through a temporary file and a rename, so that a reader never
// sees half of it).
base::Error WriteSlateText(const std::string& path, std::string_view text);

// What a slate picture is drawn from: the name's text file and the "Camera offline" one (paths
// only go into the arguments), and the name itself, whose length sets its font size.
struct SlateText {
  std::string name_file;
  std::string offline_file;
  std::string name;
};

// The arguments (after the program) that encode the clip into `out` (an .mp4 file).
std::vector<std::string> SlateBuildArgs(const SlateText& text, SlateSize size, const std::string& out);
// The arguments that loop a built clip to the target with stream copy, in real time.
std::vector<std::string> SlateLoopArgs(const std::string& clip, const std::string& target);
// The arguments that encode the slate on the fly to the target, for a cache that cannot be used.
std::vector<std::string> SlateLiveArgs(const SlateText& text, SlateSize size, const std::string& target);

}  // namespace tarvix::ffmpeg
