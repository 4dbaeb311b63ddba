// The steps a send and a receive share.
#include "transfer/frame.h"

#include <unistd.h>

#include "control/command.h"
#include "control/reply.h"
#include "security/stream.h"
#include "transfer/data.h"
#include "transfer/local_io.h"
#include "transfer/type.h"

// Forgetting the descriptor makes a second call harmless; a standard descriptor is forgotten too,
// but stays open.
void transfer_frame::close_local()
{
    if (local_fd >= 0 && !local_is_standard) close(local_fd);
    local_fd = -1;
}

void transfer_frame::close_data()
{
    // After the accept, `data` is the connection to close; before it, only client.data_socket can
    // hold one. Both are cleared, so no later close hits a reused descriptor number.
    if (data >= 0)
        close(data);
    else if (client.data_socket >= 0)
        close(client.data_socket);
    data = -1;
    client.data_socket = -1;
}

int transfer_frame::send_verb() const
{
    return remote ? send_command("%s %s", verb, remote) : send_command("%s", verb);
}

bool transfer_frame::take_data_connection()
{
    data = accept_data_connection();
    if (data < 0) return false;
    // An active accept leaves the new socket in client.data_socket as well, while a passive one
    // has already cleared it.
    if (client.data_socket == data) client.data_socket = -1;
    return true;
}

void transfer_frame::begin_data()
{
    protected_stream_reset();
    start = platform::now();
}

void transfer_frame::end_interrupted_early()
{
    wait_or_give_up(read_pending_replies, nullptr);
    close_data();
    close_local();
    client.reply_code = reply_none;
    interrupts::set_count(0);
}

void bring_server_type_to(int code)
{
    if (client.conn.current_type != code) set_server_type(code, false);
}

// A lost control connection must also end the loop, since no reply can then lower the pending
// count.
void read_pending_replies(void*)
{
    while (client.conn.reply_pending && client.conn.control_socket >= 0) read_reply(false);
}
