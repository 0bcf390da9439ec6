/*
 * Builds datagrams for the service manager's socket and works out whether a watchdog applies to
 * this process. The default constructor reads the environment once and passes the results to the
 * other constructor; Notify then works from the stored address alone. Each call checks the
 * address, fills a Unix socket address and sends the text through a short-lived socket. An empty
 * address turns sending into a successful no-op.
 */
#include "base/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/fd.hpp"

namespace tarvix::base {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<std::uint64_t> ParseNumber(std::string_view s) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole string must be digits: "12x" stops before its end and "" has none, so both give
  // nullopt, as does a value too large for 64 bits.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

std::optional<std::chrono::microseconds> WatchdogFromEnv() {
  auto usec = ParseNumber(EnvOrEmpty("WATCHDOG_USEC"));
  if (!usec || *usec == 0) return std::nullopt;
  // The variables are inherited: a child of the service must not take them as its own.
  if (std::string pid = EnvOrEmpty("WATCHDOG_PID"); !pid.empty()) {
    auto n = ParseNumber(pid);
    if (!n || *n != static_cast<std::uint64_t>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(*usec);
}

}  // namespace

Notifier::Notifier() : Notifier(EnvOrEmpty("NOTIFY_SOCKET"), WatchdogFromEnv()) {}

Notifier::Notifier(std::string socket, std::optional<std::chrono::microseconds> watchdog)
    : socket_(std::move(socket)), watchdog_(watchdog) {}

Error Notifier::Notify(std::string_view state) const {
  if (socket_.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size must stay below sun_path's, which leaves a path room for its terminating NUL.
  if ((socket_[0] != '/' && socket_[0] != '@') || socket_.size() >= sizeof addr.sun_path) {
    return Error::Plain("notify: unusable NOTIFY_SOCKET " + socket_);
  }
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
  if (socket_[0] == '@') {
    addr.sun_path[0] = '\0';  // an abstract name: no terminating NUL counts
  } else {
    // The zeroed addr already holds the path's NUL; count it, so "/a/b" adds 5 bytes to the
    // offset.
    len += 1;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::Sys("notify: socket", errno);
  ssize_t n;
  do {
    n = ::sendto(fd.Get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                 len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::Sys("notify: send", errno);
  return {};
}

}  // namespace tarvix::base
