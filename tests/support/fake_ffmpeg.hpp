// A scripted stand-in for ffmpeg and ffprobe, for the timings and failures a real ffmpeg will
// not give on cue. Both scripts live in a temporary directory of their own (Dir(), to hand over
// as the tool directory), and ffmpeg is steered at any moment through files in it:
//   progress     present: print a progress block every tick, or every N ticks if it holds N
//   exit         holds a status: exit with it (at once, or after the current block)
//   ignore_term  present: SIGTERM is only noted in "terms" (otherwise it is noted and the script
//                exits 255, as ffmpeg does)
//   stderr       copied to standard error at start
//   fail_on      holds a text: a run with it in its arguments prints "Connection refused" on
//                standard error and exits 1 at once (an empty file: every run)
// Every start appends "PID LAST-ARGUMENT" to "starts" (the last argument is ffmpeg's output).
// Like ffmpeg it ignores SIGPIPE, so a reader that is gone does not end it. ffprobe prints
// Options::probe_report. Not thread-safe for steering; Starts() and the like may be read from
// any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace tarvix::testing {

class FakeFFmpeg {
 public:
  // What ffprobe may report: one H.264 video stream, or H.264 with AAC audio.
  static constexpr const char* kH264 = R"({"streams":[{"codec_type":"video","codec_name":"h264"}]})";
  static constexpr const char* kH264Aac =
      R"({"streams":[{"codec_type":"video","codec_name":"h264"},{"codec_type":"audio","codec_name":"aac"}]})";

  struct Options {
    // How often the script looks at its steering files.
    std::chrono::milliseconds tick{50};
    // Print progress blocks from the first tick on (writes "progress" at construction).
    bool progress = false;
    // Copied to standard error at every start (writes "stderr" at construction) unless empty.
    std::string hello;
    // The "bitrate=" of every block, and how much "total_size=" grows from one block to the next.
    std::string bitrate = "100.0kbits/s";
    int block_bytes = 1000;
    std::string probe_report = kH264;
  };

  struct Run {
    pid_t pid = 0;
    std::string target;  // the last argument
  };

  FakeFFmpeg();
  explicit FakeFFmpeg(const Options& options);

  const std::filesystem::path& Dir() const { return dir_.Path(); }
  std::string Path() const { return dir_ / "ffmpeg"; }
  std::string ProbePath() const { return dir_ / "ffprobe"; }

  // Steering: replaces a file at once (no run sees it half written), or removes it.
  void Set(const std::string& name, const std::string& content = "") const;
  void Clear(const std::string& name) const;
  bool Exists(const std::string& name) const;

  // Every start so far, oldest first.
  std::vector<Run> Runs() const;
  std::vector<pid_t> Pids() const;
  std::size_t Starts() const { return Runs().size(); }

 private:
  TempDir dir_;
};

}  // namespace tarvix::testing
