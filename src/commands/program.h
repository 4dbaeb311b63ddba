// The top of the program: the settings and the two sessions (the primary connection and the
// second one that `proxy` commands go to). Only main, the handlers and the command reader's
// caller hold these; everything below commands/ is given the session it works on.
#pragma once

#include "state/state.h"

struct program_state {
    program_state()
    {
        second.is_proxy = 1;
        second.partner = &primary;
    }
    program_state(const program_state&) = delete;
    program_state& operator=(const program_state&) = delete;

    settings config;
    session primary{config};
    session second{config};
    // 1 while a `proxy` command runs: its handler gets the second session.
    int proxy_active = 0;
};

program_state& program();

// The session the running command goes to: the second one under `proxy`, else the primary.
session& live();
// The session the running command does not go to.
session& other();
// The program-wide settings.
settings& config();

// Makes the second session (nonzero) or the primary one the one commands go to.
void use_session(int to_second);

// True while the session that commands went to when `on_proxy` was taken (proxy_active then)
// is still the one they go to and is connected.
bool connection_still_live(int on_proxy);

// True when the second connection a command started on (`on_proxy` nonzero) went away: nothing
// more of the command is for the primary. A primary connection that went away itself is not
// "lost" here: the rest of the command finds no control connection.
bool second_connection_lost(int on_proxy);

// After a command: a primary server that went away meanwhile takes the second connection
// with it, and the primary is the one commands go to again.
void drop_lost_sessions();

// Negotiates PBSZ on `s` (control/auth.h); a server that takes no usable size ends the
// program, as an unprotected data channel cannot be had at the level asked for.
void negotiate_protection_buffer(session& s, uint32_t size);
