// Console interrupts (SIGINT) without non-local jumps.
//
// The signal handler only raises a flag and writes to a self-pipe. Every blocking wait in
// platform/ polls that pipe beside its own descriptor, and when the flag is up it calls
// take_interrupt(), which acts according to the innermost policy scope:
//   - jump_scope: throws interrupt_jump aimed at that scope; its owner catches it at its
//     restart point (the command reader, a transfer's abort path, proxy, ...);
//   - count_scope: counts the interrupt (count()) and lets the work go on;
//     when the scope finishes normally, one counted interrupt is passed to the policy
//     outside it (deliver_interrupt), never from a destructor;
//   - exit_scope: runs a clean-up and exits with the given status (password prompt).
#pragma once

#include <csignal>

namespace interrupts {

// Installs the one SIGINT handler (sigaction, no SA_RESTART). Call once at start.
void install();

// True when an interrupt arrived that no wait has taken yet.
bool pending();

// Read end of the self-pipe, for poll() beside the descriptor a wait is for.
int wake_fd();

// Consumes a pending interrupt and acts on it by the innermost policy (may throw).
void take_interrupt();

// take_interrupt() if one is pending; for CPU loops that do not block.
inline void check() { if (pending()) take_interrupt(); }

// Acts by the innermost policy as if an interrupt had just arrived (may throw).
void deliver_interrupt();

// Ends the wait under way as the interrupt that finally ends it would (used when a batch
// run's wait on a peer timed out): a jump scope jumps, a counting scope that gives up or
// escapes after interrupts does so at once, and a counting scope that would only count
// passes the end on to the policy outside it. Returns only when no policy ends a wait.
void deliver_timeout();

// Thrown by a jump policy; carries the id of the scope that must catch it.
struct interrupt_jump {
    int target;
};

// Thrown by a counting scope that was told to give up after a number of interrupts.
struct wait_abandoned {
};

enum class policy_kind { jump, count, count_quiet, exit_status };

// The innermost policy's kind (jump when no scope is open: nothing catches, the program ends).
policy_kind current_policy();

// While one of these is open, an interrupt throws interrupt_jump{id()}.
class jump_scope {
public:
    jump_scope();
    ~jump_scope();
    jump_scope(const jump_scope&) = delete;
    jump_scope& operator=(const jump_scope&) = delete;
    int id() const { return id_; }
    // True when the jump was aimed at this scope (otherwise rethrow it).
    bool owns(const interrupt_jump& j) const { return j.target == id_; }
private:
    int id_;
};

// Runs `work` under its own jump_scope: true when an interrupt jumped back out of it (to
// this restart point), false when it finished. Jumps aimed further out pass through.
template <class F>
bool run_interruptible(F&& work)
{
    jump_scope scope;
    try {
        work();
        return false;
    } catch (const interrupt_jump& j) {
        if (!scope.owns(j)) throw;
        return true;
    }
}

// While open, interrupts are counted (count prints "\n" first; count_quiet does not).
// finish() closes the scope and passes one counted interrupt outward, as the design's
// "call the previous handler once". A jump target set with set_count_escape() makes a
// counting scope jump there instead of counting (used by the third party transfer).
class count_scope {
public:
    // With `give_up_after` > 0, the interrupt that brings count() to that
    // number throws wait_abandoned instead: the way out of a wait on a peer gone silent.
    explicit count_scope(bool newline = true, int give_up_after = 0);
    ~count_scope();
    count_scope(const count_scope&) = delete;
    count_scope& operator=(const count_scope&) = delete;
    void finish();
private:
    bool open_ = true;
};

// While open, an interrupt runs cleanup() (if any) and exits with `status`.
class exit_scope {
public:
    explicit exit_scope(int status, void (*cleanup)() = nullptr);
    ~exit_scope();
    exit_scope(const exit_scope&) = delete;
    exit_scope& operator=(const exit_scope&) = delete;
};

// While a target is set (nonzero), counting scopes jump to it instead of counting.
void set_count_escape(int target);

// The interrupts counted by counting scopes and not yet passed on; owners of a wait clear it
// (set_count(0)) before an exchange whose interrupts they will look at.
int count();
void set_count(int n);

}  // namespace interrupts
