/*
 * Writes two shell scripts into a temporary directory and steers the ffmpeg one through files
 * there, with no other channel between test and script. The constructor fills in the template and
 * creates the initial steering files; Set() and Clear() change them while the script polls. In the
 * other direction the script appends to "starts", which Runs() parses and Pids() and Starts()
 * build on.
 */
#include "support/fake_ffmpeg.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace tarvix::testing {

namespace {

// @dir@: the steering directory; @tick@: seconds between looks; @bitrate@, @step@: the blocks.
constexpr const char* kScript = R"(#!/bin/sh
d='@dir@'
for a; do last=$a; done
echo "$$ $last" >> "$d/starts"
if [ -f "$d/fail_on" ]; then
  pat=
  read -r pat < "$d/fail_on"
  case "$*" in *"$pat"*) echo 'Connection refused' >&2; exit 1;; esac
fi
[ -f "$d/stderr" ] && cat "$d/stderr" >&2
trap '' PIPE
if [ -f "$d/ignore_term" ]; then trap 'echo $$ >> "$d/terms"' TERM; else trap 'echo $$ >> "$d/terms"; exit 255' TERM; fi
i=0
t=0
while :; do
  if [ -f "$d/progress" ]; then
    every=
    read -r every < "$d/progress"
    t=$((t+1))
    if [ $((t % ${every:-1})) -eq 0 ]; then
      i=$((i+1))
      printf 'frame=%d\ntotal_size=%d\nbitrate= @bitrate@\nprogress=continue\n' $i $((i*@step@))
    fi
  fi
  if [ -f "$d/exit" ]; then read code < "$d/exit"; exit "$code"; fi
  sleep @tick@
done
)";

// The search resumes behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. `from` must not be empty.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

FakeFFmpeg::FakeFFmpeg() : FakeFFmpeg(Options{}) {}

FakeFFmpeg::FakeFFmpeg(const Options& options) {
  std::string script = kScript;
  ReplaceAll(script, "@dir@", dir_.Path().string());
  // sleep takes seconds, so a tick of 50 ms becomes "0.05".
  ReplaceAll(script, "@tick@", fmt::format("{}", std::chrono::duration<double>(options.tick).count()));
  ReplaceAll(script, "@bitrate@", options.bitrate);
  ReplaceAll(script, "@step@", std::to_string(options.block_bytes));
  WriteFile(dir_ / "ffmpeg", script, 0755);
  WriteFile(dir_ / "ffprobe", "#!/bin/sh\necho '" + options.probe_report + "'\n", 0755);
  if (options.progress) Set("progress");
  if (!options.hello.empty()) Set("stderr", options.hello);
}

void FakeFFmpeg::Set(const std::string& name, const std::string& content) const {
  // The rename within one directory is atomic: a script that looks meanwhile finds the old file or
  // the complete new one.
  WriteFile(dir_ / (name + ".tmp"), content);
  std::filesystem::rename(dir_ / (name + ".tmp"), dir_ / name);
}

void FakeFFmpeg::Clear(const std::string& name) const {
  std::filesystem::remove(dir_ / name);
}

bool FakeFFmpeg::Exists(const std::string& name) const {
  return std::filesystem::exists(dir_.Path() / name);
}

std::vector<FakeFFmpeg::Run> FakeFFmpeg::Runs() const {
  std::vector<Run> out;
  // Before the first start there is no such file; the stream then fails to open and the result is
  // empty.
  std::ifstream in(dir_ / "starts");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Run r;
    if (!(fields >> r.pid)) continue;
    // Reads up to the next blank, so "4711 /tmp/a b" gives the target "/tmp/a"; a run without
    // arguments leaves it empty.
    fields >> r.target;
    out.push_back(r);
  }
  return out;
}

std::vector<pid_t> FakeFFmpeg::Pids() const {
  std::vector<pid_t> out;
  for (const auto& r : Runs()) out.push_back(r.pid);
  return out;
}

}  // namespace tarvix::testing
