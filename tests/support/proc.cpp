#include "support/proc.hpp"

#include <string>

#include "support/support.hpp"

namespace tarvix::testing {

char ProcState(pid_t pid) {
  // The command name in parentheses may hold anything, so the state is found after the last ')'.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

}  // namespace tarvix::testing
