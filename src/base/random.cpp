/*
 * Turns bytes from getrandom into hex text. RandomHex reports a failure to its caller, while
 * MustRandomHex turns that failure into a thrown Fatal naming the area.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "base/log.hpp"

namespace tarvix::base {

Result<std::string> RandomHex(std::size_t n) {
  std::vector<unsigned char> buf(n);
  std::size_t got = 0;
  while (got < n) {
    // One call may deliver fewer bytes than asked, so got marks where the next continues.
    ssize_t r = ::getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("getrandom", errno));
    }
    got += static_cast<std::size_t>(r);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : buf) {
    // High half first: 0xa7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string MustRandomHex(std::string_view area, std::size_t n) {
  auto hex = RandomHex(n);
  if (!hex) throw Fatal{std::string(area) + ": no source of randomness: " + hex.error().Text()};
  return *hex;
}

}  // namespace tarvix::base
