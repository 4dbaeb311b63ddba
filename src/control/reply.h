// Reading replies from the control connection.
#pragma once

#include <cstdarg>

// Reads one complete reply; returns its class (1..5), 4 when the connection was lost, 0 when
// end of file came after QUIT (`quit_sent`). Leaves the full code in client.reply_code.
int read_reply(bool quit_sent);

// True when the last reply read with a search key had more text than the capture holds, so
// the value found may be cut.
bool reply_capture_was_cut();

// One byte from the socket (0..255), or -1 at end of file or on error.
int socket_getc(int fd);

// Drops what was taken from a socket but not yet read (a line cut short by an interrupt),
// when `fd` now names a new socket.
void forget_reply_input(int fd);

// True when bytes of the live control connection were received but not read yet (held
// by a mechanism that protects the socket), so that a wait on the socket would miss them.
bool control_input_buffered();

// Formats (at most control_line_limit characters) and sends the text with one send; true when all was sent.
bool control_printf(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
