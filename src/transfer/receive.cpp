// Receiving a file or a listing over the data connection.
//
// An interrupt before the data connection is set up only reads the replies still due; after
// it, the transfer is aborted at the server (Telnet IP, Synch, ABOR) and what arrived is
// reported. At the end the data connection is closed before the final reply is awaited, so a
// server whose data we stopped taking (a full disk, say) gets an error and replies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "transfer/type.h"
#include "control/abort.h"
#include "control/ahead.h"
#include "control/command.h"
#include "control/reply.h"
#include "state/state.h"
#include "platform/child.h"
#include "platform/interrupt.h"
#include "platform/system.h"
#include "platform/terminal_text.h"
#include "security/stream.h"
#include "transfer/ahead.h"
#include "transfer/ascii.h"
#include "transfer/buffers.h"
#include "transfer/data.h"
#include "transfer/frame.h"
#include "transfer/local_io.h"
#include "transfer/stats.h"
#include "transfer/transfer.h"

namespace {

constexpr std::size_t unique_name_limit = 256;   // leaves room for ".99" in 260 bytes

// The receive bound, owned by this file: what set_receive_limit allows still (negative: no
// bound), and whether a receive went past it.
struct receive_limit_state {
    int64_t allowance = -1;
    bool hit = false;
};
receive_limit_state receive_limit;

// Counts `n` more bytes against the bound; false once it is passed.
bool within_receive_limit(int64_t n)
{
    if (receive_limit.allowance < 0) return true;
    if (n <= receive_limit.allowance) {
        receive_limit.allowance -= n;
        return true;
    }
    receive_limit.hit = true;
    return false;
}

struct receive_call : transfer_frame {
    const next_transfer* next = nullptr;   // the transfer after this one, when plainly known
    int drains_at_start = 0;
    std::string local;
    const char* mode = nullptr;
    bool is_retr = false;
    bool keep_cr = false;
    bool to_screen = false;        // a listing shown on the terminal: escaped on the way
    bool reader_left = false;      // a local "|command" ended before the data did
    terminal::escaper screen;
};

// The local destination must be writable, or creatable in its directory; runique picks a
// fresh name instead of an existing file.
bool check_destination(receive_call& rc)
{
    const char* name = rc.local.c_str();
    if (access(name, W_OK) == 0) {
        if (!rc.s->receive_unique) return true;
        std::string unique;
        if (!unique_local_name(rc.local, unique)) return false;
        rc.local = unique;
        return true;
    }
    const int first_error = errno;
    if (first_error != ENOENT && first_error != EACCES) {
        report_local_error(name);
        return false;
    }
    if (access(directory_part(rc.local).c_str(), W_OK) < 0) {
        report_local_error(name);
        return false;
    }
    if (first_error == EACCES) {
        if (rc.s->receive_unique) {
            std::string unique;
            if (!unique_local_name(rc.local, unique)) return false;
            rc.local = unique;
            return true;
        }
        // A read-only file is made writable for its owner and then written over.
        struct stat st;
        if (stat(name, &st) < 0 || chmod(name, (st.st_mode & 07777) | S_IRUSR | S_IWUSR) < 0) {
            report_local_error(name);
            return false;
        }
    }
    return true;
}

// A local "|command": the command is started before anything is sent, so that nothing goes
// to the server for a command that cannot run.
bool start_local_command(receive_call& rc)
{
    rc.local_child = platform::start_shell_reader(rc.local.c_str() + 1, rc.local_fd);
    if (rc.local_child < 0) {
        rc.local_fd = -1;
        report_local_error(rc.local.c_str());
        return false;
    }
    return true;
}

// A write to a local command that has ended (EPIPE) means its reader had what it wanted.
bool reader_went_away(receive_call& rc, int err)
{
    if (rc.local_child < 0 || err != EPIPE) return false;
    rc.reader_left = true;
    return true;
}

bool open_destination(receive_call& rc)
{
    if (rc.local == "-") {
        fflush(stdout);
        rc.local_is_standard = true;
        rc.local_fd = 1;
        rc.to_screen = !rc.is_retr && terminal::is_terminal(1);
        return true;
    }
    if (rc.local[0] == '|') return true;   // started before the verb was sent
    rc.local_fd = open(rc.local.c_str(), open_flags_for_mode(rc.mode), 0666);
    if (rc.local_fd < 0) {
        report_local_error(rc.local.c_str());
        return false;
    }
    return true;
}

void end_hash_line(bool extra_mark)
{
    if (extra_mark) putchar('#');
    putchar('\n');
    fflush(stdout);
}

// Writes received bytes to the destination; a listing on the terminal goes escaped. Returns
// `n` when all was written.
ssize_t write_destination(receive_call& rc, const char* data, std::size_t n, bool retry_short, bool last = false)
{
    if (!rc.to_screen) return write_local(rc.local_fd, data, n, retry_short);
    std::string shown;
    rc.screen.feed(data, n, shown);
    if (last) rc.screen.finish(shown);
    if (write_local(rc.local_fd, shown.data(), shown.size(), true) != static_cast<ssize_t>(shown.size())) return -1;
    return static_cast<ssize_t>(n);
}

// What became of a block given to the destination.
enum class block_written {
    whole,       // written (or dropped: the reader of a listing left, the rest is read)
    reader_left, // the command reading a get went away: nothing more is read
    failed,      // a local write error (errno in `error`)
};

// Writes one block (a short write is tried again, so that a full disk comes back with its
// errno). After the local command reading the data has left, a listing's rest is read and
// dropped, so that the server ends it as usual.
block_written write_block(receive_call& rc, const char* data, std::size_t n, ssize_t& written, int& error,
                          bool last = false)
{
    if (rc.reader_left) return block_written::whole;
    written = write_destination(rc, data, n, true, last);
    if (written == static_cast<ssize_t>(n)) return block_written::whole;
    error = errno;
    if (!reader_went_away(rc, error)) return block_written::failed;
    return rc.is_retr ? block_written::reader_left : block_written::whole;
}

// After a block of `r` bytes: the count, the progress line and the hash marks due at
// `marks_at` (negative: none); false when the receive bound is passed (the list is cut
// short, whatever the server answers).
bool count_block(receive_call& rc, int r, int64_t marks_at)
{
    if (rc.s->config.hash_marks && marks_at >= 0) {
        print_due_hash_marks(marks_at, rc.hash_threshold);
        fflush(stdout);
    }
    rc.bytes += r;
    progress_update(rc.bytes);
    if (within_receive_limit(r)) return true;
    rc.fail(transfer_end::failed);
    return false;
}

// The end of a binary receive: a local write error or a failed read fails it.
void finish_binary(receive_call& rc, bool write_failed, ssize_t written, int write_errno, int r, int read_errno)
{
    if (write_failed) {
        if (written < 0) {
            errno = write_errno;
            report_local_error(rc.local.c_str());
        } else {
            report_message("%s: short write\n", terminal::shown(stderr, rc.local).c_str());
        }
        rc.fail(transfer_end::failed);
    } else if (r < 0) {
        if (r == -1 && read_errno != EPIPE) report_error_code("netin", read_errno);
        // Failed here, whether or not the server's reply says so.
        rc.fail(transfer_end::failed);
        rc.bytes = -1;
    }
}

// Image and tenex: the bytes as they come. False when the restart positioning failed or the
// receive bound was passed.
bool receive_binary(receive_call& rc, const transfer_buffers& b)
{
    if (rc.is_retr && rc.s->restart_offset != 0 && lseek(rc.local_fd, rc.s->restart_offset, SEEK_SET) < 0) {
        report_local_error(rc.local.c_str());
        rc.fail(transfer_end::failed);
        return false;
    }
    int r;
    int read_errno = 0;
    ssize_t written = 0;
    bool write_failed = false;
    int write_errno = 0;
    for (;;) {
        r = protected_read(rc.data, b.in, b.size);
        if (r <= 0) {
            read_errno = errno;
            break;
        }
        const block_written w = write_block(rc, b.in, static_cast<std::size_t>(r), written, write_errno);
        if (w == block_written::failed) write_failed = true;
        if (w != block_written::whole) break;
        if (!count_block(rc, r, rc.bytes + r)) return false;
    }
    if (rc.to_screen && !write_failed) write_destination(rc, nullptr, 0, true, true);  // what is held
    if (rc.s->config.hash_marks && rc.bytes > 0) end_hash_line(rc.bytes < 1024);
    finish_binary(rc, write_failed, written, write_errno, r, read_errno);
    return true;
}

// The end of an ascii receive: the bare line feeds said, a local write error or a failed
// read fails it.
void finish_ascii(receive_call& rc, const ascii_decoder& decoder, bool local_failed, int local_errno, int r)
{
    if (decoder.bare_linefeeds > 0) {
        printf("WARNING! %lld bare linefeeds received in ASCII mode\n",
               static_cast<long long>(decoder.bare_linefeeds));
        printf("File may not have transferred correctly.\n");
    }
    if (rc.s->config.hash_marks) end_hash_line(rc.bytes < rc.hash_threshold);
    if (local_failed || r == -2) {
        if (local_failed) {
            errno = local_errno;
            report_local_error(rc.local.c_str());
        }
        rc.fail(transfer_end::failed);
        rc.bytes = -1;
    }
}

// Ascii: wire line ends become local ones. False when the restart positioning failed or the
// receive bound was passed.
bool receive_ascii(receive_call& rc, const transfer_buffers& b)
{
    if (rc.is_retr && rc.s->restart_offset != 0) {
        int64_t position = 0;
        if (!ascii_restart_position(rc.local_fd, rc.s->restart_offset, position)) {
            report_local_error(rc.local.c_str());
            rc.fail(transfer_end::failed);
            return false;
        }
    }
    ascii_decoder decoder(rc.keep_cr);
    int r;
    bool local_failed = false;
    int local_errno = 0;
    ssize_t written = 0;
    for (;;) {
        r = protected_read(rc.data, b.in, b.size);
        if (r <= 0) break;
        std::ptrdiff_t last_cr = -1;
        std::size_t n = decoder.decode(b.in, static_cast<std::size_t>(r), b.out, &last_cr);
        // Marks fall due as carriage returns arrive; the count is of the bytes on the wire.
        const int64_t before = rc.bytes;
        const bool counted = count_block(rc, r, last_cr >= 0 ? before + last_cr : -1);
        const block_written w = write_block(rc, b.out, n, written, local_errno);
        if (w == block_written::failed) local_failed = true;
        if (w != block_written::whole) break;
        if (!counted) return false;
    }
    if (!local_failed && !rc.reader_left) {
        std::size_t n = decoder.finish(b.out);
        if ((n > 0 || rc.to_screen) && write_block(rc, b.out, n, written, local_errno, true) == block_written::failed)
            local_failed = true;
    }
    finish_ascii(rc, decoder, local_failed, local_errno, r);
    return true;
}

// Steps up to the end of the data. The final reply is read by finish_receive, after the
// interrupt scope has been closed.
transfer_outcome run_receive(receive_call& rc)
{
    const bool destination_ready = rc.local == "-" ||
                                   (rc.local[0] == '|' ? start_local_command(rc) : check_destination(rc));
    if (!destination_ready) {
        rc.s->reply_code = reply_none;
        rc.fail(transfer_end::failed);
        return transfer_outcome::done;
    }
    rc.claim_prepared_commands();
    if (!bring_server_type_to(*rc.s, rc.is_retr ? rc.s->transfer_type : type_ascii))
        rc.fail(transfer_end::refused);   // the transfer is still tried in the server's type
    const transfer_end set_up = open_data_connection(*rc.s, &rc.prepared);
    if (set_up != transfer_end::done) {
        rc.s->reply_code = reply_none;
        rc.fail(set_up);
        return transfer_outcome::done;
    }
    rc.stage = 2;
    if (rc.is_retr && rc.s->restart_offset != 0) {
        const int rest = send_command(*rc.s, "REST %ld", static_cast<long>(rc.s->restart_offset));
        if (rest != 3) {
            rc.note(rest);
            return transfer_outcome::done;
        }
    }
    const int verb_class = rc.send_verb();
    if (verb_class != 1) {
        rc.note(verb_class);
        return transfer_outcome::done;
    }

    if (!rc.take_data_connection()) return transfer_outcome::abort;
    if (!open_destination(rc)) {
        rc.fail(transfer_end::failed);
        return transfer_outcome::abort;
    }
    const transfer_buffers& buffers = get_transfer_buffers();

    rc.begin_data();
    // A restarted get counts on from the bytes already here; the reply names the whole size.
    progress_line meter(rc.s->config, size_in_reply(rc.s->reply_text), !rc.local_is_standard && rc.local_child < 0,
                        rc.is_retr ? rc.s->restart_offset : 0);
    bool positioned = true;
    switch (rc.s->current_type) {
    case type_ascii:
        positioned = receive_ascii(rc, buffers);
        break;
    case type_image:
    case type_tenex:
        positioned = receive_binary(rc, buffers);
        break;
    default:
        break;            // ebcdic: nothing is read
    }
    meter.finish();
    if (!positioned) return transfer_outcome::abort;
    rc.close_local();
    return transfer_outcome::finish;
}

void finish_receive(receive_call& rc)
{
    rc.stop = platform::now();
    rc.close_data();
    send_ahead_at_end_of_data(*rc.s, rc.bytes >= 0, rc.next, rc.drains_at_start);
    const int reply_class = rc.read_final_reply();
    // A server that saw its data refused once the local command had ended did no wrong.
    const bool excused = rc.reader_left && reply_class == 4 && !rc.s->lost;
    if (!excused) {
        rc.note(reply_class);
        show_failed_transfer_reply(*rc.s, reply_class);
    }
    // Only a completed transfer gets its statistics.
    if (reply_class == 2 && rc.bytes > 0 && rc.is_retr)
        print_transfer_statistics(rc.s->config, rc.bytes, "received", rc.start, rc.stop);
}

// The transfer is given up: the server is told to abort and what arrived is reported.
void abort_receive(receive_call& rc)
{
    rc.stop = platform::now();
    const bool reply_due = rc.s->reply_pending != 0;
    if (reply_due) wait_or_give_up(*rc.s, [](void* p) { auto& r = *static_cast<receive_call*>(p); abort_server_transfer(*r.s, r.data); }, &rc);
    rc.s->reply_code = reply_none;
    rc.close_data();
    rc.close_local();
    if (reply_due && rc.bytes > 0) print_transfer_statistics(rc.s->config, rc.bytes, "received", rc.start, rc.stop);
    interrupts::set_count(0);
}

}  // namespace

void set_receive_limit(int64_t bytes)
{
    receive_limit.allowance = bytes < 0 ? -1 : bytes;
    receive_limit.hit = false;
}

bool receive_limit_reached() { return receive_limit.hit; }

bool unique_local_name(const std::string& name, std::string& unique)
{
    if (access(directory_part(name).c_str(), W_OK) < 0) {
        report_local_error(name.c_str());
        return false;
    }
    if (name.size() > unique_name_limit) {
        errno = ENAMETOOLONG;
        report_local_error(name.c_str());
        return false;
    }
    for (int suffix = 1; suffix <= 99; suffix++) {
        std::string candidate = name + "." + std::to_string(suffix);
        struct stat st;
        if (lstat(candidate.c_str(), &st) < 0) {
            if (errno == ENOENT) {
                unique = candidate;
                return true;
            }
            // Not a name in use but one that cannot be made (too long for its directory,
            // say): every other suffix fails the same way.
            report_local_error(candidate.c_str());
            return false;
        }
    }
    printf("runique: can't find unique file name.\n");
    return false;
}

transfer_result receive_file(session& s, const char* verb, const char* local, const char* remote, const char* mode,
                             bool names_changed, const next_transfer* next)
{
    assert(verb != nullptr && local != nullptr && mode != nullptr);
    const bool is_retr = strcmp(verb, "RETR") == 0;
    if (names_changed && s.config.verbose && is_retr) show_transfer_names(local, remote);
    if (s.is_proxy && is_retr) return third_party_transfer(*s.partner, s, verb, local, remote);
    receive_call rc;
    rc.s = &s;
    rc.next = next;
    rc.drains_at_start = drain_count(s);
    rc.verb = verb;
    rc.local = local ? local : "-";
    rc.remote = remote;
    rc.mode = mode;
    rc.is_retr = is_retr;
    rc.keep_cr = is_retr && !s.config.strip_cr;

    const transfer_outcome result =
        run_transfer(rc, "receive", [&] { return run_receive(rc); }, [&] { abort_receive(rc); });
    if (result == transfer_outcome::abort)
        abort_receive(rc);
    else if (result == transfer_outcome::finish)
        finish_receive(rc);
    rc.close_local();   // a local command started for a transfer that went no further
    return rc.result();
}
