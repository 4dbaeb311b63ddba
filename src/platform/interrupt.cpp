#include "platform/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace interrupts {
namespace {

// The interrupt module's state, owned by this file. The signal handler sets the flag and
// writes a byte to the pipe, whose read end the waits watch; nothing else is touched there.
volatile sig_atomic_t interrupt_flag = 0;
int pipe_fds[2] = {-1, -1};

struct policy {
    policy_kind kind;
    int target;             // jump: scope id; exit_status: the status; count: give-up number
    void (*cleanup)();
};

// The interrupt policies in force, innermost last; pushed and popped by the scopes only.
std::vector<policy>& stack()
{
    static std::vector<policy> s;
    return s;
}

// The counting side, changed only outside the handler: the last jump scope id handed out,
// the scope a counted interrupt jumps to at once (set_count_escape; 0: none), and the
// interrupts counted by the counting scopes since the count was last cleared.
struct count_state {
    int next_id = 0;
    int count_escape = 0;
    int counted = 0;
};
count_state counting;

extern "C" void on_sigint(int)
{
    int saved = errno;
    interrupt_flag = 1;
    if (pipe_fds[1] >= 0) {
        char b = 1;
        ssize_t r = write(pipe_fds[1], &b, 1);
        (void)r;
    }
    errno = saved;
}

void drain_pipe()
{
    char buf[64];
    if (pipe_fds[0] < 0) return;
    while (read(pipe_fds[0], buf, sizeof buf) > 0) {
    }
}

void act(const policy& p)
{
    switch (p.kind) {
    case policy_kind::jump:
        throw interrupt_jump{p.target};
    case policy_kind::count:
    case policy_kind::count_quiet:
        if (p.kind == policy_kind::count) {
            fputs("\n", stdout);
            fflush(stdout);
        }
        counting.counted++;
        if (counting.count_escape != 0) throw interrupt_jump{counting.count_escape};
        if (p.target > 0 && counting.counted >= p.target) throw wait_abandoned{};
        return;
    case policy_kind::exit_status:
        if (p.cleanup) p.cleanup();
        fflush(stdout);
        exit(p.target);
    }
}

}  // namespace

void install()
{
    if (pipe_fds[0] < 0 && pipe(pipe_fds) == 0) {
        for (int fd : pipe_fds) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    struct sigaction sa{};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    // A reader that went away (get into "-" piped to a program that exits) is a write
    // error to report, not the end of the program.
    signal(SIGPIPE, SIG_IGN);
}

bool pending() { return interrupt_flag != 0; }

int wake_fd() { return pipe_fds[0]; }

void take_interrupt()
{
    interrupt_flag = 0;
    drain_pipe();
    deliver_interrupt();
}

void deliver_interrupt()
{
    if (stack().empty()) {
        // No scope at all: behave like the default action.
        fflush(stdout);
        _exit(130);
    }
    policy p = stack().back();
    act(p);
}

void deliver_timeout()
{
    std::vector<policy>& s = stack();
    if (s.empty()) {
        fflush(stdout);
        _exit(130);
    }
    for (auto p = s.rbegin(); p != s.rend(); ++p) {
        switch (p->kind) {
        case policy_kind::jump:
        case policy_kind::exit_status:
            act(*p);
            return;
        case policy_kind::count:
        case policy_kind::count_quiet:
            if (counting.count_escape != 0) throw interrupt_jump{counting.count_escape};
            if (p->target > 0) {
                counting.counted = p->target;
                throw wait_abandoned{};
            }
            break;   // this scope only counts: the one outside decides
        }
    }
}

policy_kind current_policy()
{
    return stack().empty() ? policy_kind::jump : stack().back().kind;
}

jump_scope::jump_scope() : id_(++counting.next_id)
{
    stack().push_back({policy_kind::jump, id_, nullptr});
}

jump_scope::~jump_scope() { stack().pop_back(); }

count_scope::count_scope(bool newline, int give_up_after)
{
    stack().push_back({newline ? policy_kind::count : policy_kind::count_quiet, give_up_after, nullptr});
}

count_scope::~count_scope()
{
    if (open_) stack().pop_back();
}

void count_scope::finish()
{
    if (!open_) return;
    open_ = false;
    stack().pop_back();
    if (counting.counted == 0) return;
    policy_kind outer = current_policy();
    if (outer == policy_kind::count || outer == policy_kind::count_quiet) return;  // outer scope delivers
    counting.counted = 0;
    deliver_interrupt();
}

exit_scope::exit_scope(int status, void (*cleanup)())
{
    stack().push_back({policy_kind::exit_status, status, cleanup});
}

exit_scope::~exit_scope() { stack().pop_back(); }

void set_count_escape(int target) { counting.count_escape = target; }

int count() { return counting.counted; }

void set_count(int n) { counting.counted = n; }

}  // namespace interrupts
