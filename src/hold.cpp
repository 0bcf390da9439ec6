// libtarvix_hold.so: preloaded into an ffmpeg that the agent starts ahead of an on-demand rule's
// "start". The dynamic loader has then mapped and relocated ffmpeg's libraries, which is most of
// its start-up, and this constructor holds the process before main() until the agent writes one
// byte to its standard input. End of file there (the agent stopped the rule, or is gone) ends it
// before main() has run, so it has opened nothing. Only the C library is used: this runs inside a
// program of another build, before its main().
#include <cerrno>
#include <cstdlib>

#include <unistd.h>

namespace {

constexpr const char* kHoldVariable = "TARVIX_HOLD";

__attribute__((constructor)) void HoldUntilReleased() {
  const char* hold = std::getenv(kHoldVariable);
  if (hold == nullptr || hold[0] != '1') return;
  ::unsetenv(kHoldVariable);
  char go = 0;
  ssize_t n = 0;
  do {
    n = ::read(STDIN_FILENO, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(0);
}

}  // namespace
