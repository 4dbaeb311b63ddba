// The GSSAPI mechanism: the AUTH GSSAPI exchange with its ADAT tokens (three trials of
// service name and mechanism), the sealing of command and reply lines, and the sealing of
// data blocks, in place where the library allows it.
#include "security/gssapi/mechanism.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "security/base64.h"
#include "security/gssapi/gss.h"

namespace security {

namespace {

// Work areas of the exchange, each a control line with its NUL: the target name, and the
// base64 text of a token (sent in ADAT, or taken from a reply line), reused for the decoded
// token that comes back.
constexpr std::size_t work_area_size = control_line_limit + 1;
// The ADAT command is one control line.
constexpr std::size_t command_room = control_line_limit;

struct mechanism_trial {
    bool kerberos_v5;   // else GSS_C_NO_OID: the library's default
    const char* service;
};
const mechanism_trial mechanism_trials[] = {
    {true, "ftp"},
    {true, "host"},
    {false, "host"},
};
constexpr int trial_count = sizeof mechanism_trials / sizeof mechanism_trials[0];

// RFC 2744's address type of IPv6 channel bindings, which the library's header leaves out.
#ifndef GSS_C_AF_INET6
#define GSS_C_AF_INET6 24
#endif

// Channel bindings of both ends of the control connection (4-byte IPv4 or 16-byte IPv6
// addresses), no application data.
struct channel_bindings {
    gss_channel_bindings_struct cb{};
    socket_address local{};
    socket_address peer{};
    explicit channel_bindings(const session& c)
    {
        local = c.local_control_address;
        peer = c.peer_control_address;
        const OM_uint32 type = peer.is_v6() ? GSS_C_AF_INET6 : GSS_C_AF_INET;
        cb.initiator_addrtype = type;
        cb.initiator_address = {local.host_length(), const_cast<void*>(local.host_bytes())};
        cb.acceptor_addrtype = type;
        cb.acceptor_address = {peer.host_length(), const_cast<void*>(peer.host_bytes())};
        cb.application_data = {0, nullptr};
    }
    channel_bindings(const channel_bindings&) = delete;   // cb points into this object
    channel_bindings& operator=(const channel_bindings&) = delete;
};

__attribute__((format(printf, 1, 2))) std::string format_text(const char* format, ...)
{
    char text[work_area_size + 128];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return text;
}

// How one trial ended.
enum class trial_end {
    next_row,   // go on with the next row
    stop,       // no further rows: the last status decides
};

// How the ADAT command of one token went.
enum class adat_sent {
    accepted,   // the server answered 2xx: its token is in the reply
    row_failed, // refused (AUTH already restarted): the row has failed
    stop,       // the token could not be sent: no further rows
};

// Imports "service@host" for the row's service and the connection's host. On failure the
// error is shown and `status` is the import's.
bool import_target(control_channel& channel, const mechanism_trial& trial, gss_name_t& name,
                   gss_status& status)
{
    char target[work_area_size];
    snprintf(target, sizeof target, "%s@%s", trial.service, channel.connection().host_name.c_str());
    if (channel.debugging()) channel.error(format_text("Trying to authenticate to <%s>\n", target));
    gss_status s = import_service_name(target, name);
    if (!s.ok()) {
        channel.error(gss_error_text(s.major, s.minor, "parsing name") + format_text("name parsed <%s>\n", target));
        status = s;
        return false;
    }
    return true;
}

// Sends the context's `output` token in ADAT, with the reply searched for the server's
// token. Replies are shown only on the last row, where a failure is the user's to see.
adat_sent send_token(control_channel& channel, const gss_output& output, bool last_row, gss_status& status)
{
    channel.search_replies("ADAT=");
    channel.show_replies(last_row ? 0 : -1);
    if (base64_encoded_size(output.size()) + 5 > command_room) {
        channel.error(format_text("GSSAPI token of %zu bytes is too long to send in ADAT\n", output.size()));
        status.major = GSS_S_FAILURE;
        return adat_sent::stop;
    }
    char encoded[work_area_size];
    std::size_t length = output.size();
    int code = base64_encode(output.data(), encoded, length);
    if (code != 0) {
        channel.error(format_text("Base 64 encoding failed: %s\n", base64_error_text(code)));
        return adat_sent::stop;
    }
    if (channel.command((std::string("ADAT ") + encoded).c_str()) != 2) {
        if (last_row) channel.error("GSSAPI ADAT failed\n");
        if (channel.command("AUTH GSSAPI") != 3) channel.error("GSSAPI ADAT failed, AUTH restart failed\n");
        // A failed ADAT is a failed row, whatever the context call said.
        status.major = GSS_S_FAILURE;
        return adat_sent::row_failed;
    }
    return adat_sent::accepted;
}

// Decodes the server's token from the ADAT reply into `received` (`decoded` bytes). False,
// with the error shown, when there is none or it cannot be decoded; `status` then decides.
bool read_token(control_channel& channel, gss_status& status, std::vector<unsigned char>& received,
                std::size_t& decoded)
{
    std::string value;
    bool cut = false;
    if (!channel.found_value(value, cut)) {
        channel.error("No authentication data received from server\n");
        if (status.major == GSS_S_COMPLETE)
            channel.error("...but no more was needed\n");
        else
            channel.error(gss_error_text(status.major, status.minor, "no reply, huh?"));
        return false;
    }
    if (cut || value.size() >= work_area_size) {
        channel.error("Base 64 decoding failed: authentication data too long\n");
        status.major = GSS_S_FAILURE;
        return false;
    }
    int code = base64_decode(value.c_str(), received.data(), decoded);
    if (code != 0) {
        channel.error(format_text("Base 64 decoding failed: %s\n", base64_error_text(code)));
        return false;
    }
    return true;
}

// The context steps of one row towards `name`: each token the library gives goes out in
// ADAT, and the server's answer is the input of the next step, until the context is
// complete or a step fails. `status` is the last status of gss_init_sec_context.
trial_end establish_context(control_channel& channel, const mechanism_trial& trial, bool last_row,
                            bool forward_credentials, gss_ctx_id_t& security_context, gss_name_t name,
                            channel_bindings& bindings, gss_status& status)
{
    std::vector<unsigned char> received(work_area_size);
    gss_buffer_desc input{0, nullptr};
    const gss_buffer_desc* input_token = GSS_C_NO_BUFFER;
    const OM_uint32 flags = GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | (forward_credentials ? GSS_C_DELEG_FLAG : 0);
    gss_output output;
    for (;;) {
        if (channel.debugging()) channel.error("calling gss_init_sec_context\n");
        status = init_context_step(security_context, name,
                                   trial.kerberos_v5 ? kerberos_v5_mechanism() : GSS_C_NO_OID, flags,
                                   &bindings.cb, input_token, output);
        if (status.major != GSS_S_COMPLETE && status.major != GSS_S_CONTINUE_NEEDED) {
            if (last_row) channel.error(gss_error_text(status.major, status.minor, "initializing context"));
            return trial_end::next_row;
        }
        if (output.size() != 0) {
            const adat_sent sent = send_token(channel, output, last_row, status);
            if (sent == adat_sent::row_failed) return trial_end::next_row;
            if (sent == adat_sent::stop) return trial_end::stop;
            std::size_t decoded = 0;
            if (!read_token(channel, status, received, decoded)) return trial_end::stop;
            input = {decoded, received.data()};
            input_token = &input;
        }
        if (status.major != GSS_S_CONTINUE_NEEDED) return trial_end::stop;   // complete
    }
}

// One row of the trials: the target name, a fresh context, and its exchange.
trial_end run_trial(int row, control_channel& channel, bool forward_credentials,
                    gss_ctx_id_t& security_context, channel_bindings& bindings, gss_status& status)
{
    const mechanism_trial& trial = mechanism_trials[row];
    gss_name_t name = GSS_C_NO_NAME;
    if (!import_target(channel, trial, name, status)) return trial_end::next_row;

    if (security_context != GSS_C_NO_CONTEXT) {
        // A new exchange replaces the context of the connection.
        OM_uint32 minor = 0;
        gss_delete_sec_context(&minor, &security_context, GSS_C_NO_BUFFER);
    }
    security_context = GSS_C_NO_CONTEXT;
    const bool last_row = row == trial_count - 1;
    const trial_end end = establish_context(channel, trial, last_row, forward_credentials, security_context, name,
                                            bindings, status);
    release_name(name);
    return end;
}

}  // namespace

bool gssapi_mechanism::supports_level(int level) const
{
    return level == level_clear || level == level_safe || level == level_private;
}

bool gssapi_mechanism::authenticate(control_channel& channel)
{
    if (channel.command("AUTH GSSAPI") != 3) return false;

    channel_bindings bindings(channel.connection());
    if (channel.verbose()) channel.notice("GSSAPI accepted as authentication type\n");
    gss_status status;
    status.major = GSS_S_FAILURE;
    for (int row = 0; row < trial_count; row++) {
        if (run_trial(row, channel, forward_credentials_, context_, bindings, status) == trial_end::stop) break;
    }
    if (status.major != GSS_S_COMPLETE) {
        channel.error("GSSAPI authentication failed\n");
        return false;
    }
    channel.notice("GSSAPI authentication succeeded\n");
    return true;
}

bool gssapi_mechanism::protect_command(int level, const char* text, std::size_t length,
                                       std::vector<unsigned char>& token, std::string& error)
{
    const bool confidential = level == level_private;
    gss_output sealed;
    bool encrypted = false;
    gss_status s = seal_bytes(context_, confidential, text, length, sealed, &encrypted);
    if (!s.ok()) {
        error = gss_error_text(s.major, s.minor,
                               confidential ? "gss_seal ENC didn't complete" : "gss_seal MIC didn't complete");
        return false;
    }
    if (confidential && !encrypted) {
        error = "GSSAPI didn't encrypt message";
        return false;
    }
    token.assign(sealed.data(), sealed.data() + sealed.size());
    return true;
}

bool gssapi_mechanism::unprotect_reply(const unsigned char* token, std::size_t length, std::size_t limit,
                                       std::string& plain, std::string& error)
{
    gss_output text;
    gss_status s = unseal_bytes(context_, token, length, text);
    if (!s.ok()) {
        error = gss_error_text(s.major, s.minor, "failed unsealing reply");
        return false;
    }
    if (text.size() >= limit) {
        error = gss_error_text(0, s.minor, "reply was too long");
        return false;
    }
    plain.assign(reinterpret_cast<const char*>(text.data()), text.size());
    return true;
}

bool gssapi_mechanism::block_limit(int level, uint32_t token_size, uint32_t& limit, std::string& error)
{
    OM_uint32 size_limit = 0;
    gss_status s = wrap_size_limit(context_, level == level_private, token_size, size_limit);
    if (!s.ok()) {
        error = gss_error_text(s.major, s.minor, "GSSAPI fudge determination");
        return false;
    }
    limit = size_limit;
    return true;
}

bool gssapi_mechanism::protect_block(int level, const unsigned char* data, std::size_t length,
                                     block_area& area, std::size_t& token_length, std::string& error)
{
    const bool confidential = level == level_private;
    const char* failure = confidential ? "GSSAPI seal failed" : "GSSAPI sign failed";
    // In place where the library can: no block-sized allocation and copy per block.
    seal_layout layout;
    gss_status s = seal_in_place_layout(context_, confidential, length, layout);
    if (s.ok()) {
        token_length = layout.token_size(length);
        unsigned char* token = area.room(token_length, error);
        if (token == nullptr) return false;
        if (length) memcpy(token + layout.header, data, length);
        s = seal_in_place(context_, confidential, token, length, layout);
        if (!s.ok()) {
            error = gss_error_text(s.major, s.minor, failure);
            return false;
        }
        return true;
    }
    if (s.major != GSS_S_UNAVAILABLE) {
        error = gss_error_text(s.major, s.minor, failure);
        return false;
    }
    gss_output sealed;
    s = seal_bytes(context_, confidential, data, length, sealed);
    if (!s.ok()) {
        error = gss_error_text(s.major, s.minor, failure);
        return false;
    }
    unsigned char* token = area.room(sealed.size(), error);
    if (token == nullptr) return false;
    memcpy(token, sealed.data(), sealed.size());
    token_length = sealed.size();
    return true;
}

bool gssapi_mechanism::unprotect_block(int level, unsigned char* token, std::size_t length,
                                       std::size_t capacity, std::size_t& plain_start,
                                       std::size_t& plain_length, std::string& error)
{
    const char* failure = level == level_private ? "failed unsealing ENC message" : "failed unsealing MIC message";
    unsigned char* plain = nullptr;
    gss_status s = unseal_in_place(context_, token, length, plain, plain_length);
    if (s.major == GSS_S_UNAVAILABLE) {
        gss_output copy;
        s = unseal_bytes(context_, token, length, copy);
        if (s.ok()) {
            if (copy.size() > capacity) {
                error = format_text("Unsealed PROT buffer of %zu bytes exceeds the buffer\n", copy.size());
                return false;
            }
            plain_length = copy.size();
            if (plain_length) memcpy(token, copy.data(), plain_length);
            plain = token;
        }
    }
    if (!s.ok()) {
        error = gss_error_text(s.major, s.minor, failure);
        return false;
    }
    plain_start = plain_length ? static_cast<std::size_t>(plain - token) : 0;
    return true;
}

void gssapi_mechanism::end()
{
    if (context_ == GSS_C_NO_CONTEXT) return;
    OM_uint32 minor = 0;
    gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
    context_ = GSS_C_NO_CONTEXT;
}

}  // namespace security
