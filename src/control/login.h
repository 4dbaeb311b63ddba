// Logging in after open, and the answers a login reads from the console.
#pragma once

#include <string>

#include "state/state.h"

// Logs in to `host` with USER/PASS/ACCT from .netrc or the console. True when logged in (the
// caller then runs the "init" macro); false after "Login failed." or a .netrc problem.
bool perform_login(session& s, const char* host);

// Reads one echoed answer of at most 78 characters; the rest of a longer line is dropped so
// that it is not taken for the next command. False at end of input.
bool read_answer(std::string& out);

// Reads a password or an account answer without echo (at most 50 characters); the text stays
// valid until the next call. An interrupt at this prompt ends the program with status 2.
const char* prompt_password(const char* prompt);
