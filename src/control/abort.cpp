// Aborting a transfer at the server (Telnet IP and Synch, then ABOR) and draining replies.
#include "control/abort.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>

#include "control/drop.h"
#include "control/reply.h"
#include "control/secure.h"
#include "state/state.h"
#include "platform/net.h"
#include "platform/system.h"
#include "platform/wait.h"

namespace {

constexpr unsigned char telnet_iac = 255;
constexpr unsigned char telnet_ip = 244;
constexpr unsigned char telnet_dm = 242;

constexpr int abort_reaction_seconds = 10;
constexpr std::size_t discard_size = 10240;

// Reads and drops what the data connection still delivers, so that the server's write does
// not hold back the ABOR reply. Stops at the end of the data, or when the server answers on
// the control connection while no data is waiting. Returns false when both connections stayed
// silent for the whole reaction time: a server that stalls after sending is given up too.
bool discard_data(session& s, int data_socket, int control)
{
    char discard[discard_size];
    const int sockets[2] = {data_socket, control};
    for (;;) {
        bool ready[2] = {false, false};
        const int r = wait_readable(s, sockets, 2, ready, abort_reaction_seconds);
        if (r == 0) return false;
        if (r > 0 && !ready[0]) return true;
        ssize_t n = recv(data_socket, discard, sizeof discard, 0);
        if (n <= 0) return true;
    }
}

void give_up_server(session& s)
{
    if (s.third_party_aborted) s.reply_code = reply_none;
    lose_connection(s);
}

}  // namespace

int wait_readable(session& s, const int* sockets, int n, bool* ready, int seconds)
{
    assert(sockets != nullptr && ready != nullptr && n > 0);
    // A reply already received and held by the control connection's mechanism is ready now.
    for (int i = 0; i < n; i++) {
        if (sockets[i] < 0 || sockets[i] != s.control_socket || !control_input_buffered(s)) continue;
        for (int k = 0; k < n; k++) ready[k] = k == i;
        return 1;
    }
    return platform::wait_readable_set(sockets, n, ready, seconds * 1000);
}

void abort_server_transfer(session& s, int data_socket)
{
    const int control = s.control_socket;
    // A TLS data connection is not drained as raw bytes: a server that ends it waits for
    // our TLS close, which a drain never sends. It is shut at once, failing the server's send.
    if (data_socket >= 0 && s.data_level == level_private && socket_protection(s) != nullptr) {
        shutdown(data_socket, SHUT_RDWR);
        data_socket = -1;
    }

    // IAC IP IAC as urgent data, then DM in line: the Telnet Synch of RFC 959. Not inside
    // TLS, whose record stream urgent bytes outside it would break: there ABOR goes alone.
    if (socket_protection(s) == nullptr || s.control_level == level_clear) {
        const unsigned char urgent[3] = {telnet_iac, telnet_ip, telnet_iac};
        if (net::send_all(control, urgent, sizeof urgent, MSG_OOB) != static_cast<ssize_t>(sizeof urgent))
            report_error("abort");
        socket_putc(telnet_dm, control);
    }
    // A connection that no longer takes the ABOR shows as closed to the wait and the reply
    // read below, which give the server up.
    static_cast<void>(secure_command(s, "ABOR"));

    int sockets[2] = {control, data_socket};
    bool ready[2] = {false, false};
    const int n = data_socket >= 0 ? 2 : 1;
    const int r = wait_readable(s, sockets, n, ready, abort_reaction_seconds);
    if (r <= 0) {
        // A server that does not react in time is given up.
        if (r < 0) report_error("abort");
        give_up_server(s);
    } else if (data_socket >= 0 && ready[1] && !discard_data(s, data_socket, control)) {
        give_up_server(s);
    }

    if (read_reply_class(s) == 5 && s.reply_code == 552) read_reply(s);
    read_reply(s);
}

