// Server-to-server transfer: the second server listens (PASV), the primary connects to it
// (PORT), one reads the file and the other stores it; the client only sends commands. Between
// two IPv6 servers EPSV and EPRT do the same; an IPv4 and an IPv6 server cannot reach each other.
#include <netinet/in.h>

#include <cassert>
#include <cstdio>
#include <cstring>

#include "transfer/type.h"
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
    bool retr;               // the caller's verb is RETR: the primary sends the file
    const char* other_verb;  // the verb for the second connection
    const char* local;       // the file on the second server
    bool second_sent = false;
};

// The waits of the abort: a further Ctrl-C gives the silent server up at once, as the
// time-out would after 10 seconds.
void abort_if_pending()
{
    if (client.conn.reply_pending) wait_or_give_up([](void*) { abort_server_transfer(-1); }, nullptr);
}

// Makes the connection that sends the file live (the one RETR goes to), or the other one.
void make_sending_side_live(const third_party_call& call, bool sending)
{
    const bool primary_sends = call.retr;
    switch_connection(sending == primary_sends ? 0 : 1);
}

// Waits for the sending side's last replies; a server that stays silent is given up.
void collect_final_replies(void*)
{
    int fd = client.conn.control_socket;
    bool ready = false;
    int result = wait_readable(&fd, 1, &ready, abort_wait_seconds);
    if (result <= 0) {
        if (result < 0) report_error("abort");
        if (client.third_party_aborted) client.reply_code = reply_none;
        lost_connection();
    }
    read_reply(false);
    read_reply(false);
}

void collect_sending_side_replies()
{
    if (client.conn.reply_pending) wait_or_give_up(collect_final_replies, nullptr);
}

// Stops whatever the two servers started and leaves the second connection live. Interrupts
// are counted without effect, except in a wait on a server, which they end.
void abort_third_party(const third_party_call& call)
{
    interrupts::count_scope ignore_interrupts(false);   // closed without passing them on
    client.third_party_active = 0;
    make_sending_side_live(call, true);
    bool settled = false;
    if (!call.retr) {
        if (!client.conn.reply_pending && !call.second_sent) {
            // The primary waits to store: let the second send the file after all.
            if (send_command("%s %s", call.other_verb, call.local) != 1) {
                switch_connection(0);
                abort_if_pending();
            }
            settled = true;
        }
    } else if (!client.conn.reply_pending && !call.second_sent) {
        // RETR never started on the primary and nothing went to the second: nothing to undo.
        settled = true;
    }
    if (!settled) {
        abort_if_pending();
        make_sending_side_live(call, false);
        if (!client.conn.reply_pending && !call.second_sent &&
            send_command("%s %s", call.other_verb, call.local) != 1) {
            switch_connection(0);
            abort_if_pending();
        } else {
            abort_if_pending();
            make_sending_side_live(call, true);
            collect_sending_side_replies();
        }
    }
    switch_connection(1);
    if (client.third_party_aborted) client.reply_code = reply_none;
    interrupts::set_count(0);
}

// The type both servers use: the user's, or image between two Unix servers, else ascii.
int third_party_type()
{
    if (client.conn.transfer_type != type_unset) return client.conn.transfer_type;
    return client.unix_server_primary && client.unix_server_second ? type_image : type_ascii;
}

// Runs the transfer from the primary's PORT on; the second connection is live on return.
void start_and_finish(const char* verb, const char* remote, third_party_call& call)
{
    interrupts::jump_scope scope;
    try {
        if (send_command("%s %s", verb, remote) != 1) {
            switch_connection(1);
            return;
        }
        // Give the primary time to get ready before the second is told to go.
        wait_seconds(2);
        switch_connection(1);
        call.second_sent = true;
        if (send_command("%s %s", call.other_verb, call.local) == 1) {
            client.third_party_active = 1;
            {
                // While the final replies are awaited an interrupt ends the transfer at once.
                interrupts::count_scope escape;
                interrupts::set_count_escape(scope.id());
                read_reply(false);
                switch_connection(0);
                read_reply(false);
                interrupts::set_count_escape(0);
            }
            switch_connection(1);
            client.third_party_active = 0;
            printf("local: %s remote: %s\n", terminal::shown(stdout, call.local).c_str(),
                   terminal::shown(stdout, remote).c_str());
            return;
        }
    } catch (const interrupts::interrupt_jump& j) {
        interrupts::set_count_escape(0);
        if (!scope.owns(j)) {
            client.third_party_active = 0;
            throw;
        }
        // A jump while the replies were awaited was counted (and its line printed) there;
        // any other one is the transfer's own interrupt.
        if (!client.third_party_active) {
            printf("\n");
            fflush(stdout);
            client.third_party_aborted++;
            client.multi_active = 0;
            interrupts::set_count(0);
        }
    }
    abort_third_party(call);
}

}  // namespace

namespace {

// Whether the two servers can be joined at all; says why not before anything is sent.
bool servers_can_be_joined(bool v6)
{
    // A private data connection of a socket mechanism (TLS) runs from the client to one
    // server; between two servers it needs their own support (SSCN, CPSV), not built here.
    for (connection_state* side : {&client.conn, &client.saved_primary}) {
        const security::mechanism* m = security::in_force(*side);
        if (m == nullptr || !m->protects_socket() || side->data_level != level_private) continue;
        printf("A server-to-server transfer cannot be protected by %s (the servers would need SSCN or "
               "CPSV); use \"clear\" on both connections for one in the clear.\n", m->name());
        client.reply_code = reply_none;
        return false;
    }
    if (client.saved_primary.is_connected && client.conn.is_connected &&
        v6 != client.saved_primary.peer_control_address.is_v6()) {
        report_message("ftp: no third party transfer between an IPv4 and an IPv6 server.\n");
        client.reply_code = reply_none;
        return false;
    }
    return true;
}

// The passive server's listener from its 227 (or 229) reply, read as strictly as for the
// client's own data connections: the passive server's own address with the reply's port, so
// that whatever else the reply names never reaches the other server. False after a message.
bool passive_listener(bool v6, socket_address& listener)
{
    listener = client.conn.peer_control_address;
    if (v6) {
        uint16_t port = 0;
        std::string error;
        if (!parse_extended_passive_reply(client.reply_text, port, error)) {
            printf("proxy server's passive reply could not be read (%s); no third party transfer.\n",
                   terminal::shown(stdout, error).c_str());
            client.reply_code = reply_none;
            return false;
        }
        listener.set_port(port);
        return true;
    }
    sockaddr_in passive{};
    if (client.reply_code != 227 || !parse_passive_address(client.passive_address_text, passive)) {
        printf("proxy server's passive reply could not be read; no third party transfer.\n");
        client.reply_code = reply_none;
        return false;
    }
    listener.set_port(passive.sin_port);
    return true;
}

// Sends the primary PORT (or EPRT) naming `listener`; the reply class.
int send_listener_to_primary(bool v6, const socket_address& listener)
{
    if (v6) return send_command("EPRT %s", extended_port_argument(listener).c_str());
    const auto* a = reinterpret_cast<const unsigned char*>(&listener.v4().sin_addr);
    const auto* p = reinterpret_cast<const unsigned char*>(&listener.v4().sin_port);
    return send_command("PORT %d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], p[0], p[1]);
}

}  // namespace

void third_party_transfer(const char* verb, const char* local, const char* remote)
{
    assert(verb != nullptr);
    third_party_call call;
    call.retr = std::strcmp(verb, "RETR") == 0;
    call.other_verb = !call.retr ? "RETR" : (client.conn.receive_unique ? "STOU" : "STOR");
    call.local = local;
    const bool v6 = client.conn.peer_control_address.is_v6();
    if (!servers_can_be_joined(v6)) return;
    try {
        const int type = third_party_type();
        if (client.conn.current_type != type) set_server_type(type, true);
        // A second server lost on TYPE made the primary live: PASV is not for it.
        if (second_connection_lost(1)) return;
        if (send_command(v6 ? "EPSV" : "PASV") != 2) {
            printf("proxy server does not support third party transfers.\n");
            return;
        }
        socket_address listener;
        if (!passive_listener(v6, listener)) return;
        switch_connection(0);
        if (!client.conn.is_connected) {
            printf("No primary connection\n");
            switch_connection(1);
            client.reply_code = reply_none;
            return;
        }
        if (client.conn.current_type != type) set_server_type(type, true);
        if (!client.conn.is_connected || send_listener_to_primary(v6, listener) != 2) {
            switch_connection(1);
            return;
        }
        start_and_finish(verb, remote, call);
    } catch (const interrupts::interrupt_jump&) {
        // Leaving for a restart point outside: the caller's connection is live again.
        if (!client.proxy_active) switch_connection(1);
        throw;
    }
}
