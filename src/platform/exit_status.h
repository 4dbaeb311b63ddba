// The program's exit status for scripts: whether a command failed, noted where the commands
// are run (the command reader, the first connection of the command line, an abandoned
// command), read once when the program ends.
#pragma once

namespace exit_status {

// A command failed (a refusal, a local error, a lost connection, a usage error, ...).
void note_failure();

// Whether finish() reports failures in the status (on by default; --no-exit-status turns it
// off).
void set_enabled(bool on);

// Ends the program normally: status 1 when enabled, input is not a terminal and a failure
// was noted, else 0.
[[noreturn]] void finish();

// Ends the program as finish() does, but a failure sets the status at a terminal too: for a
// run whose work was all named on the command line (the files of URLs).
[[noreturn]] void finish_unattended();

}  // namespace exit_status
