// The send-ahead mode of mget and its name listings: when the data of one receive has ended,
// the commands of the next are written before the final reply of this one is read (passive:
// its PASV; active: its PORT and its RETR or NLST). Each write gives a ticket; the tickets
// are kept with the session as the prepared transfer, which the next receive claims and
// awaits in its turn (control/ahead.h).
//
// Uploads are not sent ahead: a server that reads the control connection while it still
// takes in data (several do) answers the command sent ahead before the upload's own final
// reply, and the replies could no longer be matched to their commands.
#pragma once

#include <string>

#include "state/state.h"

// The transfer that comes after the one being run, when the caller knows it plainly.
struct next_transfer {
    std::string verb;         // "RETR" or "NLST"
    std::string remote;       // its argument
    int type = 0;             // the transfer type it will ask the server for
};

// Called by a receive whose data has just ended (data connection closed, final reply not
// read yet); `clean` is false after a fault on the data connection, `drains_at_start` is
// drain_count when the receive began (a surprise since then keeps it in lock-step). Writes
// the commands of `next` (null: nothing is known) when the pipeline setting allows it.
void send_ahead_at_end_of_data(session& s, bool clean, const next_transfer* next, int drains_at_start);

// The transfer prepared for `verb remote`, taken from the session; false when none was. A
// transfer prepared for another is given up (its replies are read).
bool claim_prepared(session& s, const char* verb, const char* remote, prepared_transfer& out);

// Counts the times commands were written ahead.
int send_ahead_count(const session& s);
