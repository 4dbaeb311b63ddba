// The .netrc reader.
#pragma once

#include <string>

struct netrc_values {
    std::string login;
    std::string password;
    std::string account;
};

// Reads the entry of `host` from $HOME/.netrc into `out` and defines its macros. Returns 0 on
// success (also when there is no file or no entry), -1 after reporting a problem.
int read_netrc(const char* host, netrc_values& out);
