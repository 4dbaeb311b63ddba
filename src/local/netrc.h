// The .netrc reader.
#pragma once

#include <string>

struct netrc_values {
    std::string login;
    std::string password;
    std::string account;
};

// Reads the entry of `host` from $HOME/.netrc into `out` and defines its macros. True on
// success (also when there is no file or no entry), false after reporting a problem.
bool read_netrc(const char* host, netrc_values& out);
