// The GSS-API calls of the GSSAPI mechanism, on the system's Kerberos library. Each call
// that needs a security context is handed the one of its connection.
#pragma once

#include <gssapi/gssapi.h>

#include <cstddef>
#include <string>

// The library's texts for `major` and `minor` and then `context_text`, one line each, as
// printed on standard error.
std::string gss_error_text(OM_uint32 major, OM_uint32 minor, const char* context_text);

// Major and minor status of one library call.
struct gss_status {
    OM_uint32 major = GSS_S_COMPLETE;
    OM_uint32 minor = 0;
    bool ok() const { return major == GSS_S_COMPLETE; }
};

// A buffer that the library filled; released when it goes out of scope.
class gss_output {
public:
    gss_output() = default;
    ~gss_output() { release(); }
    gss_output(const gss_output&) = delete;
    gss_output& operator=(const gss_output&) = delete;
    void release();
    gss_buffer_desc* get() { return &buf_; }
    const unsigned char* data() const { return static_cast<const unsigned char*>(buf_.value); }
    std::size_t size() const { return buf_.length; }
private:
    gss_buffer_desc buf_{0, nullptr};
};

// Seals `length` bytes (encrypting when `confidential`) into `token`, default protection.
// `encrypted` receives whether confidentiality was applied.
gss_status seal_bytes(gss_ctx_id_t security_context, bool confidential, const void* data, std::size_t length, gss_output& token,
                      bool* encrypted = nullptr);

// In-place sealing of data blocks: the token is laid out as header, plaintext, padding and
// trailer in one caller-owned area, so that no block is allocated or copied by the library.
struct seal_layout {
    std::size_t header = 0;
    std::size_t padding = 0;
    std::size_t trailer = 0;
    std::size_t token_size(std::size_t length) const { return header + length + padding + trailer; }
};

// The layout of sealing `length` bytes. GSS_S_UNAVAILABLE when the mechanism cannot seal in
// place (then seal_bytes is the way).
gss_status seal_in_place_layout(gss_ctx_id_t security_context, bool confidential, std::size_t length, seal_layout& layout);

// Seals the `length` bytes at token + layout.header in place; the token is the
// layout.token_size(length) bytes from `token`.
gss_status seal_in_place(gss_ctx_id_t security_context, bool confidential, unsigned char* token, std::size_t length,
                         const seal_layout& layout);

// Unseals `length` token bytes in place; `plain` and `plain_length` then describe the
// plaintext inside the token area. GSS_S_UNAVAILABLE when the mechanism cannot do this, or
// for a token that is not a wrap token of the form unsealed in place (then unseal_bytes).
gss_status unseal_in_place(gss_ctx_id_t security_context, unsigned char* token, std::size_t length, unsigned char*& plain,
                           std::size_t& plain_length);

// Unseals a token into `plain`.
gss_status unseal_bytes(gss_ctx_id_t security_context, const void* token, std::size_t length, gss_output& plain);

// The largest plaintext whose sealed token fits `output_size` bytes.
gss_status wrap_size_limit(gss_ctx_id_t security_context, bool confidential, OM_uint32 output_size, OM_uint32& limit);

// Imports "service@host" as a host-based service name; the length given counts the NUL.
gss_status import_service_name(const char* text, gss_name_t& name);

// Releases a name from import_service_name (nothing when it is GSS_C_NO_NAME).
void release_name(gss_name_t& name);

// The Kerberos V5 mechanism, 1.2.840.113554.1.2.2.
gss_OID kerberos_v5_mechanism();

// One step of initiating `security_context` towards `target`; `input` is the peer's last
// token (null at first). The token to send lands in `output`.
gss_status init_context_step(gss_ctx_id_t& security_context, gss_name_t target, gss_OID mechanism, OM_uint32 flags,
                             gss_channel_bindings_t bindings, const gss_buffer_desc* input,
                             gss_output& output);
