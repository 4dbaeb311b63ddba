// The RFC 2228 exchanges that need commands: authentication and the protection buffer size.
#pragma once

#include <cstdint>
#include <memory>

#include "security/mechanism.h"

// Runs the authentication of `mechanism` on the live connection. On success the connection
// owns the instance (connection_state::security); true also when a mechanism is
// already in force.
bool authenticate_connection(const std::shared_ptr<security::mechanism>& mechanism);

// Makes the mechanism called `name` (security::make) and runs its authentication on the live
// connection; false also for a name no mechanism has.
bool authenticate_with(const char* name, const security::options& settings);

// AUTH GSSAPI and the ADAT exchange on the live connection. Returns nonzero on success and
// then holds the mechanism.
int gssapi_authenticate();
// AUTH TLS and the handshake, verifying the server against `host` (as the user named it).
// 1 when the connection is now TLS.
int tls_authenticate(const char* host);

// Negotiates PBSZ; ends the program when the server does not accept a usable size.
void set_protection_buffer_size(uint32_t size);
