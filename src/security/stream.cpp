// The data stream operations used by every transfer. At the level clear they are plain socket
// input and output (buffered here so that single bytes do not each cost a system call); at
// safe and private the data travel as sealed blocks behind a 4-byte length.
#include "security/stream.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "interpreter/state.h"
#include "platform/net.h"

namespace {

// Clear-level buffering of single bytes.
constexpr std::size_t clear_buffer_size = 16384;

struct clear_stream {
    char out[clear_buffer_size];
    std::size_t out_used = 0;
    bool out_failed = false;      // a buffered send failed: later putc calls report it
    char in[clear_buffer_size];
    std::size_t in_used = 0;      // bytes held in `in`
    std::size_t in_next = 0;      // next byte to hand out
    bool in_ended = false;        // end of file or an error was seen
};
clear_stream clear;

bool data_protected() { return client.conn.data_level >= level_safe; }

// Sends what putc has gathered. Returns 0, or -1 when the socket send failed.
int flush_clear_output(int fd)
{
    if (clear.out_used == 0) return 0;
    std::size_t n = clear.out_used;
    clear.out_used = 0;
    ssize_t r = net::send_all(fd, clear.out, n);
    if (r != static_cast<ssize_t>(n)) {
        clear.out_failed = true;
        return -1;
    }
    return 0;
}

// The protected forms; built in the next step.
int not_built()
{
    fflush(stdout);
    fprintf(stderr, "protected data stream not built yet\n");
    return -2;
}

}  // namespace

int protected_write(int fd, const char* data, std::size_t length)
{
    if (data_protected()) return not_built();
    if (clear.out_failed) return -1;
    if (flush_clear_output(fd) < 0) return -1;
    if (length == 0) return 0;
    ssize_t r = net::send_all(fd, data, length);
    if (r <= 0) return -1;
    return static_cast<int>(r);
}

int protected_putc(int c, int fd)
{
    if (data_protected()) return not_built();
    if (clear.out_failed) return -1;
    clear.out[clear.out_used++] = static_cast<char>(c);
    if (clear.out_used == clear_buffer_size && flush_clear_output(fd) < 0) return -1;
    return static_cast<unsigned char>(c);
}

int protected_flush(int fd)
{
    if (data_protected()) return not_built();
    if (clear.out_failed) return -1;
    return flush_clear_output(fd);
}

int protected_read(int fd, char* data, std::size_t length)
{
    if (data_protected()) return not_built();
    // Bytes that getc has already taken from the socket come first.
    if (clear.in_next < clear.in_used) {
        std::size_t n = clear.in_used - clear.in_next;
        if (n > length) n = length;
        memcpy(data, clear.in + clear.in_next, n);
        clear.in_next += n;
        return static_cast<int>(n);
    }
    if (clear.in_ended) return 0;
    ssize_t r = net::recv_some(fd, data, length);
    return static_cast<int>(r);
}

int protected_getc(int fd)
{
    if (data_protected()) return not_built();
    if (clear.in_next == clear.in_used) {
        if (clear.in_ended) return -1;
        ssize_t r = net::recv_some(fd, clear.in, sizeof clear.in);
        clear.in_next = 0;
        clear.in_used = 0;
        if (r <= 0) {
            clear.in_ended = true;
            return -1;
        }
        clear.in_used = static_cast<std::size_t>(r);
    }
    return static_cast<unsigned char>(clear.in[clear.in_next++]);
}

void protected_stream_reset()
{
    clear.out_used = 0;
    clear.out_failed = false;
    clear.in_used = 0;
    clear.in_next = 0;
    clear.in_ended = false;
}
