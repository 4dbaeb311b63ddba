// The seam between a security mechanism and the rest of the client.
//
// A mechanism is what AUTH names (GSSAPI and TLS today). Each connection record owns its own
// instance (session::security), made by a successful authentication, so the primary
// and the second connection never share a session. The reply reader, send_command and the
// data stream only ask "is this protected, and by whom" (security::in_force) and call the
// instance. An instance is made only by make(), from the mechanism's AUTH name and the
// options the user chose: outside its folder, only mechanism.cpp includes a mechanism's
// header or names its class. Adding a mechanism means a new folder under security/ with a
// class derived from security::mechanism, one line in make(), and the fields of options that
// it reads.
//
// What a mechanism must provide:
// - name(): the AUTH argument and what status shows.
// - supports_level(): which of clear, safe and private it offers; the others are refused
//   before any command goes out.
// - authenticate(): the whole AUTH exchange, through the control_channel it is handed (it
//   never includes control/, nor reads the client's record: the channel and the options give
//   what it needs). True when the connection is now protected by it.
// - For command and reply lines (RFC 2228 MIC/ENC and 631-633): protect_command() and
//   unprotect_reply(). The base64 text and the line keywords are shared, not the mechanism's.
// - For the data stream at safe and private: block_limit(), protect_block() and
//   unprotect_block(), one block at a time into areas the stream owns, so that blocks are
//   sealed and unsealed in place where the library allows it.
// - end(): forgets the session (the destructor ends it too). Nothing is sent.
// A mechanism that protects the socket itself (TLS) says so with protects_socket(): then no
// line is protected as a token, the control and data bytes go through its read() and write(),
// and the Telnet urgent data of an abort must not be sent outside its stream.
//
// Error convention: false (or a null pointer) plus an error text in `error`, which the caller
// prints on standard error as it is (the text carries its own line ends). Only
// authenticate() reports by itself, through the channel, because its messages are interleaved
// with the replies of the exchange.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "state/state.h"

namespace security {

// What an authentication exchange needs of the control connection. The control layer
// implements it for the time of one exchange; settings it changes come back when it ends.
class control_channel {
public:
    virtual ~control_channel() = default;
    // Sends one command line (echoed under debug, as every command) and reads its whole reply.
    // The reply class; 0 when nothing was sent.
    virtual int command(const char* text) = 0;
    // The whole text of the last reply read, as the client keeps it.
    virtual std::string reply_text() const = 0;
    // From now on replies are shown as `verbose` would show them (0: failures, -1: nothing).
    virtual void show_replies(int verbose) = 0;
    // The verbose setting the exchange began with (what show_replies sets is not seen here),
    // and whether debug output is on.
    virtual int verbose() const = 0;
    virtual bool debugging() const = 0;
    // Looks for `key` in the replies of the following commands.
    virtual void search_replies(const char* key) = 0;
    // After a command: the text that followed the key in its reply, up to a blank or the line
    // end; false when the key was not there. `cut` when the reply was longer than the client
    // keeps, so that the value may be cut.
    virtual bool found_value(std::string& value, bool& cut) = 0;
    // A line for the user on standard output, and an error text on standard error.
    virtual void notice(const std::string& text) = 0;
    virtual void error(const std::string& text) = 0;
    // The connection the exchange runs on (host name, addresses, socket).
    virtual const session& connection() const = 0;
};

// What the user chose that a mechanism may need; each reads only its own fields.
struct options {
    // TLS: the name or address the user opened, which the server's certificate must be for
    // (empty: the connection's host name); `insecure`: a failed verification is shown but
    // accepted.
    std::string host;
    bool insecure = false;
    // GSSAPI: the credentials are forwarded (delegated) to the server.
    bool forward_credentials = false;
};

// The room the data stream owns for one sealed block.
class block_area {
public:
    virtual ~block_area() = default;
    // Room for a token of `size` bytes; null with `error` set when it cannot be had.
    virtual unsigned char* room(std::size_t size, std::string& error) = 0;
};

class mechanism {
public:
    virtual ~mechanism() = default;

    virtual const char* name() const = 0;
    // `level` is one of level_clear, level_safe and level_private.
    virtual bool supports_level(int level) const = 0;
    // True when the protection is the socket itself rather than tokens on the lines.
    virtual bool protects_socket() const { return false; }

    virtual bool authenticate(control_channel& channel) = 0;

    // Seals the `length` bytes of a command line (its NUL included) at `level` (safe:
    // integrity; private: confidentiality as well) into `token`.
    virtual bool protect_command(int level, const char* text, std::size_t length,
                                 std::vector<unsigned char>& token, std::string& error) = 0;
    // Unseals the token of a protected reply line into `plain`; a plaintext of `limit` bytes
    // or more is refused.
    virtual bool unprotect_reply(const unsigned char* token, std::size_t length, std::size_t limit,
                                 std::string& plain, std::string& error) = 0;

    // The largest plaintext of one data block at `level` whose token fits `token_size` bytes.
    virtual bool block_limit(int level, uint32_t token_size, uint32_t& limit, std::string& error) = 0;
    // Seals `length` bytes at `level` into room taken from `area`; `token_length` receives the
    // token's size (never 0).
    virtual bool protect_block(int level, const unsigned char* data, std::size_t length,
                               block_area& area, std::size_t& token_length, std::string& error) = 0;
    // Unseals the `length` token bytes at `token` (an area of `capacity` bytes): the
    // plaintext is then the `plain_length` bytes from token + plain_start.
    virtual bool unprotect_block(int level, unsigned char* token, std::size_t length,
                                 std::size_t capacity, std::size_t& plain_start,
                                 std::size_t& plain_length, std::string& error) = 0;

    // The byte streams of a mechanism that protects the socket (protects_socket()): as
    // net::recv_some and net::send_all. Token mechanisms keep these plain defaults.
    virtual ssize_t read(int fd, void* data, std::size_t length);
    virtual ssize_t write(int fd, const void* data, std::size_t length);
    // For a socket mechanism: bytes of `fd` already received and decoded but not yet read,
    // which a wait on the socket would not see.
    virtual bool input_pending(int /*fd*/) const { return false; }
    // For a socket mechanism: a data connection on `fd` begins (its own handshake) and, on
    // the sending side, ends (the mechanism's close, so that a cut-short stream is told apart).
    virtual bool start_data(int /*fd*/, std::string& /*error*/) { return true; }
    virtual bool finish_data(int /*fd*/, std::string& /*error*/) { return true; }
    // After an accepted CCC: the control connection leaves the mechanism's stream (a socket
    // mechanism closes it; plain text follows).
    virtual bool clear_control(std::string& /*error*/) { return true; }
    // After QUIT's reply, before the control socket is closed: a socket mechanism sends its
    // close (bounded; nothing is waited for after it).
    virtual void close_control() {}
    // The text of the last failed read() or write(), with its line end; empty when errno
    // tells it.
    virtual std::string stream_error() const { return std::string(); }
    // Lines for status about the session (protocol, cipher, verification); empty if none.
    virtual std::string status_text() const { return std::string(); }

    virtual void end() = 0;
};

// The mechanism that protects `c`, or null when none is in force.
mechanism* in_force(const session& c);

// A fresh instance of the mechanism called `name` (its AUTH argument), set up from `settings`;
// null for a name no mechanism has, and for TLS when its module cannot be loaded (the reason
// is then printed on standard error). Code outside security/ makes instances only here.
std::shared_ptr<mechanism> make(const char* name, const options& settings = options());

// The instance that judges a token where no mechanism is in force: the kind that `open`
// tries, without a session, so that it refuses every token.
mechanism& without_session();

}  // namespace security
