/*
 * Moves descriptor ownership between objects and loops over read and write until the transfer is
 * complete. A failure does not report progress: WriteAll may already have written part of the
 * data, and ReadAll drops what it gathered.
 */
#include "base/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace tarvix::base {
namespace {

std::string OpName(std::string_view op, std::string_view name) {
  std::string s(op);
  if (!name.empty()) {
    s += ' ';
    s += name;
  }
  return s;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Release() empties other before Reset() stores the descriptor here, so two objects never own it
  // at once.
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd < 0 ? -1 : fd;
}

Error WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(OpName("write", name), errno);
    }
    // Only a broken device reports nothing written; retrying it would spin.
    if (n == 0) return Wrap(OpName("write", name), Error::Plain("short write"));
    // After a short write only the tail remains: 10 bytes with n = 4 leave 6 for the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> ReadAll(int fd, std::string_view name) {
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys(OpName("read", name), errno));
    }
    if (n == 0) return content;
    // Appending by count keeps NUL bytes in the content.
    content.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace tarvix::base
