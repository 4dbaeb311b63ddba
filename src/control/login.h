// Logging in after open.
#pragma once

// Logs in to `host` with USER/PASS/ACCT from .netrc or the console, then runs "init".
// Returns 1 when logged in, 0 otherwise.
int perform_login(const char* host);

// Reads a password or an account answer without echo (at most 50 characters); the text stays
// valid until the next call. An interrupt at this prompt ends the program with status 2.
const char* prompt_password(const char* prompt);
