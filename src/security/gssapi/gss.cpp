// Thin wrappers over the GSS-API library, and its error report.
#include "security/gssapi/gss.h"

#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_generic.h>

#include <cstdio>
#include <cstring>

namespace {

// Appends the library texts of one status value; one text in practice.
void append_status_texts(std::string& out, OM_uint32 status, int type, const char* which)
{
    OM_uint32 message_context = 0;
    for (;;) {
        OM_uint32 minor = 0;
        gss_buffer_desc text{0, nullptr};
        OM_uint32 r = gss_display_status(&minor, status, type, GSS_C_NO_OID, &message_context, &text);
        if (r == GSS_S_COMPLETE || r == GSS_S_CONTINUE_NEEDED) {
            // As a C string: a text ends at its first NUL.
            const char* value = static_cast<const char*>(text.value);
            out.append("GSSAPI error ").append(which).append(": ");
            out.append(value, value ? strnlen(value, text.length) : 0).append("\n");
            gss_release_buffer(&minor, &text);
        }
        if (r != GSS_S_CONTINUE_NEEDED || message_context != 0) break;
    }
}

}  // namespace

std::string gss_error_text(OM_uint32 major, OM_uint32 minor, const char* context_text)
{
    std::string out;
    append_status_texts(out, major, GSS_C_GSS_CODE, "major");
    append_status_texts(out, minor, GSS_C_MECH_CODE, "minor");
    out.append("GSSAPI error: ").append(context_text).append("\n");
    return out;
}

void gss_output::release()
{
    if (buf_.value != nullptr || buf_.length != 0) {
        // The library hands back an allocated area for an empty message (an empty sealed
        // reply line, say) but frees only areas with a length: it must see one to free it.
        if (buf_.length == 0) buf_.length = 1;
        OM_uint32 minor;
        gss_release_buffer(&minor, &buf_);
    }
    buf_ = {0, nullptr};
}

gss_status seal_bytes(gss_ctx_id_t security_context, bool confidential, const void* data, std::size_t length, gss_output& token,
                      bool* encrypted)
{
    gss_status s;
    gss_buffer_desc in{length, const_cast<void*>(data)};
    int conf_state = 0;
    token.release();
    s.major = gss_wrap(&s.minor, security_context, confidential ? 1 : 0, GSS_C_QOP_DEFAULT, &in,
                       &conf_state, token.get());
    if (encrypted) *encrypted = conf_state != 0;
    return s;
}

namespace {

// The four pieces of an in-place token; `token` null asks only for the lengths.
void describe_token(gss_iov_buffer_desc iov[4], unsigned char* token, std::size_t length,
                    const seal_layout& layout)
{
    iov[0].type = GSS_IOV_BUFFER_TYPE_HEADER;
    iov[1].type = GSS_IOV_BUFFER_TYPE_DATA;
    iov[2].type = GSS_IOV_BUFFER_TYPE_PADDING;
    iov[3].type = GSS_IOV_BUFFER_TYPE_TRAILER;
    iov[0].buffer = {layout.header, token};
    iov[1].buffer = {length, token ? token + layout.header : nullptr};
    iov[2].buffer = {layout.padding, token ? token + layout.header + length : nullptr};
    iov[3].buffer = {layout.trailer, token ? token + layout.header + length + layout.padding : nullptr};
}

}  // namespace

gss_status seal_in_place_layout(gss_ctx_id_t security_context, bool confidential, std::size_t length, seal_layout& layout)
{
    gss_status s;
    gss_iov_buffer_desc iov[4];
    describe_token(iov, nullptr, length, seal_layout{});
    s.major = gss_wrap_iov_length(&s.minor, security_context, confidential ? 1 : 0, GSS_C_QOP_DEFAULT, nullptr,
                                  iov, 4);
    layout.header = iov[0].buffer.length;
    layout.padding = iov[2].buffer.length;
    layout.trailer = iov[3].buffer.length;
    return s;
}

gss_status seal_in_place(gss_ctx_id_t security_context, bool confidential, unsigned char* token, std::size_t length,
                         const seal_layout& layout)
{
    gss_status s;
    gss_iov_buffer_desc iov[4];
    describe_token(iov, token, length, layout);
    s.major = gss_wrap_iov(&s.minor, security_context, confidential ? 1 : 0, GSS_C_QOP_DEFAULT, nullptr, iov, 4);
    // The pieces must still join up: a library that changed a length would leave a gap.
    if (s.ok() && (iov[0].buffer.length != layout.header || iov[2].buffer.length != layout.padding ||
                   iov[3].buffer.length != layout.trailer))
        s.major = GSS_S_FAILURE;
    return s;
}

gss_status unseal_in_place(gss_ctx_id_t security_context, unsigned char* token, std::size_t length, unsigned char*& plain,
                           std::size_t& plain_length)
{
    gss_status s;
    // Only wrap tokens of the newer Kerberos format (05 04, a 16-byte header) go in place:
    // the library's in-place path dereferences keys that a context of that format lacks when
    // handed a token of the older format (raw or inside its ASN.1 framing), and crashes.
    // Anything else takes the copying path, which refuses such tokens.
    plain = nullptr;
    plain_length = 0;
    if (length < 16 || token[0] != 0x05 || token[1] != 0x04) {
        s.major = GSS_S_UNAVAILABLE;
        return s;
    }
    gss_iov_buffer_desc iov[2];
    iov[0].type = GSS_IOV_BUFFER_TYPE_STREAM;
    iov[0].buffer = {length, token};
    iov[1].type = GSS_IOV_BUFFER_TYPE_DATA;
    iov[1].buffer = {0, nullptr};
    s.major = gss_unwrap_iov(&s.minor, security_context, nullptr, nullptr, iov, 2);
    plain = static_cast<unsigned char*>(iov[1].buffer.value);
    plain_length = iov[1].buffer.length;
    if (s.ok() && plain_length != 0 &&
        (plain < token || plain + plain_length > token + length))
        s.major = GSS_S_FAILURE;   // in place means inside the token
    return s;
}

gss_status unseal_bytes(gss_ctx_id_t security_context, const void* token, std::size_t length, gss_output& plain)
{
    gss_status s;
    gss_buffer_desc in{length, const_cast<void*>(token)};
    plain.release();
    s.major = gss_unwrap(&s.minor, security_context, &in, plain.get(), nullptr, nullptr);
    return s;
}

gss_status wrap_size_limit(gss_ctx_id_t security_context, bool confidential, OM_uint32 output_size, OM_uint32& limit)
{
    gss_status s;
    limit = 0;
    s.major = gss_wrap_size_limit(&s.minor, security_context, confidential ? 1 : 0, GSS_C_QOP_DEFAULT,
                                  output_size, &limit);
    return s;
}

gss_status import_service_name(const char* text, gss_name_t& name)
{
    gss_status s;
    gss_buffer_desc in{strlen(text) + 1, const_cast<char*>(text)};
    name = GSS_C_NO_NAME;
    s.major = gss_import_name(&s.minor, &in, gss_nt_service_name, &name);
    return s;
}

void release_name(gss_name_t& name)
{
    if (name == GSS_C_NO_NAME) return;
    OM_uint32 minor;
    gss_release_name(&minor, &name);
    name = GSS_C_NO_NAME;
}

gss_OID kerberos_v5_mechanism()
{
    static gss_OID_desc oid{9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
    return &oid;
}

gss_status init_context_step(gss_ctx_id_t& security_context, gss_name_t target, gss_OID mechanism, OM_uint32 flags,
                             gss_channel_bindings_t bindings, const gss_buffer_desc* input,
                             gss_output& output)
{
    gss_status s;
    output.release();
    s.major = gss_init_sec_context(&s.minor, GSS_C_NO_CREDENTIAL, &security_context, target, mechanism,
                                   flags, 0, bindings, const_cast<gss_buffer_desc*>(input), nullptr,
                                   output.get(), nullptr, nullptr);
    return s;
}
