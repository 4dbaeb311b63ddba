#include "platform/wait.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/interrupt.h"
#include "platform/system.h"

namespace platform {
namespace {

using clock = std::chrono::steady_clock;

// The wait module's limit on a silent peer, owned by this file (set_peer_wait_limit; 0: none),
// and the deadline of the open whole_within_limit scope, if any.
int peer_limit_seconds = 0;
bool deadline_open = false;
clock::time_point deadline_at;
bool deadline_saw_data = false;   // a wait in the scope was answered: what came is trickling
int timeouts = 0;                 // waits the limit ended (peer_wait_timeouts)

int remaining_ms(clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// After a poll: takes an interrupt that came meanwhile, even together with a descriptor's
// readiness (Ctrl-C followed at once by typed-ahead input belongs to this wait, not to what
// the input starts next), or drops a stale wake-up byte. True when the wait must poll again.
bool wake_up_handled(bool wake_ready)
{
    if (interrupts::pending()) {
        interrupts::take_interrupt();
        return true;
    }
    if (!wake_ready) return false;
    char b;
    while (::read(interrupts::wake_fd(), &b, 1) > 0) {
    }
    return true;
}

}  // namespace

int wait_readable_set(const int* fds, int n, bool* ready, int timeout_ms)
{
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    std::vector<pollfd> p(static_cast<std::size_t>(n) + 1);
    for (;;) {
        if (interrupts::pending()) interrupts::take_interrupt();
        for (int i = 0; i < n; i++) p[i] = {fds[i], POLLIN, 0};
        p[n] = {interrupts::wake_fd(), POLLIN, 0};
        int t = timeout_ms < 0 ? -1 : remaining_ms(deadline);
        int r = poll(p.data(), static_cast<nfds_t>(n + 1), t);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (wake_up_handled(p[n].revents != 0)) continue;
        int count = 0;
        for (int i = 0; i < n; i++) {
            ready[i] = p[i].revents != 0;
            count += ready[i];
        }
        if (count > 0 || r == 0) return count;
        if (timeout_ms >= 0 && remaining_ms(deadline) == 0) return 0;
    }
}

int wait_fd(int fd, short events, int timeout_ms)
{
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        if (interrupts::pending()) interrupts::take_interrupt();
        pollfd p[2] = {{fd, events, 0}, {interrupts::wake_fd(), POLLIN, 0}};
        int t = timeout_ms < 0 ? -1 : remaining_ms(deadline);
        int r = poll(p, 2, t);
        if (r < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (r == 0) return 0;
        if (wake_up_handled(p[1].revents != 0)) continue;
        if (p[0].revents) return 1;
    }
}

void set_peer_wait_limit(int seconds) { peer_limit_seconds = seconds > 0 ? seconds : 0; }

int peer_wait_timeouts() { return timeouts; }

namespace {

// After a wait on a peer saw nothing for the whole limit, or what it waits for did not come
// whole within it (`trickled`).
void peer_wait_timed_out(const char* what, bool trickled)
{
    if (trickled)
        report_message("ftp: timed out waiting for %s (not complete within %d seconds)\n", what, peer_limit_seconds);
    else
        report_message("ftp: timed out waiting for %s (nothing for %d seconds)\n", what, peer_limit_seconds);
    fflush(stderr);
    timeouts++;
    // The command it cuts short fails: the interrupt paths say so.
    interrupts::deliver_timeout();
}

// How long the next wait on a peer may last: the silence limit, or less when an open deadline
// comes first (`by_deadline` then).
int peer_wait_ms(bool& by_deadline)
{
    const int silence = peer_limit_seconds * 1000;
    if (!deadline_open) return silence;
    by_deadline = deadline_saw_data;
    return std::min(silence, remaining_ms(deadline_at));
}

}  // namespace

whole_within_limit::whole_within_limit() : outermost_(!deadline_open && peer_limit_seconds > 0)
{
    if (!outermost_) return;
    deadline_open = true;
    deadline_saw_data = false;
    deadline_at = clock::now() + std::chrono::seconds(peer_limit_seconds);
}

whole_within_limit::~whole_within_limit()
{
    if (outermost_) deadline_open = false;
}

int wait_peer(int fd, short events, const char* what)
{
    for (;;) {
        if (peer_limit_seconds <= 0) return wait_fd(fd, events);
        bool by_deadline = false;
        if (wait_fd(fd, events, peer_wait_ms(by_deadline)) == 1) {
            deadline_saw_data = deadline_open;
            return 1;
        }
        peer_wait_timed_out(what, by_deadline);
    }
}

int wait_peer_set(const int* fds, int n, bool* ready, const char* what)
{
    for (;;) {
        if (peer_limit_seconds <= 0) return wait_readable_set(fds, n, ready, -1);
        bool by_deadline = false;
        int r = wait_readable_set(fds, n, ready, peer_wait_ms(by_deadline));
        if (r != 0) {
            deadline_saw_data = deadline_open;
            return r;
        }
        peer_wait_timed_out(what, by_deadline);
    }
}

void sleep_ms(long ms)
{
    const auto deadline = clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (interrupts::pending()) interrupts::take_interrupt();
        int t = remaining_ms(deadline);
        if (t == 0) return;
        pollfd p{interrupts::wake_fd(), POLLIN, 0};
        int r = poll(&p, 1, t);
        if (r < 0 && errno != EINTR) return;
    }
}

}  // namespace platform
