// The program's exit status for scripts: one flag, raised wherever a failure is reported to
// the user, read once when the program ends.
#pragma once

namespace exit_status {

// A command failed (a refusal, a local error, a lost connection, ...).
void note_failure();

// True once any failure was noted outside an uncounted scope.
bool any_failure();

// While one is open, failures are not noted: exchanges the program runs on its own account
// (the security exchange and the system-type check of open, a completion listing).
class uncounted {
public:
    uncounted();
    ~uncounted();
    uncounted(const uncounted&) = delete;
    uncounted& operator=(const uncounted&) = delete;
};

// Whether finish() reports failures in the status (the --exit-status option).
void set_enabled(bool on);

// Ends the program normally: status 1 when enabled, input is not a terminal and a failure
// was noted, else 0.
[[noreturn]] void finish();

}  // namespace exit_status
