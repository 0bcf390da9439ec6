#include "support/proc.hpp"

#include <filesystem>
#include <sstream>
#include <string>

#include "support/support.hpp"

namespace tarvix::testing {

namespace {

std::size_t Entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// /proc/PID/stat after the command name (" state ppid ..."), or "" when it is gone. The name in
// parentheses may hold anything, so the rest is found after the last ')'.
std::string StatAfterName(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return {};
  return stat.substr(paren + 1);
}

}  // namespace

char ProcState(pid_t pid) {
  const std::string rest = StatAfterName(pid);
  return rest.size() > 1 ? rest[1] : 0;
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

std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream rest(StatAfterName(std::stoi(name)));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace tarvix::testing
