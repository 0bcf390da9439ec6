// Owned file descriptors and whole-buffer I/O on them.
//
// UniqueFd owns one descriptor and closes it when destroyed or reset; it is move-only, so a
// descriptor has exactly one owner and every way out of a scope closes it. A close is never
// retried: on Linux the descriptor is gone even when close reports EINTR, and a retry could
// close a descriptor another thread has just been handed. Not thread-safe; one owner at a time.
//
// WriteAll and ReadAll retry EINTR and short transfers until the whole buffer is written or
// end of file is read. Their errors read "write <name>: <errno text>" and
// "read <name>: <errno text>" ("write: ..." and "read: ..." without a name).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarvix::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of fd; -1 (or any negative value) holds nothing.
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  // The descriptor, still owned; -1 when empty.
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing; the caller closes what it returns.
  [[nodiscard]] int Release();
  // Closes the held descriptor, if any, and takes fd instead (the same descriptor stays open).
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of data to fd.
Error WriteAll(int fd, std::string_view data, std::string_view name = {});
// Reads fd until end of file.
Result<std::string> ReadAll(int fd, std::string_view name = {});

}  // namespace tarvix::base
