/*
 * Gives the fuzz targets an in-process peer: a socket pair preloaded with input, and a GSS-API
 * acceptor that answers the client's login exchange and seals data. make_security_context points
 * Kerberos at prepared files once, then renew_security_context runs a new mechanism against an
 * acceptor_channel, which leaves the server's side in the process-wide current_acceptor. Call make
 * before renew, and seal only with the handle returned last, since each new exchange deletes the
 * one before. Failing to build a socket pair or a context aborts.
 */
#include "common.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "security/base64.h"
#include "security/mechanism.h"
#include "state/state.h"

namespace fuzz {

void silence_output()
{
    int null = open("/dev/null", O_WRONLY);
    if (null < 0) return;
    dup2(null, 1);
    close(null);
}

fed_socket::fed_socket(const std::uint8_t* data, std::size_t size)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    client = fds[0];
    server = fds[1];
    // The whole input must fit before the client reads: the targets bound their input size.
    int room = 1 << 20;
    // Nothing reads during this constructor, so a write larger than the buffers would block for
    // good. The client's send buffer is widened too, because this struct never drains what the
    // client sends.
    setsockopt(server, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    std::size_t done = 0;
    while (done < size) {
        ssize_t w = write(server, data + done, size - done);
        if (w <= 0) abort();
        done += static_cast<std::size_t>(w);
    }
    // Only the sending side is shut: the client reads end of file after the input, yet can still
    // write without a broken pipe.
    shutdown(server, SHUT_WR);
}

fed_socket::~fed_socket()
{
    if (client >= 0) close(client);
    if (server >= 0) close(server);
}

int fed_socket::take_client()
{
    int fd = client;
    // The -1 makes the destructor skip this descriptor, so the caller must close it; a second call
    // returns -1.
    client = -1;
    return fd;
}

namespace {

[[noreturn]] void fail(const char* what, OM_uint32 major, OM_uint32 minor)
{
    fprintf(stderr, "fuzz: cannot make a security context: %s (major %u, minor %u)\n", what,
            major, minor);
    abort();
}

void set_env(const char* dir, const char* name, const char* prefix, const char* file)
{
    // With dir "/tmp/k", prefix "FILE:" and file "ccache" the value is "FILE:/tmp/k/ccache".
    // setenv copies it, so the local string may go.
    std::string value = std::string(prefix) + dir + "/" + file;
    setenv(name, value.c_str(), 1);
}

// The server's side of AUTH GSSAPI and ADAT, played in-process by an acceptor context from
// the service keytab; the client's mechanism runs its real exchange against it.
class acceptor_channel final : public security::control_channel {
public:
    explicit acceptor_channel(gss_ctx_id_t& acceptor) : acceptor_(acceptor) { conn_.host_name = "localhost"; }

    int command(const char* text) override
    {
        // The results are first digits of FTP replies: 3 asks for the ADAT that follows, 2 means
        // the exchange is done, 5 refuses.
        if (strcmp(text, "AUTH GSSAPI") == 0) return 3;
        if (strncmp(text, "ADAT ", 5) != 0) return 5;
        std::vector<unsigned char> token(base64_decoded_bound(strlen(text + 5)));
        std::size_t length = 0;
        if (base64_decode(text + 5, token.data(), length) != 0) return 5;
        // A leftover handle would make gss_accept_sec_context continue the old context instead of
        // starting a new one.
        if (acceptor_ != GSS_C_NO_CONTEXT) {
            OM_uint32 minor = 0;
            gss_delete_sec_context(&minor, &acceptor_, nullptr);
        }
        OM_uint32 minor = 0;
        gss_buffer_desc in{length, token.data()};
        gss_buffer_desc out{0, nullptr};
        OM_uint32 major = gss_accept_sec_context(&minor, &acceptor_, GSS_C_NO_CREDENTIAL, &in,
                                                 GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr, &out,
                                                 nullptr, nullptr, nullptr);
        // One token each way must finish the exchange, so GSS_S_CONTINUE_NEEDED aborts as well.
        if (major != GSS_S_COMPLETE) fail("accept_sec_context", major, minor);
        value_.clear();
        if (out.length) {
            std::vector<char> text_out(base64_encoded_size(out.length) + 1);
            // n goes in as the count of raw bytes and comes back as the length of the text.
            std::size_t n = out.length;
            base64_encode(out.value, text_out.data(), n);
            value_.assign(text_out.data(), n);
        }
        gss_release_buffer(&minor, &out);
        return 2;
    }
    // The replies are codes and the ADAT value only: no text, and nothing shown.
    std::string reply_text() const override { return std::string(); }
    void show_replies(int) override {}
    int verbose() const override { return 0; }
    bool debugging() const override { return false; }
    void search_replies(const char*) override {}
    bool found_value(std::string& value, bool& cut) override
    {
        cut = false;
        value = value_;
        return !value_.empty();
    }
    void notice(const std::string&) override {}
    void error(const std::string& text) override { fputs(text.c_str(), stderr); }
    const session& connection() const override { return conn_; }

private:
    gss_ctx_id_t& acceptor_;
    settings cfg_;
    // Must stay declared after cfg_, which it is constructed from.
    session conn_{cfg_};
    std::string value_;
};

bool environment_set = false;
gss_ctx_id_t current_acceptor = GSS_C_NO_CONTEXT;

}  // namespace

gss_ctx_id_t make_security_context(session& s)
{
    if (!environment_set) {
        const char* dir = getenv("FUZZ_KRB_DIR");
        if (dir == nullptr || *dir == '\0') {
            fprintf(stderr, "fuzz: FUZZ_KRB_DIR is not set (scripts/fuzz.sh makes it)\n");
            abort();
        }
        set_env(dir, "KRB5_CONFIG", "", "krb5.conf");
        set_env(dir, "KRB5CCNAME", "FILE:", "ccache");
        set_env(dir, "KRB5_KTNAME", "FILE:", "service.keytab");
        set_env(dir, "KRB5RCACHEDIR", "", "rcache");
        setenv("KRB5RCACHETYPE", "none", 1);
        environment_set = true;
    }
    return renew_security_context(s);
}

gss_ctx_id_t renew_security_context(session& s)
{
    std::shared_ptr<security::mechanism> m = security::make("GSSAPI");
    if (!m) fail("no GSSAPI mechanism", 0, 0);
    acceptor_channel channel(current_acceptor);
    if (!m->authenticate(channel)) fail("the exchange failed", 0, 0);
    s.security = m;
    return current_acceptor;
}

std::string server_seal(gss_ctx_id_t acceptor, bool confidential, const std::uint8_t* data,
                        std::size_t size)
{
    OM_uint32 minor = 0;
    gss_buffer_desc in{size, const_cast<std::uint8_t*>(data)};
    gss_buffer_desc out{0, nullptr};
    OM_uint32 major = gss_wrap(&minor, acceptor, confidential ? 1 : 0, GSS_C_QOP_DEFAULT, &in,
                               nullptr, &out);
    if (major != GSS_S_COMPLETE) fail("wrap", major, minor);
    // Copied by length, as a token may hold zero bytes. Each wrap advances the acceptor's sequence
    // number, so tokens should reach the client in the order sealed.
    std::string token(static_cast<const char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    return token;
}

}  // namespace fuzz
