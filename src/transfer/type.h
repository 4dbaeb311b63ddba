// The representation types and bringing the server's type in line with the user's choice.
#pragma once

#include "state/state.h"

struct type_entry {
    const char* name;
    const char* letter;     // sent in TYPE
    int code;               // transfer_type code
    bool byte_size;         // TYPE L carries tenex_byte_size
};
// Rows in order: ascii, binary, image, ebcdic, tenex; then a row with a null name.
extern const type_entry type_table[];

// Name of a transfer_type code ("binary" for 0 and 3); "" for an unknown code.
const char* transfer_type_name(int code);

// Sends TYPE for a row of type_table; true when the server accepted it.
bool send_type(session& s, const type_entry& row);

// Sends TYPE for `code` (0 counts as image) unless the server has it already; `show` keeps
// the exchange visible.
// True when the server has the type now.
bool set_server_type(session& s, int code, bool show);
