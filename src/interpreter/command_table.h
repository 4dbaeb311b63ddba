// The fixed table of the 78 interactive commands.
#pragma once

#include "commands/handlers.h"

struct command_entry {
    const char* name;
    const char* help;
    unsigned char bell;              // ring the bell afterwards when `bell` is on
    unsigned char needs_connection;  // refuse with "Not connected.\n" when not connected
    unsigned char under_proxy;       // may be given as a proxy command
    command_handler handler;
};

constexpr int command_count = 78;
// The 78 entries in their fixed order, followed by an entry whose name is null.
extern const command_entry command_table[command_count + 1];
