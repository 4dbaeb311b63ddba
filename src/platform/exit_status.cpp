#include "platform/exit_status.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace exit_status {
namespace {
bool failed = false;
bool enabled = false;
int uncounted_depth = 0;
}  // namespace

void note_failure()
{
    if (uncounted_depth == 0) failed = true;
}

bool any_failure() { return failed; }

void set_enabled(bool on) { enabled = on; }

uncounted::uncounted() { uncounted_depth++; }
uncounted::~uncounted() { uncounted_depth--; }

void finish()
{
    fflush(stdout);
    // An interactive session ends with 0 whatever went wrong on the way.
    exit(enabled && failed && isatty(0) == 0 ? 1 : 0);
}

}  // namespace exit_status
