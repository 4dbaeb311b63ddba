// Interruptible waits: every blocking point of the program goes through these.
#pragma once

namespace platform {

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT) or `timeout_ms` passes (-1: no
// limit). An interrupt that arrives meanwhile is taken (interrupts::take_interrupt), which
// may throw; when its policy only counts, the wait goes on. Returns 1 ready (also on error
// or hang-up, so the caller's next call reports it), 0 timed out.
int wait_fd(int fd, short events, int timeout_ms = -1);

// A wait on a peer (connect, accept, reply, data): as wait_fd without a limit, except that
// when a peer wait limit is set and nothing happens on `fd` for that long, a message naming
// `what` is printed and the wait ends as an interrupt would end it (interrupts::deliver_timeout).
int wait_peer(int fd, short events, const char* what);

// As wait_peer for the first of `fds` (n of them) to become readable; sets ready[i] and returns
// the number ready, -1 on error.
int wait_peer_set(const int* fds, int n, bool* ready, const char* what);

// While one is open, the waits on a peer end when what they wait for has not come whole within
// the peer wait limit from the scope's opening, as a silence of that length ends them: a
// trickle of bytes does not hold the limit off. Scopes nest; the outermost sets the deadline.
// Nothing changes without a limit.
class whole_within_limit {
public:
    whole_within_limit();
    ~whole_within_limit();
    whole_within_limit(const whole_within_limit&) = delete;
    whole_within_limit& operator=(const whole_within_limit&) = delete;

private:
    bool outermost_;
};

// The limit of wait_peer in seconds; 0 (the default) waits without limit. Set for batch runs,
// where nobody can type Ctrl-C.
void set_peer_wait_limit(int seconds);

// How many waits on a peer the limit has ended so far: tells a batch time-out from Ctrl-C.
int peer_wait_timeouts();

// Waits until one of `fds` (n of them) is readable or `timeout_ms` passes. Sets ready[i].
// Returns the number ready, 0 on time-out, -1 on error (errno set). Interrupts as above.
int wait_readable_set(const int* fds, int n, bool* ready, int timeout_ms);

// Sleeps for `ms` milliseconds; interrupts as above.
void sleep_ms(long ms);

}  // namespace platform
