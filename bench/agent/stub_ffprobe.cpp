// Stand-in for ffprobe in the agent benchmark: every source has H.264 video and AAC audio.
#include <unistd.h>

int main() {
  static const char kReport[] =
      "{\"streams\":[{\"codec_type\":\"video\",\"codec_name\":\"h264\"},"
      "{\"codec_type\":\"audio\",\"codec_name\":\"aac\"}]}\n";
  ssize_t n = ::write(STDOUT_FILENO, kReport, sizeof kReport - 1);
  return n == static_cast<ssize_t>(sizeof kReport - 1) ? 0 : 1;
}
