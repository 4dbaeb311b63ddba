// The fixed tables of transfer types and protection levels, and the one-value parameters.
#pragma once

struct type_entry {
    const char* name;
    const char* letter;     // sent in TYPE
    int code;               // transfer_type code
    bool byte_size;         // TYPE L carries tenex_byte_size
};
// Rows in order: ascii, binary, image, ebcdic, tenex; then a row with a null name.
extern const type_entry type_table[];

struct level_entry {
    const char* name;
    const char* letter;     // sent in PROT
    int level;
};
// Rows in order: clear, safe, private; then a row with a null name.
extern const level_entry level_table[];

// Name of a transfer_type code ("binary" for 0 and 3); "" for an unknown code.
const char* transfer_type_name(int code);
// Name of a protection level; "" for a level not in the table.
const char* protection_level_name(int level);
const char* transfer_mode_name();    // "stream"
const char* format_control_name();   // "non-print"
const char* file_structure_name();   // "file"
