#include "commands/names.h"

#include "interpreter/state.h"

const type_entry type_table[] = {
    {"ascii", "A", type_ascii, false},
    {"binary", "I", type_image, false},
    {"image", "I", type_image, false},
    {"ebcdic", "E", type_ebcdic, false},
    {"tenex", "L", type_tenex, true},
    {nullptr, nullptr, 0, false},
};

const level_entry level_table[] = {
    {"clear", "C", level_clear},
    {"safe", "S", level_safe},
    {"private", "P", level_private},
    {nullptr, nullptr, 0},
};

const char* transfer_type_name(int code)
{
    if (code == type_unset) code = type_image;
    for (const type_entry* t = type_table; t->name; t++)
        if (t->code == code) return t->name;
    return "";
}

const char* protection_level_name(int level)
{
    for (const level_entry* l = level_table; l->name; l++)
        if (l->level == level) return l->name;
    return "";
}

const char* transfer_mode_name() { return "stream"; }
const char* format_control_name() { return "non-print"; }
const char* file_structure_name() { return "file"; }
