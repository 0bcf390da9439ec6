/*
 * Binds a datagram socket under the given name in the constructor and hands out one message per
 * Next() call. The kernel queues datagrams from the bind on, so a sender may write before Next()
 * is called.
 */
#include "support/notify_listener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace tarvix::testing {

NotifyListener::NotifyListener(std::string name) : name_(std::move(name)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Keeps one byte of the zeroed sun_path free to end a path.
  if (name_.empty() || name_.size() >= sizeof addr.sun_path)
    throw std::runtime_error("bad socket name " + name_);
  std::memcpy(addr.sun_path, name_.data(), name_.size());
  if (name_[0] == '@') addr.sun_path[0] = '\0';
  // In an abstract name trailing zeros would count, so the length stops at the name: "@ab" binds
  // three bytes, NUL, 'a' and 'b'.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot bind " + name_ + ": " + std::strerror(errno));
  }
}

NotifyListener::~NotifyListener() {
  ::close(fd_);
}

std::optional<std::string> NotifyListener::Next(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  // An empty datagram gives an empty string, not nullopt; one above 4096 bytes is cut off.
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace tarvix::testing
