// The fixed table of protection levels, and the one-value parameters.
#pragma once

#include "transfer/type.h"

struct level_entry {
    const char* name;
    const char* letter;     // sent in PROT
    int level;
};
// Rows in order: clear, safe, private; then a row with a null name.
extern const level_entry level_table[];

// Name of a protection level; "" for a level not in the table.
const char* protection_level_name(int level);
const char* transfer_mode_name();    // "stream"
const char* format_control_name();   // "non-print"
const char* file_structure_name();   // "file"
