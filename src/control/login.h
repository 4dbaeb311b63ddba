// Logging in after open.
#pragma once

// Logs in to `host` with USER/PASS/ACCT from .netrc or the console, then runs "init".
// Returns 1 when logged in, 0 otherwise.
int perform_login(const char* host);
