// The program's exit status for scripts: one flag, raised wherever a failure is reported to
// the user, read once when the program ends.
#pragma once

namespace exit_status {

// A command failed (a refusal, a local error, a lost connection, ...).
void note_failure();

// While one is open, failures are not noted: exchanges the program runs on its own account
// (the security exchange and the system-type check of open, a completion listing).
class uncounted {
public:
    uncounted();
    ~uncounted();
    uncounted(const uncounted&) = delete;
    uncounted& operator=(const uncounted&) = delete;
};

// While one is open, failures are kept back: they are noted when it closes, unless drop()
// was called (a first try that a second one replaces, such as an older command verb sent
// after a 500).
class held {
public:
    held();
    ~held();
    void drop() { dropped_ = true; }
    held(const held&) = delete;
    held& operator=(const held&) = delete;

private:
    friend void note_failure();
    held* outer_;
    bool noted_ = false;
    bool dropped_ = false;
};

// Whether finish() reports failures in the status (on by default; --no-exit-status turns it
// off).
void set_enabled(bool on);

// Ends the program normally: status 1 when enabled, input is not a terminal and a failure
// was noted, else 0.
[[noreturn]] void finish();

}  // namespace exit_status
