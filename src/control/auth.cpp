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
    explicit exchange_channel(session& s) : s_(s), verbose_(s.config.verbose) {}
    exchange_channel(const exchange_channel&) = delete;
    exchange_channel& operator=(const exchange_channel&) = delete;

    int command(const char* text) override
    {
        last_ = exchange(s_, text, key_);
        return last_.reply_class;
    }
    std::string reply_text() const override { return s_.reply_text; }
    void show_replies(int verbose) override { s_.config.verbose = verbose; }
    int verbose() const override { return verbose_.saved(); }
    bool debugging() const override { return s_.config.debug != 0; }
    void search_replies(const char* key) override { key_ = key; }
    bool found_value(std::string& value, bool& cut) override
    {
        if (key_ == nullptr || !last_.found) return false;
        value = last_.value;
        cut = last_.value_cut;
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
    const session& connection() const override { return s_; }

private:
    session& s_;
    scoped_value<int> verbose_;
    const char* key_ = nullptr;
    reply last_;
};

}  // namespace

bool authenticate_connection(session& s, const std::shared_ptr<security::mechanism>& mechanism)
{
    if (s.security != nullptr) return true;
    bool authenticated = false;
    {
        exchange_channel channel(s);
        authenticated = mechanism->authenticate(channel);
    }
    if (!authenticated) return false;
    s.security = mechanism;
    return true;
}

bool authenticate_with(session& s, const char* name, const security::options& settings)
{
    if (s.security != nullptr) return true;
    const std::shared_ptr<security::mechanism> mechanism = security::make(name, settings);
    return mechanism != nullptr && authenticate_connection(s, mechanism);
}

int gssapi_authenticate(session& s)
{
    security::options settings;
    settings.forward_credentials = s.config.forward_credentials != 0;
    return authenticate_with(s, "GSSAPI", settings) ? 1 : 0;
}

int tls_authenticate(session& s, const char* host)
{
    security::options settings;
    settings.host = host;
    settings.insecure = s.config.tls_insecure != 0;
    return authenticate_with(s, "TLS", settings) ? 1 : 0;
}

protection_buffer set_protection_buffer_size(session& s, uint32_t size)
{
    // A mechanism that protects the socket has no blocks to size: PBSZ 0, as RFC 4217 asks.
    if (const security::mechanism* m = security::in_force(s); m && m->protects_socket()) {
        scoped_value<int> quiet(s.config.verbose, 0);
        if (send_command(s, "PBSZ 0") != 2) {
            fflush(stdout);
            fprintf(stderr, "ftp: the server refused PBSZ 0: %s\n", terminal::shown(stderr, s.reply_text).c_str());
        }
        return protection_buffer::set;
    }
    const uint32_t capacity = allocate_protection_buffer(size);
    if (capacity == 0) {
        fflush(stdout);
        perror("Error while trying to malloc PROT buffer:");
        return protection_buffer::no_memory;
    }
    reply answer;
    {
        scoped_value<int> quiet(s.config.verbose, 0);
        const std::string text = "PBSZ " + std::to_string(capacity);
        answer = exchange(s, text.c_str(), "PBSZ=");
    }
    if (answer.reply_class != 2) return protection_buffer::refused;
    uint32_t accepted = capacity;
    if (answer.found) {
        const char* value = answer.value.c_str();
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
            return protection_buffer::refused;
        }
    }
    set_negotiated_buffer_size(accepted);
    return protection_buffer::set;
}
