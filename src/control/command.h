// Sending commands on a session's control connection.
#pragma once

#include "control/reply.h"
#include "state/state.h"

// Formats a command, echoes it under `debug`, sends it (protected when the connection's level
// asks for it) and reads its reply. Returns the reply class; 0 when not sent or after QUIT.
int send_command(session& s, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The same for a command text as it is, with its whole reply as the value; `search_key`, when
// given, is looked for in the reply (reply::found, reply::value). A reply out of step with the
// command (control/step.h) is reported and the session brought back in step, unless
// `as_typed`: a line the user sends as it is (quote, site) may get any replies.
reply exchange(session& s, const char* text, const char* search_key = nullptr, bool as_typed = false);
