// The receiving end of the readiness protocol, as a service manager holds it: an AF_UNIX
// datagram socket bound to a path or (with a leading "@") an abstract name. Messages are read
// one datagram at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tarvix::testing {

class NotifyListener {
 public:
  // Binds to `name`; throws std::runtime_error when it cannot.
  explicit NotifyListener(std::string name);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  const std::string& Name() const { return name_; }
  // The next datagram, or nullopt when none arrives within the timeout.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(1));

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace tarvix::testing
