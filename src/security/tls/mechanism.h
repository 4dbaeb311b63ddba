// TLS (AUTH TLS) as a security mechanism: the control connection, and each data connection
// at private, become TLS client connections. The server is verified against the default
// trust store and the host name or address the user opened, unless the session was opened
// insecure on purpose.
#pragma once

#include <memory>
#include <string>

#include "security/mechanism.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

namespace security {

class tls_mechanism final : public mechanism {
public:
    static constexpr const char* mechanism_name = "TLS";

    // Reads `host` (what the server's certificate is verified against) and `insecure`.
    explicit tls_mechanism(const options& settings = options());
    ~tls_mechanism() override;
    tls_mechanism(const tls_mechanism&) = delete;
    tls_mechanism& operator=(const tls_mechanism&) = delete;

    const char* name() const override { return mechanism_name; }
    bool supports_level(int level) const override;
    bool protects_socket() const override { return true; }
    bool authenticate(control_channel& channel) override;

    // TLS protects no line or block as a token: these refuse.
    bool protect_command(int level, const char* text, std::size_t length,
                         std::vector<unsigned char>& token, std::string& error) override;
    bool unprotect_reply(const unsigned char* token, std::size_t length, std::size_t limit,
                         std::string& plain, std::string& error) override;
    bool block_limit(int level, uint32_t token_size, uint32_t& limit, std::string& error) override;
    bool protect_block(int level, const unsigned char* data, std::size_t length, block_area& area,
                       std::size_t& token_length, std::string& error) override;
    bool unprotect_block(int level, unsigned char* token, std::size_t length, std::size_t capacity,
                         std::size_t& plain_start, std::size_t& plain_length, std::string& error) override;

    ssize_t read(int fd, void* data, std::size_t length) override;
    ssize_t write(int fd, const void* data, std::size_t length) override;
    bool input_pending(int fd) const override;
    bool start_data(int fd, std::string& error) override;
    bool finish_data(int fd, std::string& error) override;
    bool clear_control(std::string& error) override;
    void close_control() override;
    std::string stream_error() const override { return stream_error_; }
    std::string status_text() const override;

    void end() override;

private:
    struct link {
        SSL* ssl = nullptr;
        int fd = -1;
    };
    bool make_context(std::string& error);
    SSL* new_connection(int fd, std::string& error);
    link* link_of(int fd);
    void free_link(link& l);
    void remember_session();

    std::string host_;
    bool insecure_;
    SSL_CTX* ctx_ = nullptr;
    link control_;
    link data_;
    int control_fd_ = -1;          // the control connection, TLS or (after CCC) plain
    bool control_cleared_ = false;
    SSL_SESSION* session_ = nullptr;   // the control connection's session, for data connections
    std::string protocol_;
    std::string cipher_;
    std::string verify_failure_;   // why verification failed (accepted only when insecure)
    std::string stream_error_;
};

}  // namespace security
