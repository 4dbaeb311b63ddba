// The RFC 2228 exchanges that need commands: authentication and the protection buffer size.
#pragma once

#include <cstdint>

// AUTH GSSAPI and the ADAT exchange on the live connection. Returns nonzero on success and
// then sets security_mechanism.
int gssapi_authenticate();

// Negotiates PBSZ; ends the program when the server does not accept a usable size.
void set_protection_buffer_size(uint32_t size);
