// Making and ending control connections.
#pragma once

#include <cstdint>

#include "state/state.h"

// Resolves and connects `s` to host:port (port in network byte order) and reads the greeting.
// Returns the host name on success, nullptr after reporting (reply_code -1).
const char* connect_control(session& s, const char* host, uint16_t port);

// Sends SYST and notes whether the server is a UNIX one (binary by default then), printing
// what it learnt when verbose. A refusal is no failure (the check is the program's own); false
// only when the server went away meanwhile.
bool check_system_type(session& s);

// Closes the session's control and data connections and forgets its security state. Sends
// nothing.
void drop_connection(session& s);

// The server went away under a command: the session is dropped and marked lost, so that the
// top of the program also drops the other connection once the command is over.
void lose_connection(session& s);
