// The steps a send and a receive share.
#include "transfer/frame.h"

#include <unistd.h>

#include "control/command.h"
#include "control/reply.h"
#include "security/stream.h"
#include "transfer/data.h"
#include "transfer/local_io.h"
#include "transfer/type.h"

void transfer_frame::close_local()
{
    if (local_fd >= 0 && !local_is_standard) close(local_fd);
    local_fd = -1;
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

int transfer_frame::send_verb() const
{
    return remote ? send_command(*s, "%s %s", verb, remote) : send_command(*s, "%s", verb);
}

bool transfer_frame::take_data_connection()
{
    data = accept_data_connection(*s);
    if (data < 0) return false;
    if (s->data_socket == data) s->data_socket = -1;
    return true;
}

void transfer_frame::begin_data()
{
    protected_stream_reset(*s);
    start = platform::now();
}

void transfer_frame::end_interrupted_early()
{
    wait_or_give_up(*s, read_pending_replies, s);
    close_data();
    close_local();
    s->reply_code = reply_none;
    interrupts::set_count(0);
}

void bring_server_type_to(session& s, int code)
{
    if (s.current_type != code) set_server_type(s, code, false);
}

void read_pending_replies(void* p)
{
    session& s = *static_cast<session*>(p);
    while (s.reply_pending && s.control_socket >= 0) read_reply(s);
}
