#include "platform/exit_status.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace exit_status {
namespace {
// The exit status module's state, owned by this file: whether a command failed, whether a
// failure sets the status (set_enabled), and how many `uncounted` scopes are open.
bool failed = false;
bool enabled = true;
int uncounted_depth = 0;
held* innermost_held = nullptr;
}  // namespace

void note_failure()
{
    if (uncounted_depth != 0) return;
    if (innermost_held != nullptr) innermost_held->noted_ = true;
    else failed = true;
}

void set_enabled(bool on) { enabled = on; }

uncounted::uncounted() { uncounted_depth++; }
uncounted::~uncounted() { uncounted_depth--; }

held::held() : outer_(innermost_held) { innermost_held = this; }

held::~held()
{
    innermost_held = outer_;
    if (noted_ && !dropped_) note_failure();
}

void finish()
{
    fflush(stdout);
    // An interactive session ends with 0 whatever went wrong on the way.
    exit(enabled && failed && isatty(0) == 0 ? 1 : 0);
}

}  // namespace exit_status
