// The transfer parameters: representation type, mode, format and structure.
#include <cstdio>
#include <cstring>

#include "commands/handlers.h"
#include "commands/program.h"
#include "commands/names.h"
#include "transfer/type.h"
#include "control/command.h"
#include "state/state.h"
#include "platform/exit_status.h"

namespace {

void set_type_by_name(const char* name)
{
    for (const type_entry* row = type_table; row->name; row++) {
        if (strcmp(row->name, name) != 0) continue;
        if (send_type(live(), *row)) live().transfer_type = live().current_type = row->code;
        return;
    }
    printf("%s: unknown mode\n", name);
    exit_status::note_failure();   // an argument the command cannot take fails it
    live().reply_code = reply_none;
}

}  // namespace

void cmd_type(int argc, const char** argv)
{
    if (argc == 1) {
        printf("Using %s mode to transfer files.\n", transfer_type_name(live().transfer_type));
        live().reply_code = 0;
        return;
    }
    if (argc > 2) {
        printf("usage: %s [", argv[0]);
        for (const type_entry* row = type_table; row->name; row++)
            printf("%s%s", row == type_table ? " " : " | ", row->name);
        printf(" ]\n");
        exit_status::note_failure();   // a usage error fails the command
        live().reply_code = reply_none;
        return;
    }
    set_type_by_name(argv[1]);
}

void cmd_binary(int, const char**) { set_type_by_name("binary"); }
void cmd_ascii(int, const char**) { set_type_by_name("ascii"); }
void cmd_tenex(int, const char**) { set_type_by_name("tenex"); }

void cmd_mode(int, const char**)
{
    printf("We only support %s mode, sorry.\n", transfer_mode_name());
    live().reply_code = reply_none;
}

void cmd_form(int, const char**)
{
    printf("We only support %s format, sorry.\n", format_control_name());
    live().reply_code = reply_none;
}

void cmd_struct(int, const char**)
{
    printf("We only support %s structure, sorry.\n", file_structure_name());
    live().reply_code = reply_none;
}
