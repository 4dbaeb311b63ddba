/*
 * Converts text between CR LF line ends and local LF ones, block by block, and finds where a
 * restarted ASCII transfer resumes in a local file. The decoder holds back a CR that ends a block,
 * in pending_cr, until the next decode call shows what follows it. After the last block, finish
 * must be called to put out a CR still held. The encoder keeps nothing between calls.
 */
#include "transfer/ascii.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/interrupt.h"

// `out` needs room for n + 1 bytes: with a CR held over, the single byte "a" comes out as CR and
// "a". `last_cr` gets the input offset of this block's last CR, or -1; a held-over CR does not
// count.
std::size_t ascii_decoder::decode(const char* in, std::size_t n, char* out, std::ptrdiff_t* last_cr)
{
    char* o = out;
    std::ptrdiff_t cr_at = -1;
    std::size_t i = 0;
    if (pending_cr && n > 0) {
        // The CR that ended the previous block meets its follower.
        pending_cr = false;
        const char b = in[0];
        if (b == '\n' && !keep_cr) {
            *o++ = '\n';
            i = 1;
        } else {
            *o++ = '\r';
            if (b != '\r') {       // a further CR is looked at in its turn below
                if (b != '\0') *o++ = b;
                i = 1;
            }
        }
    }
    while (i < n) {
        // Everything up to the next CR is copied whole; a LF in there had no CR before it.
        const char* start = in + i;
        const char* stop = in + n;
        const char* cr = static_cast<const char*>(std::memchr(start, '\r', static_cast<std::size_t>(stop - start)));
        const char* run_end = cr ? cr : stop;
        for (const char* lf = start;
             (lf = static_cast<const char*>(std::memchr(lf, '\n', static_cast<std::size_t>(run_end - lf)))); lf++)
            bare_linefeeds++;
        std::size_t run = static_cast<std::size_t>(run_end - start);
        std::memcpy(o, start, run);
        o += run;
        i += run;
        if (!cr) break;
        // A CR: what follows decides.
        cr_at = static_cast<std::ptrdiff_t>(i);
        i++;
        if (i == n) {
            pending_cr = true;
            break;
        }
        const char b = in[i];
        if (b == '\n' && !keep_cr) {
            *o++ = '\n';
            i++;
        } else if (b == '\r') {
            *o++ = '\r';      // the next CR is looked at in its turn
        } else {
            *o++ = '\r';
            // CR NUL stands for a lone CR on the wire, so the NUL is dropped.
            if (b != '\0') *o++ = b;
            i++;
        }
    }
    if (last_cr) *last_cr = cr_at;
    return static_cast<std::size_t>(o - out);
}

std::size_t ascii_decoder::finish(char* out)
{
    if (!pending_cr) return 0;
    pending_cr = false;
    out[0] = '\r';
    return 1;
}

// `out` needs room for 2n bytes, as each LF grows to two. `last_lf` is an output offset, that of
// the last CR written, or -1: "a\nb\n" gives 4.
std::size_t ascii_encode(const char* in, std::size_t n, char* out, std::ptrdiff_t* last_lf)
{
    char* o = out;
    std::ptrdiff_t lf_at = -1;
    const char* p = in;
    const char* stop = in + n;
    while (p < stop) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(stop - p)));
        const char* run_end = nl ? nl : stop;
        std::size_t run = static_cast<std::size_t>(run_end - p);
        std::memcpy(o, p, run);
        o += run;
        if (!nl) break;
        lf_at = o - out;
        *o++ = '\r';
        *o++ = '\n';
        p = nl + 1;
    }
    if (last_lf) *last_lf = lf_at;
    return static_cast<std::size_t>(o - out);
}

// `offset` counts bytes in wire form, where a LF takes two; `position` counts local bytes. For
// "ab\ncd" and offset 4, the counts run 1, 2, 4 and position is 3.
bool ascii_restart_position(int fd, int64_t offset, int64_t& position)
{
    if (lseek(fd, 0, SEEK_SET) < 0) return false;
    int64_t count = 0;
    position = 0;
    char block[65536];
    while (count < offset) {
        ssize_t r = read(fd, block, sizeof block);
        if (r < 0) {
            if (errno == EINTR) {
                interrupts::check();
                continue;
            }
            return false;
        }
        if (r == 0) {
            // The local file is shorter than the restart point asks for.
            errno = EINVAL;
            return false;
        }
        for (ssize_t k = 0; k < r && count < offset; k++) {
            count += block[k] == '\n' ? 2 : 1;
            position++;
        }
    }
    // The block reads went past the restart point, so the file is moved back to it.
    return lseek(fd, position, SEEK_SET) >= 0;
}
