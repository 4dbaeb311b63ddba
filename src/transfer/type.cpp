/*
 * Translates the client's type codes into TYPE commands and keeps the session's record of the
 * server's current type. set_server_type finds the row for a code in type_table and hands it to
 * send_type, storing the code only after a reply of class 2, so after a refusal the old type stays
 * on record and a later call asks again.
 */
#include "transfer/type.h"

#include <cassert>
#include <cstdio>

#include "control/command.h"
#include "state/scoped.h"
#include "state/state.h"

// Both scans stop at the null name, so that row must stay last. "binary" precedes "image" so that
// looking up type_image yields "binary".
const type_entry type_table[] = {
    {"ascii", "A", type_ascii, false},
    {"binary", "I", type_image, false},
    {"image", "I", type_image, false},
    {"ebcdic", "E", type_ebcdic, false},
    {"tenex", "L", type_tenex, true},
    {nullptr, nullptr, 0, false},
};

const char* transfer_type_name(int code)
{
    if (code == type_unset) code = type_image;
    for (const type_entry* t = type_table; t->name; t++)
        if (t->code == code) return t->name;
    return "";
}

bool send_type(session& s, const type_entry& row)
{
    int result;
    if (row.byte_size && !s.config.tenex_byte_size.empty())
        result = send_command(s, "TYPE %s %s", row.letter, s.config.tenex_byte_size.c_str());
    else
        result = send_command(s, "TYPE %s", row.letter);
    return result == 2;
}

bool set_server_type(session& s, int code, bool show)
{
    assert(code >= type_unset && code <= type_tenex);
    if (code == type_unset) code = type_image;
    if (code == s.current_type) return true;
    // Quiet unless asked or debugging; verbose comes back also when an interrupt ends the wait.
    scoped_value<int> quiet(s.config.verbose);
    if (s.config.debug == 0 && !show) s.config.verbose = 0;
    const type_entry* row = type_table;
    while (row->name && row->code != code) row++;
    if (!row->name) {
        printf("ftp: internal error: unknown type %d\n", code);
        return false;
    }
    if (!send_type(s, *row)) return false;
    s.current_type = code;
    return true;
}
