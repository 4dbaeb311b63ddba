// Replies out of step with the commands: a final reply where a transfer's preliminary one is
// due, a preliminary reply where a final one is due. Such a reply answers some other command
// (a hostile or broken server sent one too many, or too early): taking it for this command's
// answer would shift every later reply onto the wrong command.
#pragma once

#include "control/reply.h"
#include "state/state.h"

// Whether `r`, read as the first reply to the command `text`, is out of step with it.
bool reply_out_of_step(const char* text, const reply& r);

// Says that `r` does not answer `what`, then gets back in step: reads the owed replies and
// what is already waiting, then sends NOOP and reads up to its reply. Returns `r` as a failed
// reply (class 4, `out_of_step` set), or as lost when the server went away meanwhile.
reply fall_out_of_step(session& s, const char* what, reply r);
