#include "transfer/local_io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control/drop.h"
#include "control/connection.h"
#include "state/state.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/system.h"
#include "platform/wait.h"
#include "platform/terminal_text.h"

ssize_t write_local(int fd, const char* data, std::size_t n, bool retry_short)
{
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) {
                interrupts::check();
                continue;
            }
            return done > 0 && !retry_short ? static_cast<ssize_t>(done) : -1;
        }
        if (w == 0) return static_cast<ssize_t>(done);
        done += static_cast<std::size_t>(w);
        if (done < n) {
            // Short: a signal (take it) or the file system is out of room.
            interrupts::check();
            // If 4096 of 8192 bytes went out, the caller gets 4096 here. With `retry_short` the
            // loop writes the rest, and a full disk then shows as -1 with ENOSPC.
            if (!retry_short) return static_cast<ssize_t>(done);
        }
    }
    return static_cast<ssize_t>(done);
}

ssize_t read_local(int fd, char* data, std::size_t n)
{
    if (fd == 0) {
        // Standard input: what the command reader has taken ahead comes first.
        if (std::size_t held = console::take_buffered(data, n)) return static_cast<ssize_t>(held);
        // The end of input is looked at only after the held bytes, so none of them are lost behind
        // it.
        if (console::take_pending_end()) return 0;
    }
    for (;;) {
        // Standard input can stay silent: wait where an interrupt always wakes the wait,
        // since one that came just before a blocking read would only be seen after input.
        if (fd == 0) platform::wait_fd(0, POLLIN);
        ssize_t r = read(fd, data, n);
        if (r < 0 && errno == EINTR) {
            interrupts::check();
            continue;
        }
        return r;
    }
}

void show_transfer_names(const char* local, const char* remote)
{
    if (local && *local != '-') printf("local: %s ", terminal::shown(stdout, local).c_str());
    if (remote) printf("remote: %s\n", terminal::shown(stdout, remote).c_str());
}

void print_due_hash_marks(int64_t count, int64_t& threshold)
{
    // One large block can owe several marks: with count 3000 and threshold 1024, two are printed
    // and the threshold is left at 3072.
    while (count >= threshold) {
        putchar('#');
        threshold += 1024;
    }
}

std::string directory_part(const std::string& name)
{
    std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    // A file directly under the root, such as "/x", would otherwise give an empty name.
    if (slash == 0) return "/";
    return name.substr(0, slash);
}

int open_flags_for_mode(const char* mode)
{
    const bool update = std::strchr(mode, '+') != nullptr;
    int flags = O_CLOEXEC;
    switch (mode[0]) {
    case 'r':
        // Neither creates nor truncates, so "r+w" keeps the bytes that a restarted receive
        // continues after.
        return flags | (update ? O_RDWR : O_RDONLY);
    case 'a':
        return flags | (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
        return flags | (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    }
}

void wait_or_give_up(session& s, void (*wait)(void*), void* context)
{
    interrupts::jump_scope scope;
    try {
        interrupts::count_scope escape;
        interrupts::set_count_escape(scope.id());
        wait(context);
        interrupts::set_count_escape(0);
    } catch (const interrupts::interrupt_jump& j) {
        interrupts::set_count_escape(0);
        if (!scope.owns(j)) throw;
        report_message("ftp: interrupted again; closing the connection to the server.\n");
        lose_connection(s);
    }
    interrupts::set_count(0);
}
