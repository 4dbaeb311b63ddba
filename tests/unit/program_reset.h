// The top of the program as start-up leaves it, for tests of the handlers in commands/ (which
// work on program()'s sessions): the default settings, two unconnected sessions, the primary
// live. Sockets a test opened are its own to close; they are only forgotten here.
#pragma once

#include "commands/program.h"
#include "state/state.h"

// Every field of `s` back to the value a newly made session has (keep in step with session).
inline void reset_session(session& s)
{
    const session fresh(s.config);
    s.is_connected = fresh.is_connected;
    s.host_name = fresh.host_name;
    s.local_control_address = fresh.local_control_address;
    s.peer_control_address = fresh.peer_control_address;
    s.control_socket = fresh.control_socket;
    s.transfer_type = fresh.transfer_type;
    s.current_type = fresh.current_type;
    s.reply_pending = fresh.reply_pending;
    s.store_unique = fresh.store_unique;
    s.receive_unique = fresh.receive_unique;
    s.map_case = fresh.map_case;
    s.ntrans_on = fresh.ntrans_on;
    s.ntrans_in = fresh.ntrans_in;
    s.ntrans_out = fresh.ntrans_out;
    s.nmap_on = fresh.nmap_on;
    s.nmap_in = fresh.nmap_in;
    s.nmap_out = fresh.nmap_out;
    s.security = fresh.security;
    s.control_level = fresh.control_level;
    s.data_level = fresh.data_level;
    s.system_type_known = fresh.system_type_known;
    s.unix_server = fresh.unix_server;
    s.reply_code = fresh.reply_code;
    s.reply_text = fresh.reply_text;
    s.passive_address_text = fresh.passive_address_text;
    s.lost = fresh.lost;
    s.multi_active = fresh.multi_active;
    s.third_party_active = fresh.third_party_active;
    s.third_party_aborted = fresh.third_party_aborted;
    s.data_socket = fresh.data_socket;
    s.restart_offset = fresh.restart_offset;
    s.ahead = fresh.ahead;
    s.intake = fresh.intake;
}

inline void reset_program()
{
    program_state& p = program();
    p.config = settings{};
    reset_session(p.primary);
    reset_session(p.second);
    // What program_state's constructor makes of the second session.
    p.second.is_proxy = 1;
    p.second.partner = &p.primary;
    p.primary.is_proxy = 0;
    p.primary.partner = nullptr;
    p.proxy_active = 0;
}
