// The RFC 2228 exchanges that need commands: authentication and the protection buffer size.
#pragma once

#include <cstdint>
#include <memory>

#include "security/mechanism.h"
#include "state/state.h"

// Runs the authentication of `mechanism` on the session's connection. On success the connection
// owns the instance (session::security); true also when a mechanism is
// already in force.
bool authenticate_connection(session& s, const std::shared_ptr<security::mechanism>& mechanism);

// Makes the mechanism called `name` (security::make) and runs its authentication on the
// session's connection; false also for a name no mechanism has.
bool authenticate_with(session& s, const char* name, const security::options& settings);

// AUTH GSSAPI and the ADAT exchange on the session's connection. Returns nonzero on success and
// then holds the mechanism.
int gssapi_authenticate(session& s);
// AUTH TLS and the handshake, verifying the server against `host` (as the user named it).
// 1 when the connection is now TLS.
int tls_authenticate(session& s, const char* host);

// Negotiates PBSZ. `no_memory` after reporting that the buffer could not be had; `refused`
// when the server did not accept a usable size (the caller ends the program then).
enum class protection_buffer { set, no_memory, refused };
protection_buffer set_protection_buffer_size(session& s, uint32_t size);
