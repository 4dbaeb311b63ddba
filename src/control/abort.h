// Aborting a transfer at the server, and timed waits on sockets.
#pragma once

#include "state/state.h"

// Sends IAC IP IAC (urgent), DM, ABOR; drains `data_socket` (-1: none) and reads the replies.
// A data connection still busy 2 seconds after the ABOR is closed here (`data_socket` is then
// -1), which ends the send of a server that reads the ABOR only after it.
void abort_server_transfer(session& s, int& data_socket);

// Waits up to `seconds` until one of the n sockets is readable; ready[i] tells which.
// Returns the number readable, 0 on time-out, negative on error.
// A reply already held by the mechanism of `s` counts as readable.
int wait_readable(session& s, const int* sockets, int n, bool* ready, int seconds);
