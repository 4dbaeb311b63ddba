// Reading replies from the control connection.
#pragma once

#include <cstdarg>
#include <string>

#include "state/state.h"

// One complete reply, as read. `reply_class` is 1..5; 4 when the connection was lost (`lost`
// then, with code 421), 0 when end of file came after QUIT. `text` is the last line as kept.
// When a search key was asked for, `found` tells whether the reply held it and `value` is what
// followed it (up to a blank or the line end; `value_cut` when the reply was longer than what
// is kept of it).
struct reply {
    int reply_class = 0;
    int code = 0;
    std::string text;
    bool lost = false;
    bool found = false;
    std::string value;
    bool value_cut = false;
    // The client refused to send the command (a line break in it): class 0, and a failure.
    bool refused_here = false;
    // The reply was out of step with the command (control/step.h): class 4 then.
    bool out_of_step = false;
};

// Reads one complete reply on `s`. The session keeps it as its last reply too (reply_code,
// reply_text, passive_address_text: what status lines and later messages quote). A lost
// connection is dropped here (its socket closed, `s.lost` set) and never reconnected or
// written to: what to do next is the caller's.
reply read_reply(session& s, bool quit_sent = false, const char* search_key = nullptr);

// The class of the next reply (read_reply(s, quit_sent).reply_class).
int read_reply_class(session& s, bool quit_sent = false);

// One byte of the session's control connection (0..255), or -1 at end of file or on error.
int socket_getc(session& s);

// Drops what was taken from a socket but not yet read (a line cut short by an interrupt),
// when `fd` now names a new socket.
void forget_reply_input(session& s, int fd);

// True when bytes of the control connection were received but not read yet (held by a
// mechanism that protects the socket), so that a wait on the socket would miss them.
bool control_input_buffered(session& s);
