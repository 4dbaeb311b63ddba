// The RFC 2228 exchanges that need commands: authentication by a mechanism (which runs its
// own AUTH exchange through the channel given here), and the negotiation of the protection
// buffer size (PBSZ).
#include "control/auth.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/command.h"
#include "control/reply.h"
#include "platform/terminal_text.h"
#include "platform/system.h"
#include "state/scoped.h"
#include "state/state.h"
#include "security/mechanism.h"
#include "security/stream.h"

namespace {

// The control connection as an authentication exchange sees it: commands on the live
// connection, and the settings the exchange changes, put back on every way out (an
// interrupt included).
class exchange_channel final : public security::control_channel {
public:
    exchange_channel() : verbose_(client.verbose) {}
    ~exchange_channel() override { client.reply_search_key = nullptr; }
    exchange_channel(const exchange_channel&) = delete;
    exchange_channel& operator=(const exchange_channel&) = delete;

    int command(const char* text) override { return send_command("%s", text); }
    std::string reply_text() const override { return client.reply_text; }
    void show_replies(int verbose) override { client.verbose = verbose; }
    int verbose() const override { return verbose_.saved(); }
    bool debugging() const override { return client.debug != 0; }
    void search_replies(const char* key) override { client.reply_search_key = key; }
    bool found_value(std::string& value, bool& cut) override
    {
        if (client.reply_search_key == nullptr) return false;
        value = client.reply_search_key;
        cut = reply_capture_was_cut();
        return true;
    }
    void notice(const std::string& text) override
    {
        // The exchange's texts quote the server's replies.
        fputs(terminal::shown(stdout, text).c_str(), stdout);
        fflush(stdout);
    }
    void error(const std::string& text) override
    {
        fflush(stdout);
        fputs(terminal::shown(stderr, text).c_str(), stderr);
    }
    const connection_state& connection() const override { return client.conn; }

private:
    scoped_value<int> verbose_;
};

}  // namespace

bool authenticate_connection(const std::shared_ptr<security::mechanism>& mechanism)
{
    if (client.conn.security != nullptr) return true;
    bool authenticated = false;
    {
        exchange_channel channel;
        authenticated = mechanism->authenticate(channel);
    }
    if (!authenticated) return false;
    client.conn.security = mechanism;
    return true;
}

bool authenticate_with(const char* name, const security::options& settings)
{
    if (client.conn.security != nullptr) return true;
    const std::shared_ptr<security::mechanism> mechanism = security::make(name, settings);
    return mechanism != nullptr && authenticate_connection(mechanism);
}

int gssapi_authenticate()
{
    security::options settings;
    settings.forward_credentials = client.forward_credentials != 0;
    return authenticate_with("GSSAPI", settings) ? 1 : 0;
}

int tls_authenticate(const char* host)
{
    security::options settings;
    settings.host = host;
    settings.insecure = client.tls_insecure != 0;
    return authenticate_with("TLS", settings) ? 1 : 0;
}

void set_protection_buffer_size(uint32_t size)
{
    // A mechanism that protects the socket has no blocks to size: PBSZ 0, as RFC 4217 asks.
    if (const security::mechanism* m = security::in_force(client.conn); m && m->protects_socket()) {
        scoped_value<int> quiet(client.verbose, 0);
        if (send_command("PBSZ 0") != 2) {
            fflush(stdout);
            fprintf(stderr, "ftp: the server refused PBSZ 0: %s\n", terminal::shown(stderr, client.reply_text).c_str());
        }
        return;
    }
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
            fprintf(stderr, "ftp: server answered PBSZ with \"%s\": no room for protected data\n",
                    terminal::shown(stderr, value).c_str());
            fatal_exit("Cannot set PROT buffer size");
        }
    }
    set_negotiated_buffer_size(accepted);
}
