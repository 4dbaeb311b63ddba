// The RFC 2228 exchanges that need commands: AUTH GSSAPI with its ADAT token exchange, and
// the negotiation of the protection buffer size (PBSZ).
#include "control/auth.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/command.h"
#include "control/reply.h"
#include "platform/system.h"
#include "state/state.h"
#include "security/base64.h"
#include "security/gss.h"
#include "security/stream.h"

namespace {

// Work areas of the exchange: the target name, and the base64 text of a token (reused for
// the decoded token that comes back).
constexpr std::size_t work_area_size = 10240;
// The ADAT command must fit the command buffer of 10240 bytes with its NUL.
constexpr std::size_t command_room = 10239;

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

// Puts verbose back and clears the reply search on every way out, an interrupt included.
class exchange_settings {
public:
    exchange_settings() : verbose_(client.verbose) {}
    ~exchange_settings()
    {
        client.verbose = verbose_;
        client.reply_search_key = nullptr;
    }
    exchange_settings(const exchange_settings&) = delete;
    exchange_settings& operator=(const exchange_settings&) = delete;
private:
    int verbose_;
};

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
    channel_bindings()
    {
        local = client.conn.local_control_address;
        peer = client.conn.peer_control_address;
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

void print_error(const char* text)
{
    fflush(stdout);
    fputs(text, stderr);
}

// How one trial ended.
enum class trial_end {
    next_row,   // go on with the next row
    stop,       // no further rows: the last status decides
};

// One row of the trials: name, context steps and ADAT exchanges. `status` is the last
// status of gss_init_sec_context.
trial_end run_trial(int row, channel_bindings& bindings, gss_status& status)
{
    const mechanism_trial& trial = mechanism_trials[row];
    const bool last_row = row == trial_count - 1;
    char target[work_area_size];
    snprintf(target, sizeof target, "%s@%s", trial.service, client.conn.host_name.c_str());
    if (client.debug) {
        fflush(stdout);
        fprintf(stderr, "Trying to authenticate to <%s>\n", target);
    }
    gss_name_t name = GSS_C_NO_NAME;
    gss_status s = import_service_name(target, name);
    if (!s.ok()) {
        report_gss_error(s.major, s.minor, "parsing name");
        fprintf(stderr, "name parsed <%s>\n", target);
        status = s;
        return trial_end::next_row;
    }

    if (security_context != GSS_C_NO_CONTEXT) {
        // A new exchange replaces the one context of the program.
        OM_uint32 minor = 0;
        gss_delete_sec_context(&minor, &security_context, GSS_C_NO_BUFFER);
    }
    security_context = GSS_C_NO_CONTEXT;
    std::vector<unsigned char> received(work_area_size);
    gss_buffer_desc input{0, nullptr};
    const gss_buffer_desc* input_token = GSS_C_NO_BUFFER;
    const OM_uint32 flags = GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | (client.forward_credentials ? GSS_C_DELEG_FLAG : 0);
    gss_output output;
    trial_end end = trial_end::stop;
    for (;;) {
        if (client.debug) {
            fflush(stdout);
            fprintf(stderr, "calling gss_init_sec_context\n");
        }
        status = init_context_step(name, trial.kerberos_v5 ? kerberos_v5_mechanism() : GSS_C_NO_OID, flags,
                                   &bindings.cb, input_token, output);
        if (status.major != GSS_S_COMPLETE && status.major != GSS_S_CONTINUE_NEEDED) {
            if (last_row) report_gss_error(status.major, status.minor, "initializing context");
            end = trial_end::next_row;
            break;
        }
        if (output.size() != 0) {
            client.reply_search_key = "ADAT=";
            client.verbose = last_row ? 0 : -1;
            if (base64_encoded_size(output.size()) + 5 > command_room) {
                fflush(stdout);
                fprintf(stderr, "GSSAPI token of %zu bytes is too long to send in ADAT\n", output.size());
                status.major = GSS_S_FAILURE;
                break;
            }
            char encoded[work_area_size];
            std::size_t length = output.size();
            int code = base64_encode(output.data(), encoded, length);
            if (code != 0) {
                fflush(stdout);
                fprintf(stderr, "Base 64 encoding failed: %s\n", base64_error_text(code));
                break;
            }
            if (send_command("ADAT %s", encoded) != 2) {
                if (last_row) print_error("GSSAPI ADAT failed\n");
                if (send_command("AUTH %s", "GSSAPI") != 3) print_error("GSSAPI ADAT failed, AUTH restart failed\n");
                // A failed ADAT is a failed row, whatever the context call said.
                status.major = GSS_S_FAILURE;
                end = trial_end::next_row;
                break;
            }
            if (client.reply_search_key == nullptr) {
                print_error("No authentication data received from server\n");
                if (status.major == GSS_S_COMPLETE)
                    print_error("...but no more was needed\n");
                else
                    report_gss_error(status.major, status.minor, "no reply, huh?");
                break;
            }
            const std::string value = client.reply_search_key;
            if (reply_capture_was_cut() || value.size() >= work_area_size) {
                print_error("Base 64 decoding failed: authentication data too long\n");
                status.major = GSS_S_FAILURE;
                break;
            }
            std::size_t decoded = 0;
            code = base64_decode(value.c_str(), received.data(), decoded);
            if (code != 0) {
                fflush(stdout);
                fprintf(stderr, "Base 64 decoding failed: %s\n", base64_error_text(code));
                break;
            }
            input = {decoded, received.data()};
            input_token = &input;
        }
        if (status.major != GSS_S_CONTINUE_NEEDED) break;   // complete
    }
    release_name(name);
    return end;
}

}  // namespace

int gssapi_authenticate()
{
    if (client.conn.security_mechanism != nullptr) return 1;
    if (send_command("AUTH %s", "GSSAPI") != 3) return 0;

    exchange_settings settings;
    channel_bindings bindings;
    if (client.verbose) {
        printf("GSSAPI accepted as authentication type\n");
        fflush(stdout);
    }
    gss_status status;
    status.major = GSS_S_FAILURE;
    for (int row = 0; row < trial_count; row++) {
        if (run_trial(row, bindings, status) == trial_end::stop) break;
    }
    if (status.major != GSS_S_COMPLETE) {
        print_error("GSSAPI authentication failed\n");
        return 0;
    }
    printf("GSSAPI authentication succeeded\n");
    fflush(stdout);
    client.conn.security_mechanism = "GSSAPI";
    return 1;
}

void set_protection_buffer_size(uint32_t size)
{
    const uint32_t capacity = allocate_protection_buffer(size);
    if (capacity == 0) {
        fflush(stdout);
        perror("Error while trying to malloc PROT buffer:");
        exit(1);
    }
    struct restore_verbose {
        int saved = client.verbose;
        ~restore_verbose()
        {
            client.verbose = saved;
            client.reply_search_key = nullptr;
        }
    } restore;
    client.verbose = 0;
    client.reply_search_key = "PBSZ=";
    if (send_command("PBSZ %u", capacity) != 2) fatal_exit("Cannot set PROT buffer size");
    uint32_t accepted = capacity;
    if (client.reply_search_key != nullptr) {
        const char* value = client.reply_search_key;
        char* end = nullptr;
        errno = 0;
        unsigned long n = strtoul(value, &end, 10);
        if (end == value)
            n = 0;
        else if (errno == ERANGE || n > capacity)
            n = capacity;
        accepted = static_cast<uint32_t>(n);
        // No block fits in a size of 0; continuing would stall every protected transfer.
        if (accepted == 0) {
            fflush(stdout);
            fprintf(stderr, "ftp: server answered PBSZ with \"%s\": no room for protected data\n", value);
            fatal_exit("Cannot set PROT buffer size");
        }
    }
    set_negotiated_buffer_size(accepted);
}
