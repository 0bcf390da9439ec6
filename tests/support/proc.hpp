// What /proc tells about a process, for tests that watch children come and go.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace tarvix::testing {

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z' for a zombie, ...), or 0 when no process
// has this id.
char ProcState(pid_t pid);

// True while a process with this id exists in any state, zombies included.
bool ProcessExists(pid_t pid);

// True while pid exists and is not a zombie.
bool Alive(pid_t pid);

// The processes whose parent is `parent`, zombies included.
std::vector<pid_t> Children(pid_t parent);

// This process's open descriptors and threads, to show that nothing leaked.
std::size_t OpenFds();
std::size_t ThreadCount();

}  // namespace tarvix::testing
