// Exchanging the live connection with the saved record of the other one.
#include "control/connection.h"
#include "state/state.h"
#include "platform/interrupt.h"

namespace {

// Copies every per-connection field, cutting the texts to what a saved record holds.
void copy_connection(connection_state& to, const connection_state& from)
{
    to.is_connected = from.is_connected;
    assign_limited(to.host_name, from.host_name, saved_host_name_limit);
    to.local_control_address = from.local_control_address;
    to.peer_control_address = from.peer_control_address;
    to.control_socket = from.control_socket;
    to.transfer_type = from.transfer_type;
    to.current_type = from.current_type;
    to.reply_pending = from.reply_pending;
    to.store_unique = from.store_unique;
    to.receive_unique = from.receive_unique;
    to.map_case = from.map_case;
    to.ntrans_on = from.ntrans_on;
    assign_limited(to.ntrans_in, from.ntrans_in, ntrans_limit);
    assign_limited(to.ntrans_out, from.ntrans_out, ntrans_limit);
    to.nmap_on = from.nmap_on;
    assign_limited(to.nmap_in, from.nmap_in, nmap_limit);
    assign_limited(to.nmap_out, from.nmap_out, nmap_limit);
    to.security_mechanism = from.security_mechanism;
    to.control_level = from.control_level;
    to.data_level = from.data_level;
}

}  // namespace

void switch_connection(int to_proxy)
{
    // A critical section: an interrupt taken meanwhile is only counted, and passed on once
    // the fields are all exchanged. Nothing here waits, so an interrupt that arrives during
    // the exchange stays pending and is taken by the next wait, never half-way through.
    interrupts::set_count(0);
    interrupts::count_scope quiet(false);
    int want = to_proxy ? 1 : 0;
    if (client.proxy_active != want) {
        connection_state& fill = want ? client.saved_primary : client.saved_proxy;
        const connection_state& take = want ? client.saved_proxy : client.saved_primary;
        client.proxy_active = want;
        copy_connection(fill, client.conn);
        copy_connection(client.conn, take);
        // A connection that was never opened comes back with levels 0; it starts clear.
        if (client.conn.control_level == level_none) client.conn.control_level = level_clear;
        if (client.conn.data_level == level_none) client.conn.data_level = level_clear;
    }
    quiet.finish();
}
