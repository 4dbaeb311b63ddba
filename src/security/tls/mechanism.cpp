// The TLS mechanism on OpenSSL. Every connection runs over a socket BIO of our own that never
// blocks inside the library: a TLS call that needs the peer returns, and the wait happens
// here through the interruptible waits of platform/ (Ctrl-C ends it; nothing is thrown
// through the library). Sends never raise SIGPIPE.
#include "security/tls/mechanism.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <chrono>
#include <cstring>

#include "platform/interrupt.h"
#include "platform/net.h"
#include "platform/wait.h"
#include "state/state.h"

namespace security {
namespace {

// A handshake, or the wait for the peer's close, on a server gone silent ends after this.
constexpr int handshake_timeout_ms = 30000;
constexpr int close_timeout_ms = 10000;
// Room to send our close after QUIT: a moment, since the session is over anyway.
constexpr int quit_close_timeout_ms = 1000;
// The raw receive buffer of a data connection (several TLS records).
constexpr std::size_t data_read_buffer = 256 * 1024;
// SSL_get_error never returns this: the marker of a wait that timed out.
constexpr int timed_out = -100;

int bio_read(BIO* bio, char* data, int length)
{
    BIO_clear_retry_flags(bio);
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    ssize_t r = recv(fd, data, static_cast<std::size_t>(length), MSG_DONTWAIT);
    if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
        return -1;
    }
    return static_cast<int>(r);
}

int bio_write(BIO* bio, const char* data, int length)
{
    BIO_clear_retry_flags(bio);
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    ssize_t r = send(fd, data, static_cast<std::size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
        return -1;
    }
    return static_cast<int>(r);
}

long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socket_method()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ftp socket");
        if (m != nullptr) {
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
        }
        return m;
    }();
    return method;
}

// Runs one TLS call until it completes, waiting for the socket as it asks (each wait at most
// `timeout_ms`, -1 as any wait on a peer, named `what`). The call's result; `error` is SSL_get_error's code, or
// timed_out.
template <class Call>
int drive(SSL* ssl, int fd, Call call, int timeout_ms, int& error, const char* what = "data")
{
    // A limit covers the whole call, however slowly the peer's bytes trickle in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int r = call();
        if (r > 0) {
            error = SSL_ERROR_NONE;
            return r;
        }
        error = SSL_get_error(ssl, r);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return r;
        const short events = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        if (timeout_ms < 0) {
            platform::wait_peer(fd, events, what);   // the batch limit, when one is set
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || platform::wait_fd(fd, events, static_cast<int>(left)) == 0) {
            error = timed_out;
            return -1;
        }
    }
}

// The peer closed the TCP connection without a TLS close.
bool unexpected_eof(int error)
{
    if (error == SSL_ERROR_SYSCALL) return ERR_peek_error() == 0 && errno == 0;
    if (error != SSL_ERROR_SSL) return false;
    const unsigned long e = ERR_peek_error();
    return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Why a TLS call failed, in words.
std::string failure_text(int error)
{
    if (error == timed_out) return "the server did not answer in time";
    if (unexpected_eof(error)) return "the server closed the connection";
    if (error == SSL_ERROR_SYSCALL) {
        if (const unsigned long e = ERR_peek_error()) return ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "system error";
        return errno != 0 ? strerror(errno) : "the connection failed";
    }
    if (const unsigned long e = ERR_peek_error()) {
        const char* reason = ERR_reason_error_string(e);
        if (reason != nullptr) return reason;
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        return buf;
    }
    return "TLS error " + std::to_string(error);
}

// The address the host word names, as the connection read it (an IPv4 literal in any form
// inet_aton takes, an IPv6 literal bare or in brackets), in its standard text; empty for a
// name.
std::string address_of(const std::string& host)
{
    char text[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_aton(host.c_str(), &v4) && inet_ntop(AF_INET, &v4, text, sizeof text)) return text;
    std::string inner = host;
    if (inner.size() > 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, text, sizeof text)) return text;
    return std::string();
}

// A failed certificate check in words that name the reason.
std::string verify_text(long code, const std::string& host)
{
    switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "the server's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "the server's certificate is not valid yet";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "the server's certificate has an unknown issuer (no trusted authority signed it)";
    case X509_V_ERR_HOSTNAME_MISMATCH:
        return "name mismatch: the server's certificate is not for " + host;
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "address mismatch: the server's certificate is not for " + host;
    default:
        return std::string("the server's certificate was refused: ") + X509_verify_cert_error_string(code);
    }
}

}  // namespace

tls_mechanism::tls_mechanism(const options& settings) : host_(settings.host), insecure_(settings.insecure) {}

tls_mechanism::~tls_mechanism() { end(); }

bool tls_mechanism::supports_level(int level) const { return level == level_clear || level == level_private; }

bool tls_mechanism::protect_command(int, const char*, std::size_t, std::vector<unsigned char>&, std::string& error)
{
    error = "TLS protects the connection itself, not single commands\n";
    return false;
}

bool tls_mechanism::unprotect_reply(const unsigned char*, std::size_t, std::size_t, std::string&, std::string& error)
{
    error = "A protected reply line is not part of a TLS session\n";
    return false;
}

bool tls_mechanism::block_limit(int, uint32_t, uint32_t&, std::string& error)
{
    error = "TLS has no protected data blocks\n";
    return false;
}

bool tls_mechanism::protect_block(int, const unsigned char*, std::size_t, block_area&, std::size_t&, std::string& error)
{
    error = "TLS has no protected data blocks\n";
    return false;
}

bool tls_mechanism::unprotect_block(int, unsigned char*, std::size_t, std::size_t, std::size_t&, std::size_t&,
                                    std::string& error)
{
    error = "TLS has no protected data blocks\n";
    return false;
}

bool tls_mechanism::make_context(std::string& error)
{
    if (ctx_ != nullptr) return true;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr || socket_method() == nullptr) {
        error = "ftp: TLS: cannot set up the library: " + failure_text(SSL_ERROR_SSL) + "\n";
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // The default trust store; SSL_CERT_FILE and SSL_CERT_DIR point elsewhere.
    SSL_CTX_set_default_verify_paths(ctx_);
    SSL_CTX_set_verify(ctx_, insecure_ ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    return true;
}

SSL* tls_mechanism::new_connection(int fd, std::string& error)
{
    SSL* ssl = SSL_new(ctx_);
    BIO* bio = ssl ? BIO_new(socket_method()) : nullptr;
    if (bio == nullptr) {
        if (ssl) SSL_free(ssl);
        error = "ftp: TLS: cannot make a connection: " + failure_text(SSL_ERROR_SSL) + "\n";
        return nullptr;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    SSL_set_bio(ssl, bio, bio);
    SSL_set_connect_state(ssl);
    // The certificate must be for what the user opened: a name, or an address.
    // An address is checked as an address (no name is sent for it); a failure to set the
    // check refuses the connection rather than leaving it unchecked.
    const std::string address = address_of(host_);
    bool checked;
    if (!address.empty()) {
        checked = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.c_str()) == 1;
    } else {
        SSL_set_tlsext_host_name(ssl, host_.c_str());
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An empty name would clear the check, not fail it.
        checked = !host_.empty() && SSL_set1_host(ssl, host_.c_str()) == 1;
    }
    if (!checked && !insecure_) {
        SSL_free(ssl);
        error = "ftp: TLS: cannot check the server's certificate against " + host_ + "\n";
        return nullptr;
    }
    return ssl;
}

bool tls_mechanism::authenticate(control_channel& channel)
{
    const session& c = channel.connection();
    if (host_.empty()) host_ = c.host_name;
    const int reply_class = channel.command("AUTH TLS");
    if (reply_class != 2) {
        if (reply_class == 0)
            channel.error("ftp: AUTH TLS could not be sent\n");
        else
            channel.error("ftp: the server refused TLS: " + channel.reply_text() + "\n");
        return false;
    }
    std::string error;
    if (!make_context(error)) {
        channel.error(error);
        return false;
    }
    const int fd = c.control_socket;
    SSL* ssl = new_connection(fd, error);
    if (ssl == nullptr) {
        channel.error(error);
        return false;
    }
    int result = 0;
    int failure = SSL_ERROR_NONE;
    // Ctrl-C gives the handshake up like a failed one.
    const bool interrupted = interrupts::run_interruptible(
        [&] { result = drive(ssl, fd, [ssl] { return SSL_connect(ssl); }, handshake_timeout_ms, failure); });
    const long verified = SSL_get_verify_result(ssl);
    if (interrupted || result != 1) {
        std::string reason;
        if (interrupted) reason = "interrupted";
        else if (verified != X509_V_OK && !insecure_) reason = verify_text(verified, host_);
        else reason = failure_text(failure);
        ERR_clear_error();
        SSL_free(ssl);
        channel.error("ftp: TLS handshake with " + host_ + " failed: " + reason + "\n");
        return false;
    }
    control_ = {ssl, fd};
    control_fd_ = fd;
    control_cleared_ = false;
    protocol_ = SSL_get_version(ssl);
    cipher_ = SSL_get_cipher_name(ssl);
    if (verified != X509_V_OK) {
        verify_failure_ = verify_text(verified, host_);
        channel.error("ftp: WARNING: the server is NOT verified (--tls-insecure): " + verify_failure_ + "\n");
    }
    if (channel.verbose() > 0) channel.notice("TLS session established (" + protocol_ + ", " + cipher_ + ")\n");
    return true;
}

tls_mechanism::link* tls_mechanism::link_of(int fd)
{
    if (fd < 0) return nullptr;
    if (control_.ssl != nullptr && control_.fd == fd) return &control_;
    if (data_.ssl != nullptr && data_.fd == fd) return &data_;
    return nullptr;
}

void tls_mechanism::free_link(link& l)
{
    if (l.ssl != nullptr) SSL_free(l.ssl);
    l = link{};
}

void tls_mechanism::remember_session()
{
    if (control_.ssl == nullptr) return;
    if (SSL_SESSION* s = SSL_get1_session(control_.ssl)) {
        if (session_ != nullptr) SSL_SESSION_free(session_);
        session_ = s;
    }
}

ssize_t tls_mechanism::read(int fd, void* data, std::size_t length)
{
    stream_error_.clear();
    link* l = link_of(fd);
    if (l == nullptr) {
        if (fd == control_fd_ && control_cleared_) return net::recv_some(fd, data, length);
        stream_error_ = "ftp: TLS: this connection has no TLS session\n";
        return -1;
    }
    const int n = static_cast<int>(length > INT_MAX ? INT_MAX : length);
    int error = SSL_ERROR_NONE;
    SSL* ssl = l->ssl;
    const int r = drive(ssl, fd, [ssl, data, n] { return SSL_read(ssl, data, n); }, -1, error,
                        l == &control_ ? "a reply" : "data");
    if (r > 0) {
        // Records already received are decoded into the same call: fewer, larger local writes.
        std::size_t done = static_cast<std::size_t>(r);
        while (l == &data_ && done < length && SSL_has_pending(ssl)) {
            const std::size_t left = length - done;
            ERR_clear_error();
            const int more = SSL_read(ssl, static_cast<char*>(data) + done, static_cast<int>(left > INT_MAX ? INT_MAX : left));
            if (more <= 0) {
                ERR_clear_error();   // whatever it was comes again at the next call
                break;
            }
            done += static_cast<std::size_t>(more);
        }
        return static_cast<ssize_t>(done);
    }
    const bool is_data = l == &data_;
    if (error == SSL_ERROR_ZERO_RETURN) {
        // The peer's close came: ours goes back at once (no wait for anything further).
        if (is_data) {
            ERR_clear_error();
            SSL_shutdown(ssl);
        }
        return 0;
    }
    if (!is_data) return unexpected_eof(error) ? 0 : -1;
    if (unexpected_eof(error))
        stream_error_ = "ftp: the data connection ended without a TLS close: the transfer is incomplete\n";
    else
        stream_error_ = "ftp: TLS error on the data connection: " + failure_text(error) + "\n";
    ERR_clear_error();
    return -1;
}

ssize_t tls_mechanism::write(int fd, const void* data, std::size_t length)
{
    stream_error_.clear();
    link* l = link_of(fd);
    if (l == nullptr) {
        if (fd == control_fd_ && control_cleared_) return net::send_all(fd, data, length);
        stream_error_ = "ftp: TLS: this connection has no TLS session\n";
        return -1;
    }
    SSL* ssl = l->ssl;
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < length) {
        const std::size_t left = length - done;
        const int n = static_cast<int>(left > INT_MAX ? INT_MAX : left);
        int error = SSL_ERROR_NONE;
        const int r = drive(ssl, fd, [ssl, p, done, n] { return SSL_write(ssl, p + done, n); }, -1, error,
                            "the server to take data");
        if (r <= 0) {
            stream_error_ = "ftp: TLS error while sending: " + failure_text(error) + "\n";
            ERR_clear_error();
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

bool tls_mechanism::input_pending(int fd) const
{
    const SSL* ssl = control_.fd == fd ? control_.ssl : data_.fd == fd ? data_.ssl : nullptr;
    return ssl != nullptr && (SSL_pending(ssl) > 0 || SSL_has_pending(ssl));
}

bool tls_mechanism::start_data(int fd, std::string& error)
{
    free_link(data_);
    if (ctx_ == nullptr) {
        error = "ftp: TLS: no TLS session for the data connection\n";
        return false;
    }
    remember_session();
    SSL* ssl = new_connection(fd, error);
    if (ssl == nullptr) return false;
    // Servers require the data connection to resume the control connection's session. A
    // TLS 1.3 session is spent by the handshake that uses it: each gets a copy.
    if (session_ != nullptr) {
        if (SSL_SESSION* copy = SSL_SESSION_dup(session_)) {
            SSL_set_session(ssl, copy);
            SSL_SESSION_free(copy);
        }
    }
    data_ = {ssl, fd};
    // Bulk data: each receive takes what has arrived, several records at a time.
    SSL_set_read_ahead(ssl, 1);
    SSL_set_default_read_buffer_len(ssl, data_read_buffer);
    int failure = SSL_ERROR_NONE;
    const int r = drive(ssl, fd, [ssl] { return SSL_connect(ssl); }, handshake_timeout_ms, failure);
    if (r != 1) {
        const long verified = SSL_get_verify_result(ssl);
        std::string reason = verified != X509_V_OK && !insecure_ ? verify_text(verified, host_) : failure_text(failure);
        ERR_clear_error();
        free_link(data_);
        error = "ftp: TLS handshake on the data connection failed: " + reason + "\n";
        return false;
    }
    return true;
}

namespace {

// Sends our TLS close (waiting at most `send_ms` at a time for room to send it); with
// `await_peer`, then waits (bounded) for the peer's. False when ours could not be sent.
bool close_tls(SSL* ssl, int fd, bool await_peer, int send_ms = close_timeout_ms)
{
    int r;
    for (;;) {
        ERR_clear_error();
        r = SSL_shutdown(ssl);
        if (r >= 0) break;
        const int error = SSL_get_error(ssl, r);
        if (error != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            return error == SSL_ERROR_WANT_READ;
        }
        if (platform::wait_fd(fd, POLLOUT, send_ms) == 0) return false;
    }
    if (r == 1 || !await_peer) return true;
    for (;;) {
        ERR_clear_error();
        r = SSL_shutdown(ssl);
        if (r == 1) return true;
        const int error = r == 0 ? SSL_ERROR_WANT_READ : SSL_get_error(ssl, r);
        if (error != SSL_ERROR_WANT_READ) break;   // the end of the connection will do
        if (platform::wait_fd(fd, POLLIN, close_timeout_ms) == 0) break;
    }
    ERR_clear_error();
    return true;
}

}  // namespace

bool tls_mechanism::finish_data(int fd, std::string& error)
{
    link* l = link_of(fd);
    if (l == nullptr || l != &data_) {
        error = "ftp: TLS: the data connection has no TLS session\n";
        return false;
    }
    if (!close_tls(l->ssl, fd, true)) {
        error = "ftp: the TLS close of the data connection could not be sent\n";
        return false;
    }
    return true;
}

bool tls_mechanism::clear_control(std::string& error)
{
    if (control_.ssl == nullptr) return true;
    remember_session();
    const bool closed = close_tls(control_.ssl, control_.fd, true);
    free_link(control_);
    control_cleared_ = true;
    if (!closed) {
        error = "ftp: the TLS close of the control connection could not be sent\n";
        return false;
    }
    return true;
}

void tls_mechanism::close_control()
{
    if (control_.ssl == nullptr) return;
    // The server's QUIT reply came: our close goes after it, and the socket is closed next
    // without waiting for the server's close (a server that closes at once sends none).
    close_tls(control_.ssl, control_.fd, false, quit_close_timeout_ms);
    ERR_clear_error();
    free_link(control_);
}

std::string tls_mechanism::status_text() const
{
    if (protocol_.empty()) return std::string();
    std::string text = "TLS session: " + protocol_ + ", cipher " + cipher_ + "\n";
    if (control_cleared_) text += "TLS ended on the control connection (CCC); data connections still use TLS at private\n";
    if (!insecure_)
        text += "Server certificate: verified for " + host_ + "\n";
    else if (!verify_failure_.empty())
        text += "Server certificate: NOT VERIFIED (--tls-insecure is in effect): " + verify_failure_ + "\n";
    else
        text += "Server certificate: NOT VERIFIED (--tls-insecure is in effect; it passed the checks)\n";
    return text;
}

void tls_mechanism::end()
{
    free_link(data_);
    free_link(control_);
    if (session_ != nullptr) SSL_SESSION_free(session_);
    session_ = nullptr;
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    control_fd_ = -1;
    control_cleared_ = false;
}

}  // namespace security

// The module's entry point (security/tls/module.h).
extern "C" security::mechanism* ftp_tls_make(const security::options& settings)
{
    return new security::tls_mechanism(settings);
}
