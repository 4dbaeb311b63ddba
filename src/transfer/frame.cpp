// The steps a send and a receive share.
#include "transfer/frame.h"

#include <unistd.h>

#include "control/ahead.h"
#include "control/command.h"
#include "control/reply.h"
#include "control/step.h"
#include "platform/child.h"
#include "security/stream.h"
#include "transfer/ahead.h"
#include "transfer/data.h"
#include "transfer/local_io.h"
#include "transfer/type.h"

void transfer_frame::close_local()
{
    if (local_fd >= 0 && !local_is_standard) close(local_fd);
    local_fd = -1;
    if (local_child > 0) platform::wait_child(local_child);
    local_child = -1;
}

void transfer_frame::close_data()
{
    if (data >= 0)
        close(data);
    else if (s->data_socket >= 0)
        close(s->data_socket);
    data = -1;
    s->data_socket = -1;
}

void transfer_frame::claim_prepared_commands() { claim_prepared(*s, verb, remote, prepared); }

int transfer_frame::send_verb()
{
    if (prepared.verb_ticket && owed(*s, prepared.verb_ticket)) {
        const std::string text = remote ? std::string(verb) + " " + remote : std::string(verb);
        reply r = await(*s, prepared.verb_ticket);
        if (reply_out_of_step(text.c_str(), r)) r = fall_out_of_step(*s, text.c_str(), r);
        return r.reply_class;
    }
    return remote ? send_command(*s, "%s %s", verb, remote) : send_command(*s, "%s", verb);
}

bool transfer_frame::take_data_connection()
{
    int reply_class = 0;
    data = accept_data_connection(*s, reply_class);
    if (data >= 0 && reply_class != 0) final_came_first = reply_class;
    if (data < 0) {
        // A server that answers instead of connecting has the last word on the transfer.
        fail(reply_class == 0 ? transfer_end::failed : end_for_class(reply_class));
        return false;
    }
    if (s->data_socket == data) s->data_socket = -1;
    return true;
}

int transfer_frame::read_final_reply()
{
    if (final_came_first != 0) return final_came_first;
    reply r = read_reply(*s);
    if (r.reply_class == 1) {
        const std::string text = remote ? std::string(verb) + " " + remote : std::string(verb);
        r = fall_out_of_step(*s, (text + " (its final reply)").c_str(), r);
    }
    return r.reply_class;
}

void transfer_frame::begin_data()
{
    protected_stream_reset(*s);
    start = platform::now();
}

transfer_result result_with_last_reply(transfer_end end, const session& s)
{
    transfer_result r;
    r.end = end;
    r.last.code = s.reply_code;
    r.last.text = s.reply_text;
    r.last.reply_class = s.reply_code >= 100 && s.reply_code <= 599 ? s.reply_code / 100 : 0;
    return r;
}

transfer_result transfer_frame::result() const { return result_with_last_reply(end, *s); }

void transfer_frame::end_interrupted_early()
{
    wait_or_give_up(*s, read_pending_replies, s);
    close_data();
    close_local();
    s->reply_code = reply_none;
    interrupts::set_count(0);
}

bool bring_server_type_to(session& s, int code)
{
    return s.current_type == code || set_server_type(s, code, false);
}

void read_pending_replies(void* p)
{
    session& s = *static_cast<session*>(p);
    while (s.reply_pending && s.control_socket >= 0) read_reply(s);
}

transfer_end worse(transfer_end a, transfer_end b)
{
    auto rank = [](transfer_end e) {
        switch (e) {
        case transfer_end::done: return 0;
        case transfer_end::refused: return 1;
        case transfer_end::failed: return 2;
        case transfer_end::interrupted: return 3;
        }
        return 2;
    };
    return rank(a) >= rank(b) ? a : b;
}

transfer_end end_for_class(int reply_class)
{
    if (reply_class == 5) return transfer_end::refused;
    if (reply_class == 4 || reply_class == 0) return transfer_end::failed;
    return transfer_end::done;
}
