// Line-end conversion of ascii transfers, done a block at a time.
//
// On the wire a line ends with CR LF; locally with LF. The converters keep the exact rules
// of the byte-wise definition (CR NUL, bare LF, a CR at the very end) across block borders.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Wire to local. A CR before LF is dropped unless carriage returns are kept (then CR LF is
// written as CR LF); CR NUL becomes CR; any other CR stays; a LF without a CR before it is
// written and counted as bare.
struct ascii_decoder {
    explicit ascii_decoder(bool keep_carriage_returns) : keep_cr(keep_carriage_returns) {}

    // Converts n wire bytes into `out` (room for n + 1 bytes); returns the bytes produced.
    // `last_cr` receives the offset in `in` of the last CR of the block, or -1.
    std::size_t decode(const char* in, std::size_t n, char* out, std::ptrdiff_t* last_cr);
    // At the end of the data: the CR still held back, if any (0 or 1 bytes into out).
    std::size_t finish(char* out);

    bool keep_cr;
    bool pending_cr = false;
    int64_t bare_linefeeds = 0;
};

// Local to wire: every LF goes out as CR LF. `out` has room for 2 n bytes. `last_lf` receives
// the offset in `out` of the CR put before the last LF of the block, or -1.
std::size_t ascii_encode(const char* in, std::size_t n, char* out, std::ptrdiff_t* last_lf);

// For an ascii restart: reads the local file from its start, counting one per character and
// one more per LF, until `offset` wire bytes are covered; `position` receives the local
// offset reached. False (errno set) on a read error or when the file ends first.
bool ascii_restart_position(int fd, int64_t offset, int64_t& position);
