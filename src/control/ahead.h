// Commands written before their turn (the send-ahead mode of mget). Writing one returns a
// ticket; awaiting the ticket reads that command's reply. The session owns the queue of owed
// replies, which are read in the order the commands were written; any other command, and any
// surprise, reads them all first (drain_ahead).
#pragma once

#include <string>

#include "control/reply.h"
#include "state/state.h"

// True for the verbs whose first reply is a preliminary one (1xx), then a final one.
bool is_transfer_verb(const char* text);

// Writes `text` now, through the same (protected) send path as any command, and notes its
// reply as owed. No ticket when there is no control connection or the write failed.
ticket write_ahead(session& s, const std::string& text);

// Reads the reply owed for `t`, which must be the next one owed: its preliminary reply when
// that came early (class 1, its final reply still to come), else the reply as read. A class-1
// reply to a command that has no preliminary one, while a transfer command is owed behind it,
// is that transfer's (a server that makes the data connection of a PORT in its own time
// answers the RETR behind it first): it is kept for the transfer and the command's own reply
// read. A ticket that is no longer owed (the replies were drained) gives class 0, code
// reply_none.
reply await(session& s, ticket t);

// True while `t` is still owed.
bool owed(const session& s, ticket t);

// True when the preliminary reply of `t` came before its turn (see await).
bool answered_early(const session& s, ticket t);

// The command of `t` gets no reply any more: a server that answered its preliminary reply
// early and then refused the command written before it says so only once.
void forget_owed(session& s, ticket t);

// The number of replies still owed.
int owed_replies(session& s);

// Reads every owed reply. The listener of a transfer prepared ahead is closed first, so no
// transfer asked for ahead can start. Interrupts only count here (three give the server up).
// What the replies refuse was asked for ahead of its turn and is no failure; false only when
// the connection was lost on the way.
bool drain_ahead(session& s);

// Counts the surprises (each drain, each early preliminary reply): after one a command goes
// on in lock-step.
int drain_count(const session& s);
