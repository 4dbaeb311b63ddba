// How a transfer ended, as the transfer routines return it.
#pragma once

#include "control/reply.h"

// How a transfer ended: done (the final reply was a success and the data moved without a
// fault), refused (the server refused a command of the transfer with a 5xx reply), interrupted
// (Ctrl-C or a batch time-out cut it short), failed (a 4xx reply, a lost connection, a local or
// network fault, no data connection). `last` is the last reply read for it (code reply_none
// when none was).
enum class transfer_end { done, refused, interrupted, failed };
struct transfer_result {
    transfer_end end = transfer_end::failed;
    reply last;
    bool ok() const { return end == transfer_end::done; }
};

// A result ending as `end`, with the last reply that `s` read.
transfer_result result_with_last_reply(transfer_end end, const session& s);

// The worse of two ends: interrupted before failed before refused before done.
transfer_end worse(transfer_end a, transfer_end b);

// What a reply of `reply_class` read for a transfer makes of it: refused for 5, failed for 4
// (and for 0, no reply), else done.
transfer_end end_for_class(int reply_class);

