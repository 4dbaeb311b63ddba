// What a send and a receive share: the local file and the data connection with the one way
// each is closed, the byte count and the clock, the type the server must be in, and the way
// an interrupt ends a transfer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "state/state.h"
#include "transfer/result.h"
#include "platform/interrupt.h"
#include "platform/system.h"

enum class transfer_outcome { done, finish, abort };

struct transfer_frame {
    session* s = nullptr;              // the session the transfer runs on
    const char* verb = nullptr;
    const char* remote = nullptr;      // null: the verb goes alone
    int stage = 1;                     // 2 once the data connection is set up
    int data = -1;                     // the accepted data connection
    int local_fd = -1;
    bool local_is_standard = false;    // standard input or output: never closed here
    pid_t local_child = -1;            // the command a local "|command" writes into
    int64_t bytes = 0;
    int64_t hash_threshold = 1024;
    platform::time_value start{};
    platform::time_value stop{};
    transfer_end end = transfer_end::done;   // how it went so far
    prepared_transfer prepared;              // what the last transfer wrote ahead for this one

    // The transfer cannot end well any more: it ends as `e` unless something worse happened.
    void fail(transfer_end e) { end = worse(end, e); }
    // A reply of `reply_class` was read for the transfer: 4 and 5 (and 0, no reply) fail it.
    void note(int reply_class) { fail(end_for_class(reply_class)); }
    // The result: how it ended, with the session's last reply.
    transfer_result result() const;

    // Closes the local file; for a "|command", waits for the command to end.
    void close_local();
    // Closes the data connection in use: the accepted one, or the one set up before the accept.
    void close_data();
    // Takes what the end of the last transfer wrote ahead for this one, if anything.
    void claim_prepared_commands();
    // Sends the verb with the remote name, or alone (or awaits its reply when it was written
    // ahead); the reply class.
    int send_verb();
    // Completes the data connection after the verb was accepted; false when it failed (the
    // transfer then ends as the reply that came instead says, or failed). From then on this
    // frame alone owns the connection and closes it once.
    bool take_data_connection();
    // The final reply of the transfer, once its data have ended, as a class: 4 when what came
    // was a preliminary reply (out of step: the session is brought back in step first), the
    // class of the final reply that came before the data when one did.
    int read_final_reply();
    // The final reply already came while the data connection was awaited (its class), 0 when not.
    int final_came_first = 0;
    // Resets the protected stream and starts the clock: the data begin to move.
    void begin_data();
    // An interrupt before the data connection was set up: the replies still due are read,
    // and everything is closed.
    void end_interrupted_early();
};

// Brings the server's type to `code` unless the session has it already; false when the
// server refused it.
bool bring_server_type_to(session& s, int code);

// Reads the replies still due on the session (a session*).
void read_pending_replies(void* s);

// Runs `steps` (one transfer up to the end of its data). An interrupt prints "\n<direction>
// aborted\nwaiting for remote to finish abort\n" and ends the transfer: before the data
// connection was set up as end_interrupted_early does, after it with `abort`. The outcome of
// the steps, or `done` after an interrupt.
template <class Steps, class Abort>
transfer_outcome run_transfer(transfer_frame& f, const char* direction, Steps&& steps, Abort&& abort)
{
    transfer_outcome result = transfer_outcome::done;
    if (!interrupts::run_interruptible([&] { result = steps(); })) return result;
    f.s->multi_active = 0;
    interrupts::set_count(0);
    f.fail(transfer_end::interrupted);   // cut short, whatever the server answers to the abort
    printf("\n%s aborted\nwaiting for remote to finish abort\n", direction);
    fflush(stdout);
    if (f.stage == 1)
        f.end_interrupted_early();
    else
        abort();
    return transfer_outcome::done;
}
