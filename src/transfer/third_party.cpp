// Server-to-server transfer: the second server listens (PASV), the primary connects to it
// (PORT), one reads the file and the other stores it; the client only sends commands. Between
// two IPv6 servers EPSV and EPRT do the same; an IPv4 and an IPv6 server cannot reach each other.
#include <netinet/in.h>

#include <cassert>
#include <cstdio>
#include <cstring>

#include "transfer/type.h"
#include "control/drop.h"
#include "control/abort.h"
#include "control/command.h"
#include "control/connection.h"
#include "control/reply.h"
#include "security/mechanism.h"
#include "state/state.h"
#include "platform/interrupt.h"
#include "platform/system.h"
#include "transfer/data.h"
#include "transfer/local_io.h"
#include "transfer/stats.h"
#include "transfer/transfer.h"
#include "platform/terminal_text.h"

namespace {

// Seconds the abort path waits for a server to react before giving the connections up.
constexpr int abort_wait_seconds = 10;

struct third_party_call {
    session& primary;
    session& second;
    session* live;           // the connection the next command goes to
    bool retr;               // the caller's verb is RETR: the primary sends the file
    const char* other_verb;  // the verb for the second connection
    const char* local;       // the file on the second server
    bool second_sent = false;
    transfer_end end = transfer_end::done;   // how it went so far

    void fail(transfer_end e) { end = worse(end, e); }
    void use(int to_second) { live = to_second ? &second : &primary; }
    // A lost primary takes the second connection with it; after either loss the primary is
    // the one in use.
    void settle()
    {
        if (!primary.lost && !second.lost) return;
        if (primary.lost) lose_connection(second);
        live = &primary;
    }
    int send(const char* verb, const char* argument)
    {
        const int result = send_command(*live, "%s %s", verb, argument);
        if (result >= 4) fail(end_for_class(result));
        settle();
        return result;
    }
    void read()
    {
        const int result = read_reply_class(*live);
        if (result >= 4 || result == 0) fail(end_for_class(result));
        settle();
    }
    // The transfer did not start: a refusal, or no reply that lets it go on.
    void not_started(int reply_class) { fail(reply_class == 5 ? transfer_end::refused : transfer_end::failed); }
    transfer_result result() const { return result_with_last_reply(end, *live); }
};

// The waits of the abort: a further Ctrl-C gives the silent server up at once, as the
// time-out would after 10 seconds.
void abort_if_pending(third_party_call& call)
{
    if (call.live->reply_pending) {
        wait_or_give_up(*call.live, [](void* p) {
            int no_data = -1;
            abort_server_transfer(*static_cast<session*>(p), no_data);
        }, call.live);
        call.settle();
    }
}

// Makes the connection that sends the file live (the one RETR goes to), or the other one.
void make_sending_side_live(third_party_call& call, bool sending)
{
    const bool primary_sends = call.retr;
    call.use(sending == primary_sends ? 0 : 1);
}

// Waits for the sending side's last replies; a server that stays silent is given up.
void collect_final_replies(void* p)
{
    third_party_call& call = *static_cast<third_party_call*>(p);
    int fd = call.live->control_socket;
    bool ready = false;
    int result = wait_readable(*call.live, &fd, 1, &ready, abort_wait_seconds);
    if (result <= 0) {
        if (result < 0) report_error("abort");
        if (call.second.third_party_aborted) call.live->reply_code = reply_none;
        lose_connection(*call.live);
        call.settle();
    }
    call.read();
    call.read();
}

void collect_sending_side_replies(third_party_call& call)
{
    if (call.live->reply_pending) {
        wait_or_give_up(*call.live, collect_final_replies, &call);
        call.settle();
    }
}

// Stops whatever the two servers started and leaves the second connection live. Interrupts
// are counted without effect, except in a wait on a server, which they end.
void abort_third_party(third_party_call& call)
{
    interrupts::count_scope ignore_interrupts(false);   // closed without passing them on
    call.second.third_party_active = 0;
    make_sending_side_live(call, true);
    bool settled = false;
    if (!call.retr) {
        if (!call.live->reply_pending && !call.second_sent) {
            // The primary waits to store: let the second send the file after all.
            if (call.send(call.other_verb, call.local) != 1) {
                call.use(0);
                abort_if_pending(call);
            }
            settled = true;
        }
    } else if (!call.live->reply_pending && !call.second_sent) {
        // RETR never started on the primary and nothing went to the second: nothing to undo.
        settled = true;
    }
    if (!settled) {
        abort_if_pending(call);
        make_sending_side_live(call, false);
        if (!call.live->reply_pending && !call.second_sent &&
            call.send(call.other_verb, call.local) != 1) {
            call.use(0);
            abort_if_pending(call);
        } else {
            abort_if_pending(call);
            make_sending_side_live(call, true);
            collect_sending_side_replies(call);
        }
    }
    call.use(1);
    if (call.second.third_party_aborted) call.live->reply_code = reply_none;
    interrupts::set_count(0);
}

// The type both servers use: the user's, or image between two Unix servers, else ascii.
int third_party_type(const third_party_call& call)
{
    if (call.second.transfer_type != type_unset) return call.second.transfer_type;
    return call.primary.unix_server && call.second.unix_server ? type_image : type_ascii;
}

// Runs the transfer from the primary's PORT on; the second connection is live on return.
void start_and_finish(const char* verb, const char* remote, third_party_call& call)
{
    interrupts::jump_scope scope;
    try {
        const int started = call.send(verb, remote);
        if (started != 1) {
            call.not_started(started);
            call.use(1);
            return;
        }
        // Give the primary time to get ready before the second is told to go.
        wait_seconds(2);
        call.use(1);
        call.second_sent = true;
        const int other = call.send(call.other_verb, call.local);
        if (other == 1) {
            call.second.third_party_active = 1;
            {
                // While the final replies are awaited an interrupt ends the transfer at once.
                interrupts::count_scope escape;
                interrupts::set_count_escape(scope.id());
                call.read();
                call.use(0);
                call.read();
                interrupts::set_count_escape(0);
            }
            call.use(1);
            call.second.third_party_active = 0;
            printf("local: %s remote: %s\n", terminal::shown(stdout, call.local).c_str(),
                   terminal::shown(stdout, remote).c_str());
            return;
        }
        call.not_started(other);
    } catch (const interrupts::interrupt_jump& j) {
        interrupts::set_count_escape(0);
        if (!scope.owns(j)) {
            call.second.third_party_active = 0;
            throw;
        }
        call.fail(transfer_end::interrupted);
        // A jump while the replies were awaited was counted (and its line printed) there;
        // any other one is the transfer's own interrupt.
        if (!call.second.third_party_active) {
            printf("\n");
            fflush(stdout);
            call.second.third_party_aborted++;
            call.second.multi_active = 0;
            interrupts::set_count(0);
        }
    }
    abort_third_party(call);
}

}  // namespace

namespace {

// Whether the two servers can be joined at all; says why not before anything is sent.
bool servers_can_be_joined(third_party_call& call, bool v6)
{
    // A private data connection of a socket mechanism (TLS) runs from the client to one
    // server; between two servers it needs their own support (SSCN, CPSV), not built here.
    for (session* side : {&call.second, &call.primary}) {
        const security::mechanism* m = security::in_force(*side);
        if (m == nullptr || !m->protects_socket() || side->data_level != level_private) continue;
        printf("A server-to-server transfer cannot be protected by %s (the servers would need SSCN or "
               "CPSV); use \"clear\" on both connections for one in the clear.\n", m->name());
        call.live->reply_code = reply_none;
        return false;
    }
    if (call.primary.is_connected && call.second.is_connected &&
        v6 != call.primary.peer_control_address.is_v6()) {
        report_message("ftp: no third party transfer between an IPv4 and an IPv6 server.\n");
        call.live->reply_code = reply_none;
        return false;
    }
    return true;
}

// The passive server's listener from its 227 (or 229) reply, read as strictly as for the
// client's own data connections: the passive server's own address with the reply's port, so
// that whatever else the reply names never reaches the other server. False after a message.
bool passive_listener(third_party_call& call, bool v6, socket_address& listener)
{
    session& s = *call.live;
    listener = s.peer_control_address;
    if (v6) {
        uint16_t port = 0;
        std::string error;
        if (!parse_extended_passive_reply(s.reply_text, port, error)) {
            printf("proxy server's passive reply could not be read (%s); no third party transfer.\n",
                   terminal::shown(stdout, error).c_str());
            s.reply_code = reply_none;
            return false;
        }
        listener.set_port(port);
        return true;
    }
    sockaddr_in passive{};
    if (s.reply_code != 227 || !parse_passive_address(s.passive_address_text, passive)) {
        printf("proxy server's passive reply could not be read; no third party transfer.\n");
        s.reply_code = reply_none;
        return false;
    }
    listener.set_port(passive.sin_port);
    return true;
}

// Sends the primary PORT (or EPRT) naming `listener`; the reply class.
int send_listener_to_primary(session& s, bool v6, const socket_address& listener)
{
    if (v6) return send_command(s, "EPRT %s", extended_port_argument(listener).c_str());
    const auto* a = reinterpret_cast<const unsigned char*>(&listener.v4().sin_addr);
    const auto* p = reinterpret_cast<const unsigned char*>(&listener.v4().sin_port);
    return send_command(s, "PORT %d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], p[0], p[1]);
}

}  // namespace

transfer_result third_party_transfer(session& primary, session& second, const char* verb, const char* local,
                          const char* remote)
{
    assert(verb != nullptr);
    third_party_call call{primary, second, &second, std::strcmp(verb, "RETR") == 0, nullptr, local};
    call.other_verb = !call.retr ? "RETR" : (second.receive_unique ? "STOU" : "STOR");
    const bool v6 = second.peer_control_address.is_v6();
    if (!servers_can_be_joined(call, v6)) {
        call.fail(transfer_end::refused);
        return call.result();
    }
    const int type = third_party_type(call);
    if (second.current_type != type && !set_server_type(second, type, true)) call.fail(transfer_end::refused);
    call.settle();
    // A second server lost on TYPE: PASV is not for the primary.
    if (call.live != &second) {
        call.fail(transfer_end::failed);
        return call.result();
    }
    const int passive = send_command(second, v6 ? "EPSV" : "PASV");
    call.settle();
    if (passive != 2) {
        printf("proxy server does not support third party transfers.\n");
        call.not_started(passive);
        return call.result();
    }
    socket_address listener;
    if (!passive_listener(call, v6, listener)) {
        call.fail(transfer_end::failed);
        return call.result();
    }
    call.use(0);
    if (!primary.is_connected) {
        printf("No primary connection\n");
        call.use(1);
        second.reply_code = reply_none;
        call.fail(transfer_end::failed);
        return call.result();
    }
    if (primary.current_type != type && !set_server_type(primary, type, true)) call.fail(transfer_end::refused);
    call.settle();
    if (!primary.is_connected) {
        call.fail(transfer_end::failed);
        return call.result();
    }
    const int port = send_listener_to_primary(primary, v6, listener);
    call.settle();
    if (port != 2) {
        call.not_started(port);
        return call.result();
    }
    start_and_finish(verb, remote, call);
    return call.result();
}
