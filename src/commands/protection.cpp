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
// command is done (usage, a shown level, an unknown name or no mechanism), with `ok` false
// when it failed so.
const level_entry* level_argument(int argc, const char** argv, bool for_commands, bool& ok)
{
    ok = false;
    if (argc > 2) {
        print_level_usage(argv[0]);
        live().reply_code = reply_none;
        return nullptr;   // a usage error fails the command
    }
    if (argc < 2) {
        if (for_commands)
            printf("Using %s protection level for commands.\n", protection_level_name(live().control_level));
        else
            printf("Using %s protection level to transfer files.\n", protection_level_name(live().data_level));
        live().reply_code = 0;
        ok = true;
        return nullptr;
    }
    const level_entry* level = find_level(argv[1]);
    if (level == nullptr) {
        printf("%s: unknown protection level\n", argv[1]);
        printf("Protection levels are:");
        for (const level_entry* l = level_table; l->name; l++)
            printf("%s %s", l == level_table ? "" : ",", l->name);
        printf(".\n");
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
            return nullptr;
        }
        ok = true;
        return nullptr;
    }
    if (!mechanism->supports_level(level->level)) {
        printf("Cannot set protection level to %s\n", argv[1]);
        printf("%s has no %s level.\n", mechanism->name(), level->name);
        return nullptr;
    }
    ok = true;
    return level;
}

bool call_with(command_handler handler, const char* word0, const char* level)
{
    const char* words[] = {word0, level, nullptr};
    return handler(2, words);
}

}  // namespace

bool cmd_protect(int argc, const char** argv)
{
    bool ok = false;
    const level_entry* level = level_argument(argc, argv, false, ok);
    if (level == nullptr) return ok;
    if (level->level != level_clear) negotiate_protection_buffer(live(), proposed_buffer_size);
    const int reply_class = send_command(live(), "PROT %s", level->letter);
    if (reply_class == 2) {
        live().data_level = level->level;
    } else if (live().is_connected) {
        printf("The server refused the %s level; files still move at the %s level.\n", level->name,
               protection_level_name(live().data_level));
    }
    return reply_class < 4;
}

bool cmd_cprotect(int argc, const char** argv)
{
    bool ok = false;
    const level_entry* level = level_argument(argc, argv, true, ok);
    if (level == nullptr) return ok;
    security::mechanism* mechanism = security::in_force(live());
    if (level->level == level_clear) {
        const int reply_class = send_command(live(), "CCC");
        if (reply_class == 2) {
            live().control_level = level_clear;
            std::string error;
            if (mechanism != nullptr && !mechanism->clear_control(error)) {
                fflush(stdout);
                fputs(error.c_str(), stderr);
            }
        }
        return reply_class < 4;
    }
    // A socket mechanism's stream is not started again once CCC ended it.
    if (mechanism != nullptr && mechanism->protects_socket() && live().control_level == level_clear) {
        printf("Cannot set protection level to %s\n", level->name);
        return true;
    }
    live().control_level = level->level;
    printf("Control channel protection level set to %s.\n", level->name);
    return true;
}

bool cmd_clear(int, const char** argv) { return call_with(cmd_protect, argv[0], "clear"); }
bool cmd_safe(int, const char** argv) { return call_with(cmd_protect, argv[0], "safe"); }
bool cmd_private(int, const char** argv) { return call_with(cmd_protect, argv[0], "private"); }
bool cmd_ccc(int, const char** argv) { return call_with(cmd_cprotect, argv[0], "clear"); }
