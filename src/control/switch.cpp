// Exchanging the live connection with the saved record of the other one.
#include "control/connection.h"
#include "state/state.h"
#include "platform/interrupt.h"

namespace {

// Copies the whole record, so that a field added to connection_state can never be left out,
// then cuts the texts to what a saved record holds.
void copy_connection(connection_state& to, const connection_state& from)
{
    to = from;
    auto cut = [](std::string& text, std::size_t limit) {
        if (text.size() > limit) text.resize(limit);
    };
    cut(to.host_name, saved_host_name_limit);
    cut(to.ntrans_in, ntrans_limit);
    cut(to.ntrans_out, ntrans_limit);
    cut(to.nmap_in, nmap_limit);
    cut(to.nmap_out, nmap_limit);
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
