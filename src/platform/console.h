// The console: terminal test, line input from standard input, input without echo.
#pragma once

#include <cstddef>
#include <string>

namespace console {

// True when standard input is a terminal.
bool stdin_is_tty();

// Reads characters from standard input into `out` (replacing it) until a newline has been
// read (it is kept) or `max` characters are held. Returns the count, 0 at end of input, -1 on
// error. Waits interruptibly. Flushes standard output first.
int read_line(std::string& out, std::size_t max);

// One character from standard input, or -1 at end of input.
int read_char();

// One character from standard input through the same buffer, for the line editor: -1 at end
// of input or on error, -2 when an interrupt is pending (it is left for the caller to take,
// outside the editor).
int read_char_unless_interrupted();

// Reads and drops input up to and including the next newline (or end of input).
void discard_line();

// Moves up to `max` characters that the line reader has already taken from standard input,
// but not handed out, into `out`; returns their number. Whoever reads descriptor 0 directly
// (a transfer from standard input) takes these first, so no typed-ahead input is lost.
std::size_t take_buffered(char* out, std::size_t max);

// For a terminal in its own line mode that is about to leave it (for the line editor):
// takes the finished lines and an end of input (Ctrl-D) typed ahead into the buffer, since
// once the mode changes the terminal hands out an end of input as a NUL byte. Does nothing
// for other input.
void gather_typed_ahead();

// True once, when the buffer is empty and an end of input that gather_typed_ahead took is
// due; whoever reads descriptor 0 directly asks this after take_buffered.
bool take_pending_end();

// True when buffered or readable input is waiting on standard input right now.
bool input_waiting();

// Prints `prompt` on standard error and reads a line without echo from the controlling
// terminal (standard input when there is none), at most `max` characters, without the
// newline; the line end after it goes to standard error too. Returns false at end of input.
// The terminal's echo is restored on every way out, an interrupt included.
bool read_password(const char* prompt, std::string& out, std::size_t max);

}  // namespace console

namespace console {
// Puts the terminal's echo back if read_password turned it off (for an exit on interrupt).
void restore_echo();
}  // namespace console
