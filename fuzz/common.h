// Shared helpers of the fuzz targets: silenced output, socket pairs fed from the input, and a
// real security context built in-process from a cached service ticket.
#pragma once

#include <gssapi/gssapi.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "state/state.h"

namespace fuzz {

// Sends standard output to /dev/null (the targets print a great deal; scripts/fuzz.sh
// silences standard error with libFuzzer's -close_fd_mask, which keeps its own reports).
void silence_output();

// A connected socket pair whose `server` end has had the bytes written and its sending side
// shut, so that the `client` end reads them and then end of file.
struct fed_socket {
    int client = -1;
    int server = -1;
    fed_socket(const std::uint8_t* data, std::size_t size);
    ~fed_socket();
    fed_socket(const fed_socket&) = delete;
    fed_socket& operator=(const fed_socket&) = delete;
    int take_client();   // hands the client end over (it is then not closed here)
};

// A real security context: the client's GSSAPI mechanism runs its own AUTH and ADAT exchange
// against an acceptor context played in-process from the service keytab, and becomes the
// mechanism of `s`. The cache, keytab and krb5.conf come from the directory named by
// FUZZ_KRB_DIR (scripts/fuzz.sh caches a service ticket there, so no KDC is needed). Returns
// the acceptor, which seals what the client is to read. Aborts with a message when the
// context cannot be made: a target that needs it is worthless without it.
gss_ctx_id_t make_security_context(session& s);

// A fresh context in place of the last one (both sides), the mechanism of `s`, so that every
// input starts from the same sequence numbers and replay state. Returns the new acceptor.
gss_ctx_id_t renew_security_context(session& s);

// Seals `data` as the server would (with confidentiality when `confidential`).
std::string server_seal(gss_ctx_id_t acceptor, bool confidential, const std::uint8_t* data,
                        std::size_t size);

}  // namespace fuzz
