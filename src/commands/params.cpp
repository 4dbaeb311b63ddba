// The transfer parameters: representation type, mode, format and structure.
#include <cstdio>
#include <cstring>

#include "commands/handlers.h"
#include "commands/program.h"
#include "commands/names.h"
#include "transfer/type.h"
#include "control/command.h"
#include "state/state.h"

namespace {

// False when the server refused the type, or for a name that is no type (an argument the
// command cannot take fails it).
bool set_type_by_name(const char* name)
{
    for (const type_entry* row = type_table; row->name; row++) {
        if (strcmp(row->name, name) != 0) continue;
        if (!send_type(live(), *row)) return false;
        live().transfer_type = live().current_type = row->code;
        return true;
    }
    printf("%s: unknown mode\n", name);
    live().reply_code = reply_none;
    return false;
}

}  // namespace

bool cmd_type(int argc, const char** argv)
{
    if (argc == 1) {
        printf("Using %s mode to transfer files.\n", transfer_type_name(live().transfer_type));
        live().reply_code = 0;
        return true;
    }
    if (argc > 2) {
        printf("usage: %s [", argv[0]);
        for (const type_entry* row = type_table; row->name; row++)
            printf("%s%s", row == type_table ? " " : " | ", row->name);
        printf(" ]\n");
        live().reply_code = reply_none;
        return false;   // a usage error fails the command
    }
    return set_type_by_name(argv[1]);
}

bool cmd_binary(int, const char**) { return set_type_by_name("binary"); }
bool cmd_ascii(int, const char**) { return set_type_by_name("ascii"); }
bool cmd_tenex(int, const char**) { return set_type_by_name("tenex"); }

bool cmd_mode(int, const char**)
{
    printf("We only support %s mode, sorry.\n", transfer_mode_name());
    live().reply_code = reply_none;
    return true;
}

bool cmd_form(int, const char**)
{
    printf("We only support %s format, sorry.\n", format_control_name());
    live().reply_code = reply_none;
    return true;
}

bool cmd_struct(int, const char**)
{
    printf("We only support %s structure, sorry.\n", file_structure_name());
    live().reply_code = reply_none;
    return true;
}
