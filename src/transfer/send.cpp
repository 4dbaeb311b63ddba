// Sending a file, or standard input, over the data connection.
//
// An interrupt after the set-up closes the data connection: the server sees the end of the
// data and replies. No ABOR is sent for an upload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "transfer/type.h"
#include "control/abort.h"
#include "control/connection.h"
#include "control/command.h"
#include "control/reply.h"
#include "state/state.h"
#include "platform/interrupt.h"
#include "platform/system.h"
#include "security/stream.h"
#include "transfer/ahead.h"
#include "transfer/ascii.h"
#include "transfer/buffers.h"
#include "transfer/data.h"
#include "transfer/local_io.h"
#include "transfer/stats.h"
#include "transfer/transfer.h"

namespace {

enum class outcome { done, finish, abort };

// Sends of this size keep a receiving server on the loopback busiest; larger ones stall it.
constexpr std::size_t send_piece = 64 * 1024;

struct send_call {
    const char* verb;
    const char* local;
    const char* remote;
    int stage = 1;                 // 2 once the data connection is set up
    int data = -1;                 // the accepted data connection
    int local_fd = -1;
    bool from_stdin = false;
    int64_t bytes = 0;
    int final_class = 0;           // the class of the reply that ended the transfer
    int64_t hash_threshold = 1024;
    platform::time_value start{};
    platform::time_value stop{};
};

void close_local(send_call& sc)
{
    if (sc.local_fd >= 0 && !sc.from_stdin) close(sc.local_fd);
    sc.local_fd = -1;
}

void close_data(send_call& sc)
{
    if (sc.data >= 0)
        close(sc.data);
    else if (client.data_socket >= 0)
        close(client.data_socket);
    sc.data = -1;
    client.data_socket = -1;
}

// Opens the source; false after the message.
bool open_source(send_call& sc)
{
    if (strcmp(sc.local, "-") == 0) {
        sc.from_stdin = true;
        sc.local_fd = 0;
        return true;
    }
    if (sc.local[0] == '|') {
        fflush(stdout);
        fprintf(stderr, "Pipes not supported.\n");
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
        close_local(sc);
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
        w = write_all(sc.data, b.in, static_cast<std::size_t>(n));
        if (w <= 0) write_errno = errno;
        if (client.hash_marks) {
            print_due_hash_marks(sc.bytes, sc.hash_threshold);
            fflush(stdout);
        }
        if (w <= 0) break;
    }
    const int read_errno = errno;
    if (client.hash_marks && sc.bytes > 0) {
        if (sc.bytes < 1024) putchar('#');
        putchar('\n');
        fflush(stdout);
    }
    if (n < 0) {
        errno = read_errno;
        report_local_error(sc.local);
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
        if (client.hash_marks && last_lf >= 0) {
            print_due_hash_marks(sc.bytes + last_lf, sc.hash_threshold);
            fflush(stdout);
        }
        w = write_all(sc.data, b.out, m);
        if (w <= 0) {
            write_errno = errno;
            break;
        }
        sc.bytes += static_cast<int64_t>(m);
    }
    const int read_errno = errno;
    if (client.hash_marks) {
        if (sc.bytes < sc.hash_threshold) putchar('#');
        putchar('\n');
        fflush(stdout);
    }
    if (n < 0) {
        errno = read_errno;
        report_local_error(sc.local);
    }
    end_of_data(sc, w, write_errno);
}

outcome run_send(send_call& sc)
{
    if (!open_source(sc)) {
        client.reply_code = -1;
        return outcome::done;
    }
    if (open_data_connection() != 0) {
        client.reply_code = -1;
        close_local(sc);
        return outcome::done;
    }
    sc.stage = 2;
    const bool uses_restart = strcmp(sc.verb, "STOR") == 0 || strcmp(sc.verb, "APPE") == 0;
    if (client.restart_offset != 0 && uses_restart) {
        // The offset counts bytes on the wire: in ascii the local place is found the way a
        // restarted receive finds it, each local line end counting two bytes.
        int64_t position = client.restart_offset;
        const bool positioned = client.conn.current_type == type_ascii
                                    ? ascii_restart_position(sc.local_fd, client.restart_offset, position)
                                    : lseek(sc.local_fd, client.restart_offset, SEEK_SET) >= 0;
        if (!positioned) {
            report_local_error(sc.local);
            client.restart_offset = 0;
            close_local(sc);
            return outcome::done;
        }
        if (send_command("REST %ld", static_cast<long>(client.restart_offset)) != 3) {
            client.restart_offset = 0;
            close_local(sc);
            return outcome::done;
        }
        client.restart_offset = 0;
    }
    const int result = sc.remote ? send_command("%s %s", sc.verb, sc.remote) : send_command("%s", sc.verb);
    if (result != 1) {
        close_local(sc);
        return outcome::done;
    }
    sc.data = accept_data_connection();
    if (sc.data < 0) return outcome::abort;
    // From here this call alone owns the data connection and closes it once.
    if (client.data_socket == sc.data) client.data_socket = -1;
    const transfer_buffers& buffers = get_transfer_buffers();

    protected_stream_reset();
    sc.start = platform::now();
    switch (client.conn.current_type) {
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
    sc.stop = platform::now();
    close_local(sc);
    close_data(sc);
    send_ahead_at_end_of_data(sc.bytes >= 0);
    sc.final_class = read_reply(false);
    show_failed_transfer_reply(sc.final_class);
    return outcome::finish;
}

// An interrupt before the data connection was set up: the replies still due are read.
void read_pending_replies(void*)
{
    while (client.conn.reply_pending && client.conn.control_socket >= 0) read_reply(false);
}

// The reply to an upload ended by closing its data connection. As for an aborted receive,
// a server that does not react within 10 seconds is given up.
void read_abort_reply(void*)
{
    int control = client.conn.control_socket;
    bool ready = false;
    if (wait_readable(&control, 1, &ready, 10) <= 0) lost_connection();
    read_reply(false);
}

void send_interrupted_early(send_call& sc)
{
    wait_or_give_up(read_pending_replies, nullptr);
    close_data(sc);
    close_local(sc);
    client.reply_code = -1;
    interrupts::set_count(0);
}

// The upload is given up: closing the data connection ends it at the server, whose reply is read.
void abort_send(send_call& sc)
{
    sc.stop = platform::now();
    const bool reply_due = client.conn.reply_pending != 0;
    close_data(sc);
    if (reply_due) wait_or_give_up(read_abort_reply, nullptr);
    client.reply_code = -1;
    close_local(sc);
    if (reply_due && sc.bytes > 0) print_transfer_statistics(sc.bytes, "sent", sc.start, sc.stop);
    interrupts::set_count(0);
}

}  // namespace

void send_file(const char* verb, const char* local, const char* remote, bool names_changed)
{
    if (names_changed && client.verbose) show_transfer_names(local, remote);
    if (client.proxy_active) {
        third_party_transfer(verb, local, remote);
        return;
    }
    if (client.conn.current_type != client.conn.transfer_type) set_server_type(client.conn.transfer_type, false);

    send_call sc;
    sc.verb = verb;
    sc.local = local ? local : "-";
    sc.remote = remote;

    outcome result = outcome::done;
    if (interrupts::run_interruptible([&] { result = run_send(sc); })) {
        client.multi_active = 0;
        interrupts::set_count(0);
        printf("\nsend aborted\nwaiting for remote to finish abort\n");
        fflush(stdout);
        if (sc.stage == 1)
            send_interrupted_early(sc);
        else
            abort_send(sc);
        return;
    }
    if (result == outcome::abort)
        abort_send(sc);
    else if (result == outcome::finish && sc.final_class == 2 && sc.bytes > 0)
        print_transfer_statistics(sc.bytes, "sent", sc.start, sc.stop);
}
