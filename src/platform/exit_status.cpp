#include "platform/exit_status.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace exit_status {
namespace {
// The exit status module's state, owned by this file: whether a command failed, and whether
// a failure sets the status (set_enabled).
bool failed = false;
bool enabled = true;
}  // namespace

void note_failure() { failed = true; }

void set_enabled(bool on) { enabled = on; }

void finish()
{
    fflush(stdout);
    // An interactive session ends with 0 whatever went wrong on the way.
    exit(enabled && failed && isatty(0) == 0 ? 1 : 0);
}

void finish_unattended()
{
    fflush(stdout);
    exit(enabled && failed ? 1 : 0);
}

}  // namespace exit_status
