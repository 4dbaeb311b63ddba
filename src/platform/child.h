// Local commands run through the shell: the `!` escape and the local names "|command" that
// listings and gets write into.
#pragma once

#include <sys/types.h>

namespace platform {

// Starts `/bin/sh -c command` reading from a new pipe; sets `write_fd` to the pipe's write
// end (close-on-exec) and returns the child's id, or -1 with errno set.
pid_t start_shell_reader(const char* command, int& write_fd);

// Runs `/bin/sh -c command`, or with a null command `$SHELL` (else /bin/sh) on its own, and
// waits for it; the terminal's modes are put back afterwards. When standard input is not a
// terminal the child reads /dev/null, so that it cannot take the lines of a script. Returns
// the wait status, or -1 with errno set when no child could be started.
int run_shell(const char* command);

// Waits for the child `pid`. An interrupt meanwhile is the child's (it has the same terminal):
// it is taken and dropped, and the wait goes on. Returns the wait status, -1 on error.
int wait_child(pid_t pid);

}  // namespace platform
