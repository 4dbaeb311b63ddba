// The send-ahead mode of mget and its name listings: when the data of one receive has ended,
// the commands of the next are written before the final reply of this one is read (passive:
// its PASV; active: its PORT and its RETR or NLST). The commands stay the same and every
// reply is read in its turn (control/ahead.h).
//
// Uploads are not sent ahead: a server that reads the control connection while it still
// takes in data (several do) answers the command sent ahead before the upload's own final
// reply, and the replies could no longer be matched to their commands.
#pragma once

#include <functional>
#include <string>

#include "state/state.h"

struct next_transfer {
    std::string verb;         // "RETR" or "NLST"
    std::string remote;       // its argument
    int type = 0;             // the transfer type it will ask the server for
};

// Tells the next transfer of the running command, or false when it is not known yet or not
// plainly what comes next (a question, a name to refuse, the end). Empty: none is offered.
using next_transfer_source = std::function<bool(next_transfer&)>;

// Offers the next transfers until the returned guard ends; guards nest.
class offering_next {
public:
    explicit offering_next(next_transfer_source source);
    ~offering_next();
    offering_next(const offering_next&) = delete;
    offering_next& operator=(const offering_next&) = delete;
private:
    next_transfer_source saved_;
};

// Called by a receive whose data has just ended (data connection closed, final reply not
// read yet); `clean` is false after a fault on the data connection.
void send_ahead_at_end_of_data(session& s, bool clean);

// Counts the times commands were written ahead.
int send_ahead_count(const session& s);
