// The shape of a command table and the table the reader dispatches through. The table itself
// lives with the handlers and is handed to the reader at start-up.
#pragma once

// A handler runs one command; true when it did what it was asked (the exit status of a piped
// run is derived from this, where the reader runs the handler).
using command_handler = bool (*)(int argc, const char** argv);

struct command_entry {
    const char* name;
    const char* help;
    unsigned char bell;              // ring the bell afterwards when `bell` is on
    unsigned char needs_connection;  // refuse with "Not connected.\n" when not connected
    unsigned char under_proxy;       // may be given as a proxy command
    command_handler handler;
};

// The entries the reader looks commands up in, ended by an entry whose name is null;
// `reads_on` is the entry after which the reader goes on reading in the same pass (help).
void install_command_table(const command_entry* table, const command_entry* reads_on);
const command_entry* installed_command_table();
