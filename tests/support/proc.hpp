// What /proc tells about a process, for tests that watch children come and go.
#pragma once

#include <sys/types.h>

namespace tarvix::testing {

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z' for a zombie, ...), or 0 when no process
// has this id.
char ProcState(pid_t pid);

}  // namespace tarvix::testing
