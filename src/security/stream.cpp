// The data stream operations used by every transfer. At the level clear they are plain socket
// input and output (buffered here so that single bytes do not each cost a system call); at
// safe and private the data travel as sealed blocks: a 4-byte length in network byte order,
// then the token. A block that seals no plaintext ends the data. Blocks are sealed and
// unsealed in place where the library allows it, so that moving data costs no block-sized
// allocation or copy besides the protection buffer and the sealed block.
#include "security/stream.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "state/state.h"
#include "platform/net.h"
#include "security/mechanism.h"

namespace {

// ---- The level clear: single bytes are gathered so that each does not cost a send or a
// receive.

constexpr std::size_t clear_buffer_size = 16384;

// The clear stream's buffers, owned by this file; protected_stream_reset empties them.
struct clear_stream {
    char out[clear_buffer_size];
    std::size_t out_used = 0;
    bool out_failed = false;      // a buffered send failed: later calls report it
    char in[clear_buffer_size];
    std::size_t in_used = 0;      // bytes held in `in`
    std::size_t in_next = 0;      // next byte to hand out
    bool in_ended = false;        // end of file or an error was seen
};
clear_stream clear;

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

// ---- The protected levels.

// The protected stream's state, owned by this file: the protection buffer and its sizes, the
// sealed block, and the plaintext of the last block still to be handed out.
struct protected_stream {
    unsigned char* buffer = nullptr;   // plaintext being assembled, or a received token
    uint32_t capacity = 0;
    uint32_t size = 0;                 // negotiated PBSZ: the largest token either way
    uint32_t block_limit = 0;          // largest plaintext of one outgoing block
    uint32_t block_limit_basis = 0;    // the size block_limit was computed for; 0: not yet
    int block_limit_level = level_none;  // and the data level
    const security::mechanism* block_limit_mechanism = nullptr;  // and the mechanism that seals
    std::size_t pending_output = 0;
    unsigned char* sealed_block = nullptr;  // 4-byte length, then the sealed token
    std::size_t sealed_block_capacity = 0;
    std::size_t decoded_start = 0;     // where the plaintext of the last block begins
    std::size_t decoded_length = 0;
    std::size_t decoded_remaining = 0;
    int last_read_result = 0;
};
protected_stream prot;

// The session whose data connection the stream carries: bound by protected_stream_reset at the
// start of every transfer, so that its data level and mechanism are the ones in force.
const session* bound = nullptr;

const session& stream_session()
{
    assert(bound != nullptr);
    return *bound;
}

// ---- A mechanism that protects the socket (TLS) at private: the bytes go as at clear, with
// the same gathering, through its read and write on a data connection that it starts at the
// first use after a reset and that the sending side ends with the mechanism's close.

security::mechanism* socket_mechanism()
{
    const session& s = stream_session();
    if (s.data_level != level_private || s.security == nullptr) return nullptr;
    security::mechanism* mechanism = security::in_force(s);
    return mechanism != nullptr && mechanism->protects_socket() ? mechanism : nullptr;
}

struct socket_stream {
    int fd = -1;
    bool started = false;
    bool failed = false;      // a reported failure: everything after it fails too
};
socket_stream sock;

void print_error_text(const std::string& text);

int socket_start(security::mechanism* m, int fd)
{
    if (sock.failed) return -2;
    if (sock.started && sock.fd == fd) return 0;
    std::string error;
    if (!m->start_data(fd, error)) {
        print_error_text(error);
        sock.failed = true;
        return -2;
    }
    sock.started = true;
    sock.fd = fd;
    return 0;
}

int socket_failure(security::mechanism* m)
{
    std::string error = m->stream_error();
    print_error_text(error.empty() ? std::string("ftp: data connection failed: ") + strerror(errno) + "\n" : error);
    sock.failed = true;
    return -2;
}

int socket_send(security::mechanism* m, int fd, const void* data, std::size_t length)
{
    if (socket_start(m, fd) < 0) return -2;
    if (m->write(fd, data, length) != static_cast<ssize_t>(length)) return socket_failure(m);
    return 0;
}

ssize_t socket_receive(security::mechanism* m, int fd, void* data, std::size_t length)
{
    if (socket_start(m, fd) < 0) return -2;
    ssize_t r = m->read(fd, data, length);
    return r < 0 ? socket_failure(m) : r;
}

bool data_protected() { return stream_session().data_level >= level_safe && socket_mechanism() == nullptr; }
// The mechanism that seals the blocks of the live connection; without one a block carries
// its plaintext as the token.
security::mechanism* block_mechanism()
{
    security::mechanism* mechanism = security::in_force(stream_session());
    return mechanism != nullptr && !mechanism->protects_socket() ? mechanism : nullptr;
}

__attribute__((format(printf, 1, 2))) void print_error_line(const char* format, ...)
{
    fflush(stdout);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
}

// Prints an error text of the mechanism or the buffers as it is.
void print_error_text(const std::string& text)
{
    fflush(stdout);
    fputs(text.c_str(), stderr);
}

// Derives block_limit from the negotiated size and the data level. Returns 0 or -2.
int compute_block_limit()
{
    prot.block_limit_basis = prot.size;
    prot.block_limit_level = stream_session().data_level;
    prot.block_limit_mechanism = block_mechanism();
    prot.block_limit = prot.size;
    if (security::mechanism* mechanism = block_mechanism()) {
        uint32_t limit = 0;
        std::string error;
        if (!mechanism->block_limit(stream_session().data_level, prot.size, limit, error)) {
            print_error_text(error);
            prot.block_limit = 0;
            return -2;
        }
        prot.block_limit = std::min<uint32_t>(limit, prot.capacity);
    }
    if (prot.block_limit == 0) {
        print_error_line("PBSZ=%u leaves no room for protected data", prot.size);
        return -2;
    }
    return 0;
}

// The limit must follow both the negotiated size and the data level: sealing with
// confidentiality costs more room per block than integrity alone.
int ensure_block_limit()
{
    if (prot.buffer == nullptr) {
        print_error_line("No PROT buffer: the protection buffer size was never negotiated");
        return -2;
    }
    // Another session, or a new mechanism after a reconnection, has limits of its own.
    if (prot.block_limit_basis == 0 || prot.block_limit == 0 || prot.block_limit_basis != prot.size ||
        prot.block_limit_level != stream_session().data_level || prot.block_limit_mechanism != block_mechanism())
        return compute_block_limit();
    return 0;
}

// Room for `needed` bytes in sealed_block. Returns false with the error text.
bool reserve_sealed_block(std::size_t needed, std::string& error)
{
    if (needed <= prot.sealed_block_capacity) return true;
    void* grown = realloc(prot.sealed_block, needed);
    if (grown == nullptr) {
        int err = errno;
        free(prot.sealed_block);
        prot.sealed_block = nullptr;
        prot.sealed_block_capacity = 0;
        error = std::string(strerror(err)) + " (in malloc of PROT buffer)\n";
        return false;
    }
    prot.sealed_block = static_cast<unsigned char*>(grown);
    prot.sealed_block_capacity = needed;
    return true;
}

// The token of a sealed block goes after its 4-byte length.
class sealed_block_area final : public security::block_area {
public:
    unsigned char* room(std::size_t size, std::string& error) override
    {
        if (!reserve_sealed_block(size + 4, error)) return nullptr;
        return prot.sealed_block + 4;
    }
};

// Seals `length` bytes and sends them as one block. Returns 0, -1 or -2.
int send_protected_block(int fd, const unsigned char* data, std::size_t length)
{
    std::size_t token_length = length;
    std::string error;
    if (security::mechanism* mechanism = block_mechanism()) {
        sealed_block_area area;
        if (!mechanism->protect_block(stream_session().data_level, data, length, area, token_length, error)) {
            print_error_text(error);
            return -2;
        }
    } else {
        if (!reserve_sealed_block(length + 4, error)) {
            print_error_text(error);
            return -2;
        }
        if (length) memcpy(prot.sealed_block + 4, data, length);
    }
    // The length and the token leave in one send.
    uint32_t wire_length = htonl(static_cast<uint32_t>(token_length));
    memcpy(prot.sealed_block, &wire_length, 4);
    ssize_t r = net::send_all(fd, prot.sealed_block, token_length + 4);
    if (r != static_cast<ssize_t>(token_length + 4)) return -1;
    return 0;
}

// Appends plaintext to the block being assembled, sending each block as it fills.
int write_protected(int fd, const unsigned char* data, std::size_t length)
{
    int r = ensure_block_limit();
    if (r < 0) return r;
    // Bytes left from before a change of the limit go out first, in blocks that fit.
    while (prot.pending_output >= prot.block_limit) {
        std::size_t n = prot.block_limit;
        r = send_protected_block(fd, prot.buffer, n);
        memmove(prot.buffer, prot.buffer + n, prot.pending_output - n);
        prot.pending_output -= n;
        if (r < 0) return r;
    }
    std::size_t done = 0;
    while (done < length) {
        std::size_t n = std::min<std::size_t>(prot.block_limit - prot.pending_output, length - done);
        memcpy(prot.buffer + prot.pending_output, data + done, n);
        prot.pending_output += n;
        done += n;
        if (prot.pending_output == prot.block_limit) {
            prot.pending_output = 0;
            r = send_protected_block(fd, prot.buffer, prot.block_limit);
            if (r < 0) return r;
        }
    }
    return 0;
}

// Receives exactly `length` bytes unless the peer closes first. Returns the count, or -1.
ssize_t receive_all(int fd, unsigned char* buffer, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        // One wake-up per block rather than per segment; an interrupt still ends the wait.
        ssize_t r = net::recv_some(fd, buffer + done, length - done, MSG_WAITALL);
        if (r < 0) return -1;
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

const char* receive_failure_text(ssize_t count) { return count == -1 ? strerror(errno) : "premature EOF"; }

// Reads, checks and unseals the next block into the start of the buffer. Returns 0 or -2.
int read_protected_block(int fd)
{
    if (prot.buffer == nullptr) {
        print_error_line("No PROT buffer: the protection buffer size was never negotiated");
        return -2;
    }
    unsigned char length_bytes[4];
    ssize_t got = receive_all(fd, length_bytes, 4);
    if (got != 4) {
        print_error_line("Couldn't read PROT buffer length: %d/%s", static_cast<int>(got), receive_failure_text(got));
        return -2;
    }
    uint32_t wire_length;
    memcpy(&wire_length, length_bytes, 4);
    uint32_t length = ntohl(wire_length);
    if (length > prot.size) {
        print_error_line("Length (%d) of PROT buffer > PBSZ=%u", static_cast<int>(length), prot.size);
        return -2;
    }
    got = receive_all(fd, prot.buffer, length);
    if (got != static_cast<ssize_t>(length)) {
        print_error_line("Couldn't read %u byte PROT buffer: %s", length, receive_failure_text(got));
        return -2;
    }
    std::size_t plain_start = 0;
    std::size_t plain_length = length;
    if (security::mechanism* mechanism = block_mechanism()) {
        std::string error;
        if (!mechanism->unprotect_block(stream_session().data_level, prot.buffer, length, prot.capacity,
                                        plain_start, plain_length, error)) {
            print_error_text(error);
            return -2;
        }
    }
    prot.decoded_start = plain_start;
    prot.decoded_length = plain_length;
    prot.decoded_remaining = plain_length;
    return 0;
}

int read_protected_byte(int fd)
{
    if (prot.decoded_remaining == 0) {
        if (read_protected_block(fd) < 0) return -2;
        if (prot.decoded_remaining == 0) return -1;
    }
    return prot.buffer[prot.decoded_start + prot.decoded_length - prot.decoded_remaining--];
}

// Hands out plaintext in bulk: a call that meets the end or a failed block after placing
// bytes returns them, and the next call returns 0 or -2. A failure stays: nothing after a
// bad block is read as data.
int read_protected(int fd, char* data, std::size_t length)
{
    if (prot.last_read_result == -1) {
        prot.last_read_result = 0;
        return 0;
    }
    if (prot.last_read_result == -2) return -2;
    std::size_t placed = 0;
    while (placed < length) {
        if (prot.decoded_remaining == 0) {
            if (read_protected_block(fd) < 0) {
                prot.last_read_result = -2;
                return placed == 0 ? -2 : static_cast<int>(placed);
            }
            if (prot.decoded_remaining == 0) {
                prot.last_read_result = placed == 0 ? 0 : -1;
                return static_cast<int>(placed);
            }
        }
        std::size_t n = std::min(prot.decoded_remaining, length - placed);
        memcpy(data + placed, prot.buffer + prot.decoded_start + (prot.decoded_length - prot.decoded_remaining), n);
        prot.decoded_remaining -= n;
        placed += n;
        prot.last_read_result = 1;
    }
    return static_cast<int>(placed);
}

// What putc has gathered, then the rest of the socket mechanism's stream operations.
int socket_flush_gathered(security::mechanism* m, int fd)
{
    if (clear.out_used == 0) return 0;
    const std::size_t n = clear.out_used;
    clear.out_used = 0;
    return socket_send(m, fd, clear.out, n);
}

int socket_write(security::mechanism* m, int fd, const char* data, std::size_t length)
{
    int r = socket_flush_gathered(m, fd);
    if (r < 0) return r;
    if (length == 0) return 0;
    r = socket_send(m, fd, data, length);
    return r < 0 ? r : static_cast<int>(length);
}

int socket_flush(security::mechanism* m, int fd)
{
    int r = socket_start(m, fd);
    if (r == 0) r = socket_flush_gathered(m, fd);
    if (r < 0) return r;
    std::string error;
    if (!m->finish_data(fd, error)) {
        print_error_text(error);
        sock.failed = true;
        return -2;
    }
    return 0;
}

int socket_getc(security::mechanism* m, int fd)
{
    if (clear.in_next == clear.in_used) {
        if (clear.in_ended) return sock.failed ? -2 : -1;
        ssize_t r = socket_receive(m, fd, clear.in, sizeof clear.in);
        clear.in_next = 0;
        clear.in_used = 0;
        if (r <= 0) {
            clear.in_ended = true;
            return r < 0 ? -2 : -1;
        }
        clear.in_used = static_cast<std::size_t>(r);
    }
    return static_cast<unsigned char>(clear.in[clear.in_next++]);
}

}  // namespace

int protected_write(int fd, const char* data, std::size_t length)
{
    if (security::mechanism* m = socket_mechanism()) return socket_write(m, fd, data, length);
    if (data_protected()) {
        int r = write_protected(fd, reinterpret_cast<const unsigned char*>(data), length);
        return r < 0 ? r : static_cast<int>(length);
    }
    if (clear.out_failed) return -1;
    if (flush_clear_output(fd) < 0) return -1;
    if (length == 0) return 0;
    ssize_t r = net::send_all(fd, data, length);
    if (r <= 0) return -1;
    return static_cast<int>(r);
}

int protected_putc(int c, int fd)
{
    const unsigned char byte = static_cast<unsigned char>(c);
    if (security::mechanism* m = socket_mechanism()) {
        if (sock.failed) return -2;
        clear.out[clear.out_used++] = static_cast<char>(byte);
        if (clear.out_used == clear_buffer_size && socket_flush_gathered(m, fd) < 0) return -2;
        return byte;
    }
    if (data_protected()) {
        int r = write_protected(fd, &byte, 1);
        return r < 0 ? r : byte;
    }
    if (clear.out_failed) return -1;
    clear.out[clear.out_used++] = static_cast<char>(byte);
    if (clear.out_used == clear_buffer_size && flush_clear_output(fd) < 0) return -1;
    return byte;
}

int protected_flush(int fd)
{
    if (security::mechanism* m = socket_mechanism()) return socket_flush(m, fd);
    if (!data_protected()) {
        if (clear.out_failed) return -1;
        return flush_clear_output(fd);
    }
    if (prot.pending_output != 0) {
        int r = send_protected_block(fd, prot.buffer, prot.pending_output);
        if (r < 0) return r;
    }
    prot.pending_output = 0;
    return send_protected_block(fd, prot.buffer, 0);
}

int protected_read(int fd, char* data, std::size_t length)
{
    if (security::mechanism* m = socket_mechanism()) {
        if (clear.in_next < clear.in_used) {
            std::size_t n = std::min(clear.in_used - clear.in_next, length);
            memcpy(data, clear.in + clear.in_next, n);
            clear.in_next += n;
            return static_cast<int>(n);
        }
        if (clear.in_ended) return sock.failed ? -2 : 0;
        ssize_t r = socket_receive(m, fd, data, length);
        if (r <= 0) clear.in_ended = true;
        return static_cast<int>(r);
    }
    if (data_protected()) return read_protected(fd, data, length);
    // Bytes that getc has already taken from the socket come first.
    if (clear.in_next < clear.in_used) {
        std::size_t n = std::min(clear.in_used - clear.in_next, length);
        memcpy(data, clear.in + clear.in_next, n);
        clear.in_next += n;
        return static_cast<int>(n);
    }
    if (clear.in_ended) return 0;
    return static_cast<int>(net::recv_some(fd, data, length));
}

int protected_getc(int fd)
{
    if (security::mechanism* m = socket_mechanism()) return socket_getc(m, fd);
    if (data_protected()) return read_protected_byte(fd);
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

namespace {

// Drops pending output and undelivered plaintext.
void reset_stream_buffers()
{
    clear.out_used = 0;
    clear.out_failed = false;
    clear.in_used = 0;
    clear.in_next = 0;
    clear.in_ended = false;
    prot.pending_output = 0;
    prot.decoded_start = 0;
    prot.decoded_length = 0;
    prot.decoded_remaining = 0;
    prot.last_read_result = 0;
    sock = socket_stream{};
}

}  // namespace

void protected_stream_reset(const session& s)
{
    bound = &s;
    reset_stream_buffers();
}

uint32_t allocate_protection_buffer(uint32_t size)
{
    free(prot.buffer);
    prot.buffer = nullptr;
    prot.capacity = size;
    while (prot.capacity > 0) {
        prot.buffer = static_cast<unsigned char*>(malloc(prot.capacity));
        if (prot.buffer != nullptr) break;
        prot.capacity /= 4;
    }
    if (prot.buffer == nullptr) prot.capacity = 0;
    prot.size = std::min(prot.size, prot.capacity);
    reset_stream_buffers();
    return prot.capacity;
}

void set_negotiated_buffer_size(uint32_t size) { prot.size = std::min(size, prot.capacity); }

uint32_t protection_buffer_capacity() { return prot.capacity; }
uint32_t protection_buffer_size() { return prot.size; }

uint32_t current_block_limit()
{
    if (ensure_block_limit() < 0) return 0;
    return prot.block_limit;
}
