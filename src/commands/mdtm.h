// Reading the time of an MDTM reply.
#pragma once

#include <string>

// The time in an MDTM reply line ("213 YYYYMMDDHHMMSS", an optional fraction ".d..." after
// it) as year, month, day, hour, minute, second. False unless the first word is followed by
// exactly fourteen digits forming a real date and time (seconds up to 60 for a leap second),
// with nothing but blanks or CR after them.
bool read_mdtm_time(const std::string& reply_line, int fields[6]);

// Says that the last reply (an MDTM reply of class 2) carried no readable time for `name`.
void print_unreadable_mdtm(const char* name);
