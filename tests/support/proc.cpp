#include "support/proc.hpp"

#include <filesystem>
#include <string>

#include "support/support.hpp"

namespace tarvix::testing {

namespace {

std::size_t Entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

char ProcState(pid_t pid) {
  // The command name in parentheses may hold anything, so the state is found after the last ')'.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

bool ProcessExists(pid_t pid) {
  return ProcState(pid) != 0;
}

bool Alive(pid_t pid) {
  const char state = ProcState(pid);
  return state != 0 && state != 'Z';
}

std::size_t OpenFds() {
  return Entries("/proc/self/fd");
}

std::size_t ThreadCount() {
  return Entries("/proc/self/task");
}

}  // namespace tarvix::testing
