#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/text.hpp"

namespace tarvix::base {

void Logger::print(std::string_view msg) const {
  std::string line = format_log_stamp(std::chrono::system_clock::now());
  line += ' ';
  line += msg;
  if (line.back() != '\n') line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tarvix::base
