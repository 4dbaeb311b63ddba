// The commands that switch a setting on or off, debug, and status.
#include "commands/toggles.h"
#include "commands/program.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "commands/handlers.h"
#include "commands/names.h"
#include "control/connection.h"
#include "interpreter/macros.h"
#include "security/mechanism.h"
#include "state/state.h"
#include "transfer/stats.h"

namespace {

// Every toggle: 0 becomes 1, anything else 0; the new value is the command's result.
int flip(int& field)
{
    field = field == 0 ? 1 : 0;
    live().reply_code = field;
    return field;
}

// Flips a toggle and names its new state.
const char* toggle(int& field) { return on_off_text(flip(field)); }

}  // namespace

// Any value other than 0 counts as on, negative ones included. The result is a string literal,
// which the caller must not free.
const char* on_off_text(int value) { return value ? "on" : "off"; }

bool cmd_bell(int, const char**)
{
    printf("Bell mode %s.\n", toggle(config().bell));
    return true;
}
bool cmd_trace(int, const char**)
{
    printf("Packet tracing %s.\n", toggle(config().trace));
    return true;
}
bool cmd_verbose(int, const char**)
{
    printf("Verbose mode %s.\n", toggle(config().verbose));
    return true;
}
bool cmd_sendport(int, const char**)
{
    printf("Use of PORT cmds %s.\n", toggle(config().use_port));
    return true;
}
bool cmd_prompt(int, const char**)
{
    printf("Interactive mode %s.\n", toggle(config().prompting));
    return true;
}
bool cmd_glob(int, const char**)
{
    printf("Globbing %s.\n", toggle(config().glob_local));
    return true;
}
bool cmd_case(int, const char**)
{
    printf("Case mapping %s.\n", toggle(live().map_case));
    return true;
}
bool cmd_cr(int, const char**)
{
    printf("Carriage Return stripping %s.\n", toggle(config().strip_cr));
    return true;
}
bool cmd_sunique(int, const char**)
{
    printf("Store unique %s.\n", toggle(live().store_unique));
    return true;
}
bool cmd_runique(int, const char**)
{
    printf("Receive unique %s.\n", toggle(live().receive_unique));
    return true;
}
bool cmd_passive(int, const char**)
{
    printf("Passive mode %s.\n", toggle(config().passive));
    return true;
}
bool cmd_pipeline(int, const char**)
{
    printf("Pipeline mode %s.\n", toggle(config().pipeline));
    return true;
}

bool cmd_hash(int, const char**)
{
    int on = flip(config().hash_marks);
    printf("Hash mark printing %s", on_off_text(on));
    if (on) printf(" (%d bytes/hash mark)", 1024);
    printf(".\n");
    return true;
}

bool cmd_debug(int argc, const char** argv)
{
    int value;
    if (argc < 2) {
        value = config().debug == 0 ? 1 : 0;
    } else {
        // Decimal conversion as the run-time library's atoi does it, kept within an int.
        errno = 0;
        long v = strtol(argv[1], nullptr, 10);
        if (v > INT_MAX) v = INT_MAX;
        if (v < INT_MIN) v = INT_MIN;
        value = static_cast<int>(v);
        if (value < 0) {
            printf("%s: bad debugging value.\n", argv[1]);
            live().reply_code = reply_none;
            return false;   // an argument the command cannot take fails it
        }
    }
    config().debug = value;
    if (value) config().socket_debug |= 1;
    else config().socket_debug &= ~1;
    printf("Debugging %s (debug=%d).\n", on_off_text(config().debug), config().debug);
    live().reply_code = config().debug > 0 ? 1 : 0;
    return true;
}

void print_connection_status()
{
    const session& c = live();
    if (!c.is_connected) {
        fputs(program().proxy_active ? "No proxy connection.\n" : "Not connected.\n", stdout);
        return;
    }
    printf("Connected %sto %s.\n", program().proxy_active ? "for proxy commands " : "",
           c.host_name.c_str());
    if (const security::mechanism* m = security::in_force(c)) {
        printf("Authentication type: %s\n", m->name());
        fputs(m->status_text().c_str(), stdout);
    }
    printf("Control Channel Protection Level: %s\n", protection_level_name(c.control_level));
    printf("Data Channel Protection Level: %s\n", protection_level_name(c.data_level));
    printf("Passive mode %s\n", on_off_text(config().passive));
    printf("Mode: %s; Type: %s; Form: %s; Structure: %s\n", transfer_mode_name(),
           transfer_type_name(c.transfer_type), format_control_name(), file_structure_name());
    printf("Store unique: %s; Receive unique: %s\n", on_off_text(c.store_unique),
           on_off_text(c.receive_unique));
    printf("Case: %s; CR stripping: %s\n", on_off_text(c.map_case), on_off_text(config().strip_cr));
    if (c.ntrans_on) printf("Ntrans: (in) %s (out) %s\n", c.ntrans_in.c_str(), c.ntrans_out.c_str());
    else printf("Ntrans: off\n");
    if (c.nmap_on) printf("Nmap: (in) %s (out) %s\n", c.nmap_in.c_str(), c.nmap_out.c_str());
    else printf("Nmap: off\n");
}

bool cmd_status(int, const char**)
{
    print_connection_status();
    if (!program().proxy_active) {
        use_session(1);
        if (live().is_connected) printf("\n");
        print_connection_status();
        if (live().is_connected) printf("\n");
        use_session(0);
    }
    printf("Hash mark printing: %s; Use of PORT cmds: %s\n", on_off_text(config().hash_marks),
           on_off_text(config().use_port));
    printf("Verbose: %s; Bell: %s; Prompting: %s; Globbing: %s\n", on_off_text(config().verbose),
           on_off_text(config().bell), on_off_text(config().prompting), on_off_text(config().glob_local));
    printf("Pipeline: %s\n", on_off_text(config().pipeline));
    // The progress line exists only at a terminal, and so does its line here.
    if (isatty(1)) printf("Progress: %s\n", on_off_text(progress_enabled() ? 1 : 0));
    if (macros.count > 0) {
        printf("Macros:\n");
        for (int i = 0; i < macros.count; i++)
            printf("\t%s\n", macros.table[i].name.c_str());
    }
    live().reply_code = 0;
    return true;
}
