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
constexpr int64_t abort_grace_ms = 2000;
constexpr std::size_t discard_size = 10240;

int64_t ms_since(const platform::time_value& t)
{
    const platform::time_value n = platform::now();
    return (n.sec - t.sec) * 1000 + (n.usec - t.usec) / 1000;
}

// As wait_readable, for up to `ms` milliseconds.
int wait_readable_ms(session& s, const int* sockets, int n, bool* ready, int ms)
{
    // A reply already received and held by the control connection's mechanism is ready now.
    for (int i = 0; i < n; i++) {
        if (sockets[i] < 0 || sockets[i] != s.control_socket || !control_input_buffered(s)) continue;
        for (int k = 0; k < n; k++) ready[k] = k == i;
        return 1;
    }
    return platform::wait_readable_set(sockets, n, ready, ms);
}

enum class drain_end { answered, grace_over };

// Reads and drops what the data connection still delivers, so that the server's write does
// not hold back the ABOR reply. Stops at the end of the data, or when the server answers on
// the control connection while no data is waiting (answered), or when the grace after the
// ABOR is over, with data still coming or none at all (grace_over).
drain_end discard_data(session& s, int data_socket, int control, const platform::time_value& abor_sent)
{
    char discard[discard_size];
    const int sockets[2] = {data_socket, control};
    for (;;) {
        const int64_t left = abort_grace_ms - ms_since(abor_sent);
        if (left <= 0) return drain_end::grace_over;
        bool ready[2] = {false, false};
        const int r = wait_readable_ms(s, sockets, 2, ready, static_cast<int>(left));
        if (r == 0) return drain_end::grace_over;
        if (r > 0 && !ready[0]) return drain_end::answered;
        ssize_t n = recv(data_socket, discard, sizeof discard, 0);
        if (n <= 0) return drain_end::answered;
    }
}

// What is left of the reaction time after the ABOR, at least a moment.
int reaction_ms_left(const platform::time_value& abor_sent)
{
    const int64_t left = abort_reaction_seconds * 1000 - ms_since(abor_sent);
    return left > 100 ? static_cast<int>(left) : 100;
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
    return wait_readable_ms(s, sockets, n, ready, seconds * 1000);
}

void abort_server_transfer(session& s, int& data_socket)
{
    const int control = s.control_socket;
    // A TLS data connection is not drained as raw bytes: a server that ends it waits for
    // our TLS close, which a drain never sends. It is shut at once, failing the server's send.
    int drained = data_socket;
    if (drained >= 0 && s.data_level == level_private && socket_protection(s) != nullptr) {
        shutdown(drained, SHUT_RDWR);
        drained = -1;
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
    const platform::time_value abor_sent = platform::now();

    int sockets[2] = {control, drained};
    bool ready[2] = {false, false};
    const int n = drained >= 0 ? 2 : 1;
    int r = wait_readable(s, sockets, n, ready, abort_reaction_seconds);
    if (r > 0 && drained >= 0 && ready[1]) {
        // Many servers read the ABOR only once their send is over. After the grace, closing
        // the data connection fails that send, and the server answers at once.
        if (discard_data(s, drained, control, abor_sent) == drain_end::grace_over) {
            close(data_socket);
            data_socket = -1;
            r = wait_readable_ms(s, &sockets[0], 1, &ready[0], reaction_ms_left(abor_sent));
        }
    }
    if (r <= 0) {
        // A server that does not react in time is given up.
        if (r < 0) report_error("abort");
        give_up_server(s);
    }

    if (read_reply_class(s) == 5 && s.reply_code == 552) read_reply(s);
    read_reply(s);
}
