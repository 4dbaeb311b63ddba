/*
 * Holds the protection level table and its lookup by number, plus fixed words for the
 * single-valued parameters.
 */
#include "commands/names.h"

#include "state/state.h"

// Scans stop at the null name, so new rows go above it.
const level_entry level_table[] = {
    {"clear", "C", level_clear},
    {"safe", "S", level_safe},
    {"private", "P", level_private},
    {nullptr, nullptr, 0},
};

const char* protection_level_name(int level)
{
    for (const level_entry* l = level_table; l->name; l++)
        if (l->level == level) return l->name;
    return "";
}

const char* transfer_mode_name() { return "stream"; }
const char* format_control_name() { return "non-print"; }
const char* file_structure_name() { return "file"; }
