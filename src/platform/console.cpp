#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/interrupt.h"
#include "platform/wait.h"

namespace console {
namespace {

// The console's own state, owned by this file. First our own buffer over descriptor 0, so
// that waits can watch the interrupt pipe as well: bytes buf[pos..len) are read but not yet
// handed out.
// end_pending: an end of input that the terminal's line mode completed before the mode
// changed, due once the bytes held are handed out.
struct input_buffer {
    char buf[4096];
    std::size_t pos = 0;
    std::size_t len = 0;
    bool end_pending = false;
};
input_buffer input;

// Reads one character from fd; -1 at end of input or on error. End of input is not
// remembered: on a terminal, Ctrl-D ends only the answer being typed, and the next read
// waits for more; a pipe or file simply reports its end again.
int fd_getc(int fd, char* buf, std::size_t& pos, std::size_t& len, std::size_t cap)
{
    if (pos < len) return static_cast<unsigned char>(buf[pos++]);
    for (;;) {
        platform::wait_fd(fd, POLLIN);
        ssize_t r = read(fd, buf, cap);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return -1;
        pos = 0;
        len = static_cast<std::size_t>(r);
        return static_cast<unsigned char>(buf[pos++]);
    }
}

// One character of standard input through our buffer; -1 at end of input or on error.
int input_getc()
{
    if (input.pos >= input.len && input.end_pending) {
        input.end_pending = false;
        return -1;
    }
    return fd_getc(0, input.buf, input.pos, input.len, sizeof input.buf);
}

// The terminal whose echo read_password turned off (fd -1: none) and its settings before.
struct echo_state {
    termios saved{};
    int fd = -1;
};
echo_state echo;

}  // namespace
void restore_echo()
{
    if (echo.fd >= 0) {
        // Without a flush: what was typed after the answer's line end is the next input.
        tcsetattr(echo.fd, TCSANOW, &echo.saved);
        if (echo.fd != 0) close(echo.fd);
        echo.fd = -1;
    }
}

bool stdin_is_tty() { return isatty(0) != 0; }

int read_char()
{
    fflush(stdout);
    return input_getc();
}

int read_char_unless_interrupted()
{
    if (input.pos < input.len) return static_cast<unsigned char>(input.buf[input.pos++]);
    if (take_pending_end()) return -1;
    for (;;) {
        if (interrupts::pending()) return -2;
        pollfd p[2] = {{0, POLLIN, 0}, {interrupts::wake_fd(), POLLIN, 0}};
        int n = poll(p, 2, -1);
        if (n < 0 && errno != EINTR) return -1;
        if (interrupts::pending()) return -2;
        if (n <= 0) continue;
        if (p[1].revents != 0) {
            // A wake-up whose interrupt was taken already: drop it.
            char stale;
            ssize_t r = read(p[1].fd, &stale, 1);
            (void)r;
        }
        if (p[0].revents == 0) continue;
        ssize_t r = read(0, input.buf, sizeof input.buf);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return -1;
        input.pos = 0;
        input.len = static_cast<std::size_t>(r);
        return static_cast<unsigned char>(input.buf[input.pos++]);
    }
}

int read_line(std::string& out, std::size_t max)
{
    out.clear();
    fflush(stdout);
    while (out.size() < max) {
        int c = input_getc();
        if (c < 0) break;
        out.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return static_cast<int>(out.size());
}

void discard_line()
{
    for (;;) {
        int c = input_getc();
        if (c < 0 || c == '\n') return;
    }
}

std::size_t take_buffered(char* out, std::size_t max)
{
    std::size_t n = std::min(max, input.len - input.pos);
    memcpy(out, input.buf + input.pos, n);
    input.pos += n;
    return n;
}

bool take_pending_end()
{
    if (input.pos < input.len || !input.end_pending) return false;
    input.end_pending = false;
    return true;
}

void gather_typed_ahead()
{
    termios t{};
    if (tcgetattr(0, &t) != 0 || (t.c_lflag & ICANON) == 0) return;
    // In line mode the terminal reports input only for a finished line or an end of input,
    // and a read takes at most one of them.
    while (!input.end_pending) {
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return;
        if (input.pos > 0) {
            memmove(input.buf, input.buf + input.pos, input.len - input.pos);
            input.len -= input.pos;
            input.pos = 0;
        }
        if (input.len == sizeof input.buf) return;
        ssize_t r = read(0, input.buf + input.len, sizeof input.buf - input.len);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return;
        if (r == 0) input.end_pending = true;
        input.len += static_cast<std::size_t>(r);
    }
}

bool input_waiting()
{
    if (input.pos < input.len || input.end_pending) return true;
    pollfd p{0, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

bool read_password(const char* prompt, std::string& out, std::size_t max)
{
    out.clear();
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    bool own = fd >= 0;
    if (!own) fd = 0;
    termios t{};
    bool tty = tcgetattr(fd, &t) == 0;
    if (own && !tty) {
        close(fd);
        fd = 0;
        own = false;
        tty = tcgetattr(fd, &t) == 0;
    }
    // Echo goes off before the prompt appears, so that nothing typed after it is shown
    // (or dropped by the flush that switching the mode does).
    if (tty) {
        echo.saved = t;
        echo.fd = fd;
        termios quiet = t;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    // The prompt and the line end after the answer go to standard error, wherever the
    // answer is read from.
    fflush(stdout);
    fputs(prompt, stderr);
    fflush(stderr);
    bool got = false;
    try {
        if (fd == 0) {
            std::string line;
            int n = read_line(line, max + 1);
            got = n > 0;
            if (!line.empty() && line.back() == '\n') line.pop_back();
            else if (n > 0 && line.size() > max) discard_line();
            out.assign(line, 0, std::min(line.size(), max));
        } else {
            char b[256];
            std::size_t pos = 0, len = 0;
            for (;;) {
                // Read one byte at a time so that nothing after the line is consumed.
                int c = fd_getc(fd, b, pos, len, 1);
                if (c < 0) break;
                got = true;
                if (c == '\n') break;
                if (out.size() < max) out.push_back(static_cast<char>(c));
            }
        }
    } catch (...) {
        restore_echo();
        throw;
    }
    fputs("\n", stderr);
    fflush(stderr);
    if (echo.fd >= 0) {
        restore_echo();
    } else if (own) {
        close(fd);
    }
    return got;
}

}  // namespace console

