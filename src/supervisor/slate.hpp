// Inside the supervisor: getting a rule's slate ready to go on air. Not part of the library's
// interface.
//
// PrepareSlate writes the text files the picture is drawn from and decides how the slate goes on
// air: the cached clip looped with stream copy, a clip to build first, or, when the cache
// directory cannot be used, the picture encoded live. Both functions touch the disk and so run
// on a spawner thread, never on the relays' loop. Thread-safe (each call works on its own files;
// a clip is moved into place with a rename, so a reader never sees a partial one).
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "ffmpeg/slate.hpp"

namespace tarvix::supervisor::detail {

struct SlatePlan {
  std::vector<std::string> build;  // arguments that build the clip first; empty when it is there
  std::string part;                // where the build writes the clip
  std::string clip;                // the clip's name in the cache
  std::string target;
  std::vector<std::string> air;  // arguments that put the slate on air (after a build: FinishSlate's)
  std::string warning;           // why the cache cannot be used; the slate is then encoded live
  base::Error error;             // not even a live slate can be drawn
};

// The plan for the rule `id` named `name` with this picture size and target. `cache_dir` empty:
// no cache.
SlatePlan PrepareSlate(const std::string& cache_dir, const std::string& id, const std::string& name,
                       ffmpeg::SlateSize size, const std::string& target);

// After a successful build: moves the clip into place and returns the arguments that loop it.
// Then removes the cache's clips and texts unused for 30 days, and builds left behind as long
// (a clip that is looped counts as used: PrepareSlate marks it).
std::vector<std::string> FinishSlate(const SlatePlan& plan);

}  // namespace tarvix::supervisor::detail
