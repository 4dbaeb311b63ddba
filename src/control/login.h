// Logging in after open, and the answers a login reads from the console.
#pragma once

#include <string>

#include "state/state.h"

// A user name (and maybe a password) the command line gave for a login, as in a URL.
struct login_given {
    std::string user;
    bool has_password = false;
    std::string password;
};

// Logs in to `host` with USER/PASS/ACCT from .netrc or the console. True when logged in (the
// caller then runs the "init" macro); false after "Login failed." or a .netrc problem. With
// `given`, its user is sent without asking, with its password or else the .netrc entry's
// password when the entry is for that user, else the one asked for.
bool perform_login(session& s, const char* host, const login_given* given = nullptr);

// Reads one echoed answer of at most 78 characters; the rest of a longer line is dropped so
// that it is not taken for the next command. False at end of input.
bool read_answer(std::string& out);

// Reads a password or an account answer without echo (at most 50 characters); the text stays
// valid until the next call. An interrupt at this prompt ends the program with status 2.
const char* prompt_password(const char* prompt);
