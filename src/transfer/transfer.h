// Moving files and listings over the data connection.
#pragma once

#include <cstdint>
#include <string>

#include "state/state.h"
#include "transfer/ahead.h"
#include "transfer/result.h"

// Sends `local` ("-": standard input) as `remote` (null: the verb alone) with the verb
// ("STOR", "APPE", "STOU") on `s`; under the second connection, from server to server. How it ended is the result (the session keeps the last reply too).
transfer_result send_file(session& s, const char* verb, const char* local, const char* remote, bool names_changed);

// Receives `remote` (null: the verb alone) into `local` ("-": standard output) with the verb
// ("RETR", "LIST", "NLST"); `mode` "w", "a", or "r+w" (also "r+") for a restart. `next`, when
// the caller knows it, is the transfer that comes after this one: with `pipeline` on, its
// commands are written as this one's data ends (transfer/ahead.h).
transfer_result receive_file(session& s, const char* verb, const char* local, const char* remote, const char* mode,
                             bool names_changed, const next_transfer* next = nullptr);

// Bounds the bytes that the receive_file calls from now on take in together (negative: no
// bound). The receive that goes past it is aborted, and receive_limit_reached() is true
// until the next call.
void set_receive_limit(int64_t bytes);
bool receive_limit_reached();

// The server-to-server transfer between the primary and the second connection (the one
// the command was given on).
transfer_result third_party_transfer(session& primary, session& second, const char* verb, const char* local,
                          const char* remote);

// A local name not yet in use: `name` with ".1" ... ".99" appended. False after printing why
// (directory not writable, name too long, all 99 taken).
bool unique_local_name(const std::string& name, std::string& unique);
