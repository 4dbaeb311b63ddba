// Ending a session's connection without a word to the server: what a lost server leaves.
#pragma once

#include "state/state.h"

// Closes the session's control and data connections and forgets its security state. Sends
// nothing.
void drop_connection(session& s);

// The server went away under a command: the session is dropped and marked lost, so that the
// top of the program also drops the other connection once the command is over.
void lose_connection(session& s);
