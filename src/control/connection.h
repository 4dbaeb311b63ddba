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
