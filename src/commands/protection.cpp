// The protection level commands: protect (with clear, safe, private) for the data channel and
// cprotect (with ccc) for the commands themselves.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands/handlers.h"
#include "commands/program.h"
#include "commands/names.h"
#include "control/auth.h"
#include "control/command.h"
#include "platform/exit_status.h"
#include "security/mechanism.h"
#include "state/state.h"

namespace {

// The size proposed with PBSZ before a protected data level is chosen.
constexpr uint32_t proposed_buffer_size = 1048576;

void print_level_usage(const char* word)
{
    printf("usage: %s [", word);
    for (const level_entry* l = level_table; l->name; l++)
        printf("%s%s", l == level_table ? " " : " | ", l->name);
    printf(" ]\n");
}

const level_entry* find_level(const char* name)
{
    for (const level_entry* l = level_table; l->name; l++)
        if (strcmp(l->name, name) == 0) return l;
    return nullptr;
}

// Checks the arguments common to both commands; the level asked for, or null when the
// command is done (usage, a shown level, an unknown name or no mechanism).
const level_entry* level_argument(int argc, const char** argv, bool for_commands)
{
    if (argc > 2) {
        print_level_usage(argv[0]);
        exit_status::note_failure();   // a usage error fails the command
        live().reply_code = reply_none;
        return nullptr;
    }
    if (argc < 2) {
        if (for_commands)
            printf("Using %s protection level for commands.\n", protection_level_name(live().control_level));
        else
            printf("Using %s protection level to transfer files.\n", protection_level_name(live().data_level));
        live().reply_code = 0;
        return nullptr;
    }
    const level_entry* level = find_level(argv[1]);
    if (level == nullptr) {
        printf("%s: unknown protection level\n", argv[1]);
        printf("Protection levels are:");
        for (const level_entry* l = level_table; l->name; l++)
            printf("%s %s", l == level_table ? "" : ",", l->name);
        printf(".\n");
        exit_status::note_failure();
        live().reply_code = reply_none;
        return nullptr;
    }
    const security::mechanism* mechanism = security::in_force(live());
    if (mechanism == nullptr) {
        // Without a mechanism only the clear level exists, and it is already in force.
        if (level->level != level_clear) {
            printf("Cannot set protection level to %s\n", argv[1]);
            printf("No security mechanism is in effect: the %s level needs an authenticated "
                   "connection.\n", level->name);
            exit_status::note_failure();
        }
        return nullptr;
    }
    if (!mechanism->supports_level(level->level)) {
        printf("Cannot set protection level to %s\n", argv[1]);
        printf("%s has no %s level.\n", mechanism->name(), level->name);
        exit_status::note_failure();
        return nullptr;
    }
    return level;
}

void call_with(command_handler handler, const char* word0, const char* level)
{
    const char* words[] = {word0, level, nullptr};
    handler(2, words);
}

}  // namespace

void cmd_protect(int argc, const char** argv)
{
    const level_entry* level = level_argument(argc, argv, false);
    if (level == nullptr) return;
    if (level->level != level_clear) negotiate_protection_buffer(live(), proposed_buffer_size);
    if (send_command(live(), "PROT %s", level->letter) == 2) {
        live().data_level = level->level;
    } else if (live().is_connected) {
        printf("The server refused the %s level; files still move at the %s level.\n", level->name,
               protection_level_name(live().data_level));
    }
}

void cmd_cprotect(int argc, const char** argv)
{
    const level_entry* level = level_argument(argc, argv, true);
    if (level == nullptr) return;
    security::mechanism* mechanism = security::in_force(live());
    if (level->level == level_clear) {
        if (send_command(live(), "CCC") == 2) {
            live().control_level = level_clear;
            std::string error;
            if (mechanism != nullptr && !mechanism->clear_control(error)) {
                fflush(stdout);
                fputs(error.c_str(), stderr);
            }
        }
        return;
    }
    // A socket mechanism's stream is not started again once CCC ended it.
    if (mechanism != nullptr && mechanism->protects_socket() && live().control_level == level_clear) {
        printf("Cannot set protection level to %s\n", level->name);
        return;
    }
    live().control_level = level->level;
    printf("Control channel protection level set to %s.\n", level->name);
}

void cmd_clear(int, const char** argv) { call_with(cmd_protect, argv[0], "clear"); }
void cmd_safe(int, const char** argv) { call_with(cmd_protect, argv[0], "safe"); }
void cmd_private(int, const char** argv) { call_with(cmd_protect, argv[0], "private"); }
void cmd_ccc(int, const char** argv) { call_with(cmd_cprotect, argv[0], "clear"); }
