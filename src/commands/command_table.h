// The fixed table of the 79 interactive commands.
#pragma once

#include "interpreter/command_table.h"

constexpr int command_count = 79;
// The 79 entries in their fixed order, followed by an entry whose name is null.
extern const command_entry command_table[command_count + 1];

// Hands the table to the command reader; called once at start-up.
void install_commands();
