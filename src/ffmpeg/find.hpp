// Internals of locating ffmpeg and ffprobe, split out so that tests can hand in their own
// candidate directories and executable path. Pure functions apart from file status and the
// PATH variable; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ffmpeg/ffmpeg.hpp"

namespace tarvix::ffmpeg::detail {

// Lexical path cleaning: one "/" between names, "." dropped, ".." removing the name before it,
// no trailing "/": "a/./b/../c/" -> "a/c", "" -> ".".
std::string Clean(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string Join(std::initializer_list<std::string_view> elems);

// The candidate directories in search order: env_dir when it is not empty (verbatim), then the
// directory of `exe` with every link resolved, its "bin" and the "bin" beside it. When exe is
// missing or cannot be resolved, only env_dir remains.
std::vector<std::string> Candidates(std::string_view env_dir, const std::optional<std::string>& exe);

// The first candidate where dir/name has a readable status (links followed) and is not a
// directory; then the executable search of `path_list` (a PATH value), where a match in a
// relative entry ends the search without a result. Fails with "stream.ffmpeg_missing", detail
// the name.
base::Result<std::string> Lookup(std::string_view name, const std::vector<std::string>& dirs,
                                 std::string_view path_list);

// ffmpeg, then ffprobe, through lookup.
base::Result<Binaries> FindIn(const std::vector<std::string>& dirs, std::string_view path_list);

}  // namespace tarvix::ffmpeg::detail
