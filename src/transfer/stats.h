// Transfer timing and statistics.
#pragma once

#include <cstdint>
#include <string>

#include "platform/system.h"
#include "state/state.h"

// "%ld bytes %s in %.2g seconds (%.2g Kbytes/s)\n" for `bytes` moved between start and end.
void print_transfer_statistics(const settings& config, int64_t bytes, const char* direction,
                               platform::time_value start, platform::time_value end);

// The progress line of a long transfer at a terminal: after about a second one line, redrawn
// a few times a second, with the bytes so far, the share and the time left when the size is
// known, and the current rate. Shown only when standard output is a terminal, verbose is on,
// hash marks are off and the option has not turned it off; erased when the data ends (finish
// or the end of the scope, an interrupt included), before any reply or statistics line. Each
// redraw fits the terminal's width as it is then.
class progress_line {
public:
    // `total` is the size expected (negative when unknown); `allowed` false when the data
    // goes to standard output itself; `already` the bytes there before this transfer (a
    // restart offset): counted in the bytes, the share and the time left, not in the rate.
    progress_line(const settings& config, int64_t total, bool allowed, int64_t already = 0);
    ~progress_line();
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;
    void finish();
};

// The bytes moved so far by the transfer whose progress line is open (nothing when none is).
void progress_update(int64_t bytes);

// The largest size taken as a byte count (4 EiB): beyond any file a server holds, and half
// of int64_t's range, so that a number that merely fits (or was cut to fit) is not taken for
// a size. A size above it is unknown.
constexpr int64_t largest_plausible_size = int64_t{1} << 62;

// The size a preliminary reply announces, "(N bytes)"; -1 when it names none or one above
// largest_plausible_size.
int64_t size_in_reply(const std::string& text);

// What is left to read of a plain file from its current position; -1 for anything else.
int64_t bytes_left_to_read(int fd);

// The --progress / --no-progress option; on by default.
void set_progress_enabled(bool on);
bool progress_enabled();

// The line for `bytes` of `total` (negative or above largest_plausible_size: unknown) at
// `rate` bytes a second. Any input gives a line of figures: a negative count is shown as 0,
// a rate that is negative or not a number as 0 and one above largest_plausible_size a second
// as that, and the time left is shown as at most 9999:59:59. The line is at most `width`
// characters: shorter forms of the fields, then fewer fields, down to nothing.
std::string progress_text(int64_t bytes, int64_t total, double rate,
                          std::size_t width = std::string::npos);

// At verbose 0 only class-5 replies are shown: a transfer's final reply of another failing
// class (451, 421, a lost connection) is shown here, so that a failure never looks like
// success. Nothing for class 2 or 5, or at other verbose levels.
void show_failed_transfer_reply(const session& s, int reply_class);

// Sleeps `seconds` seconds (interruptibly).
void wait_seconds(int seconds);
