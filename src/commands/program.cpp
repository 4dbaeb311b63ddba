/*
 * Keeps one program state and picks between its two sessions by proxy_active. A reference from
 * live() stays on its session when that flag changes, so code calls live() afresh after a switch.
 */
#include "commands/program.h"

#include <cstdlib>

#include "control/auth.h"
#include "control/connection.h"
#include "control/drop.h"
#include "platform/system.h"

program_state& program()
{
    static program_state the_program;
    return the_program;
}

session& live() { return program().proxy_active ? program().second : program().primary; }
session& other() { return program().proxy_active ? program().primary : program().second; }
settings& config() { return program().config; }

void use_session(int to_second) { program().proxy_active = to_second ? 1 : 0; }

bool connection_still_live(int on_proxy) { return program().proxy_active == on_proxy && live().is_connected; }

// Asks the second session directly: once drop_lost_sessions() has cleared proxy_active, live()
// would answer for the primary.
bool second_connection_lost(int on_proxy) { return on_proxy && !program().second.is_connected; }

void drop_lost_sessions()
{
    program_state& p = program();
    // With nothing lost, proxy_active must stay as it is, or a running proxy command would move to
    // the primary.
    if (!p.primary.lost && !p.second.lost) return;
    // A lost primary takes the second connection with it; a lost second leaves the primary.
    if (p.primary.lost) drop_connection(p.second);
    p.primary.lost = p.second.lost = false;
    p.config.tag_with_host = 0;
    p.proxy_active = 0;
}

void negotiate_protection_buffer(session& s, uint32_t size)
{
    switch (set_protection_buffer_size(s, size)) {
    case protection_buffer::set: return;
    case protection_buffer::no_memory: exit(1);
    case protection_buffer::refused: fatal_exit("Cannot set PROT buffer size");
    }
}
