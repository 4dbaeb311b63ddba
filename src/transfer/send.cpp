// Sending a file, or standard input, over the data connection.
//
// An interrupt after the set-up closes the data connection: the server sees the end of the
// data and replies. No ABOR is sent for an upload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "transfer/type.h"
#include "control/drop.h"
#include "control/abort.h"
#include "control/connection.h"
#include "control/command.h"
#include "control/reply.h"
#include "state/state.h"
#include "platform/interrupt.h"
#include "platform/system.h"
#include "security/stream.h"
#include "transfer/ascii.h"
#include "transfer/buffers.h"
#include "transfer/data.h"
#include "transfer/frame.h"
#include "transfer/local_io.h"
#include "transfer/stats.h"
#include "transfer/transfer.h"

namespace {

// Sends of this size keep a receiving server on the loopback busiest; larger ones stall it.
constexpr std::size_t send_piece = 64 * 1024;

struct send_call : transfer_frame {
    const char* local = nullptr;
    int final_class = 0;           // the class of the reply that ended the transfer
};

// Opens the source; false after the message.
bool open_source(send_call& sc)
{
    if (strcmp(sc.local, "-") == 0) {
        sc.local_is_standard = true;
        sc.local_fd = 0;
        return true;
    }
    if (sc.local[0] == '|') {
        report_message("Pipes not supported.\n");
        return false;
    }
    // Without blocking, so that a FIFO is refused below instead of waiting for a writer.
    sc.local_fd = open(sc.local, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (sc.local_fd < 0) {
        report_local_error(sc.local);
        return false;
    }
    struct stat st;
    if (fstat(sc.local_fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        printf("%s: not a plain file.\n", sc.local);
        sc.close_local();
        return false;
    }
    fcntl(sc.local_fd, F_SETFL, fcntl(sc.local_fd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

// Hands all n bytes to the protection layer, at most send_piece at a time. Returns the last
// result: above 0 when all was taken, else the failing one.
int write_all(int fd, const char* data, std::size_t n)
{
    int w = 1;
    while (n > 0) {
        w = protected_write(fd, data, std::min(n, send_piece));
        if (w <= 0) break;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return w;
}

// The end of the data: flushes the protection layer unless a write failed already; a
// network failure makes the transfer a failed one (no statistics).
void end_of_data(send_call& sc, int last_write, int write_errno)
{
    int result = last_write;
    if (last_write >= 0) {
        result = protected_flush(sc.data);
        write_errno = errno;
    }
    if (result < 0) {
        if (result == -1 && write_errno != EPIPE) report_error_code("netout", write_errno);
        // Failed here, whether or not the server's reply says so.
        sc.fail(transfer_end::failed);
        sc.bytes = -1;
    }
}

void send_binary(send_call& sc, const transfer_buffers& b)
{
    ssize_t n;
    int w = 1;
    int write_errno = 0;
    for (;;) {
        n = read_local(sc.local_fd, b.in, b.size);
        if (n <= 0) break;
        sc.bytes += n;
        progress_update(sc.bytes);
        w = write_all(sc.data, b.in, static_cast<std::size_t>(n));
        if (w <= 0) write_errno = errno;
        if (sc.s->config.hash_marks) {
            print_due_hash_marks(sc.bytes, sc.hash_threshold);
            fflush(stdout);
        }
        if (w <= 0) break;
    }
    const int read_errno = errno;
    if (sc.s->config.hash_marks && sc.bytes > 0) {
        if (sc.bytes < 1024) putchar('#');
        putchar('\n');
        fflush(stdout);
    }
    if (n < 0) {
        errno = read_errno;
        report_local_error(sc.local);
        sc.fail(transfer_end::failed);
    }
    end_of_data(sc, w, write_errno);
}

// Ascii: each local LF goes out as CR LF; the count is of the bytes put on the wire.
void send_ascii(send_call& sc, const transfer_buffers& b)
{
    ssize_t n;
    int w = 1;
    int write_errno = 0;
    for (;;) {
        n = read_local(sc.local_fd, b.in, b.size);
        if (n <= 0) break;
        std::ptrdiff_t last_lf = -1;
        const std::size_t m = ascii_encode(b.in, static_cast<std::size_t>(n), b.out, &last_lf);
        // Marks fall due at local line ends.
        if (sc.s->config.hash_marks && last_lf >= 0) {
            print_due_hash_marks(sc.bytes + last_lf, sc.hash_threshold);
            fflush(stdout);
        }
        w = write_all(sc.data, b.out, m);
        if (w <= 0) {
            write_errno = errno;
            break;
        }
        sc.bytes += static_cast<int64_t>(m);
        progress_update(sc.bytes);
    }
    const int read_errno = errno;
    if (sc.s->config.hash_marks) {
        if (sc.bytes < sc.hash_threshold) putchar('#');
        putchar('\n');
        fflush(stdout);
    }
    if (n < 0) {
        errno = read_errno;
        report_local_error(sc.local);
        sc.fail(transfer_end::failed);
    }
    end_of_data(sc, w, write_errno);
}

transfer_outcome run_send(send_call& sc)
{
    if (!open_source(sc)) {
        sc.s->reply_code = reply_none;
        sc.fail(transfer_end::failed);
        return transfer_outcome::done;
    }
    const transfer_end set_up = open_data_connection(*sc.s);
    if (set_up != transfer_end::done) {
        sc.s->reply_code = reply_none;
        sc.fail(set_up);
        sc.close_local();
        return transfer_outcome::done;
    }
    sc.stage = 2;
    const bool uses_restart = strcmp(sc.verb, "STOR") == 0 || strcmp(sc.verb, "APPE") == 0;
    if (sc.s->restart_offset != 0 && uses_restart) {
        // The offset counts bytes on the wire: in ascii the local place is found the way a
        // restarted receive finds it, each local line end counting two bytes.
        int64_t position = sc.s->restart_offset;
        const bool positioned = sc.s->current_type == type_ascii
                                    ? ascii_restart_position(sc.local_fd, sc.s->restart_offset, position)
                                    : lseek(sc.local_fd, sc.s->restart_offset, SEEK_SET) >= 0;
        if (!positioned) {
            report_local_error(sc.local);
            sc.fail(transfer_end::failed);
            sc.s->restart_offset = 0;
            sc.close_local();
            return transfer_outcome::done;
        }
        const int rest = send_command(*sc.s, "REST %ld", static_cast<long>(sc.s->restart_offset));
        if (rest != 3) {
            sc.note(rest);
            sc.s->restart_offset = 0;
            sc.close_local();
            return transfer_outcome::done;
        }
        sc.s->restart_offset = 0;
    }
    const int verb_class = sc.send_verb();
    if (verb_class != 1) {
        sc.note(verb_class);
        sc.close_local();
        return transfer_outcome::done;
    }
    if (!sc.take_data_connection()) return transfer_outcome::abort;
    const transfer_buffers& buffers = get_transfer_buffers();

    sc.begin_data();
    progress_line meter(sc.s->config, bytes_left_to_read(sc.local_fd), true);
    switch (sc.s->current_type) {
    case type_ascii:
        send_ascii(sc, buffers);
        break;
    case type_image:
    case type_tenex:
        send_binary(sc, buffers);
        break;
    default:
        break;            // ebcdic: nothing is sent
    }
    meter.finish();
    sc.stop = platform::now();
    sc.close_local();
    sc.close_data();
    sc.final_class = sc.read_final_reply();
    sc.note(sc.final_class);
    show_failed_transfer_reply(*sc.s, sc.final_class);
    return transfer_outcome::finish;
}

// The reply to an upload ended by closing its data connection. As for an aborted receive,
// a server that does not react within 10 seconds is given up.
void read_abort_reply(void* p)
{
    session& s = *static_cast<session*>(p);
    int control = s.control_socket;
    bool ready = false;
    if (wait_readable(s, &control, 1, &ready, 10) <= 0) lose_connection(s);
    read_reply(s);
}

// The upload is given up: closing the data connection ends it at the server, whose reply is read.
void abort_send(send_call& sc)
{
    sc.stop = platform::now();
    const bool reply_due = sc.s->reply_pending != 0;
    sc.close_data();
    if (reply_due) wait_or_give_up(*sc.s, read_abort_reply, sc.s);
    sc.s->reply_code = reply_none;
    sc.close_local();
    if (reply_due && sc.bytes > 0) print_transfer_statistics(sc.s->config, sc.bytes, "sent", sc.start, sc.stop);
    interrupts::set_count(0);
}

}  // namespace

transfer_result send_file(session& s, const char* verb, const char* local, const char* remote, bool names_changed)
{
    assert(verb != nullptr && local != nullptr);
    if (names_changed && s.config.verbose) show_transfer_names(local, remote);
    if (s.is_proxy) return third_party_transfer(*s.partner, s, verb, local, remote);
    send_call sc;
    sc.s = &s;
    if (!bring_server_type_to(s, s.transfer_type)) sc.fail(transfer_end::refused);
    sc.verb = verb;
    sc.local = local ? local : "-";
    sc.remote = remote;

    const transfer_outcome result =
        run_transfer(sc, "send", [&] { return run_send(sc); }, [&] { abort_send(sc); });
    if (result == transfer_outcome::abort)
        abort_send(sc);
    else if (result == transfer_outcome::finish && sc.final_class == 2 && sc.bytes > 0)
        print_transfer_statistics(sc.s->config, sc.bytes, "sent", sc.start, sc.stop);
    return sc.result();
}
