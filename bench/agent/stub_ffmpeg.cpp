// Stand-in for ffmpeg in the agent benchmark: writes a progress block on standard output at
// once and then every second, as "-progress pipe:1" does, and nothing else. SIGTERM ends it
// with 255, as it ends ffmpeg; with BENCH_FFMPEG_IGNORES_TERM=1 in the environment it ignores
// SIGTERM, like an ffmpeg stuck in a network call, and only SIGKILL ends it. Written against the
// C library alone so that a thousand of them cost the machine little.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n <= 0) return;  // the reader is gone; ffmpeg goes on as well (SIGPIPE is ignored)
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void OnTerm(int) {
  static const char kEnd[] = "progress=end\n";
  WriteAll(kEnd, sizeof kEnd - 1);
  ::_exit(255);
}

}  // namespace

int main() {
  const char* ignore = std::getenv("BENCH_FFMPEG_IGNORES_TERM");
  struct sigaction term {};
  term.sa_handler = ignore != nullptr && std::strcmp(ignore, "1") == 0 ? SIG_IGN : OnTerm;
  ::sigaction(SIGTERM, &term, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  for (long long second = 1;; ++second) {
    char block[192];
    int n = std::snprintf(block, sizeof block,
                          "frame=%lld\nfps=25.00\nbitrate= 100.0kbits/s\ntotal_size=%lld\n"
                          "out_time_us=%lld000000\nspeed=1x\nprogress=continue\n",
                          second * 25, second * 12500, second);
    WriteAll(block, static_cast<std::size_t>(n));
    timespec one{1, 0};
    while (::nanosleep(&one, &one) != 0) {
    }
  }
}
