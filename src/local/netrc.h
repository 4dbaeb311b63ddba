// The .netrc reader.
#pragma once

#include <string>

struct netrc_values {
    std::string login;
    std::string password;
    std::string account;
};

// Reads the entry of `host` (or of `official_name`, the name the resolver gave it) from
// $HOME/.netrc into `out` and defines its macros, unless the entry is for the second
// connection (`for_second`). True on success (also when there is no file or no entry), false
// after reporting a problem.
bool read_netrc(const char* host, const char* official_name, bool for_second, netrc_values& out);
