// The program-wide settings and the session: what belongs to one connection to one server.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

// Transfer type codes.
enum : int {
    type_unset = 0,   // not chosen: transfers use image, shown as binary
    type_ascii = 1,
    type_ebcdic = 2,
    type_image = 3,
    type_tenex = 4,   // local byte size, sent with tenex_byte_size
};

// Protection level codes (0 only before the first connection).
enum : int {
    level_none = 0,
    level_clear = 1,
    level_safe = 2,
    level_private = 3,
};

// session::reply_code after a command that was not sent, or an exchange that was abandoned.
constexpr int reply_none = -1;

// The longest line that goes either way on the control connection (characters, without the
// terminator): a command as sent, a reply line as kept. Buffers for one hold one more.
constexpr std::size_t control_line_limit = 10239;

// Text limits of the fields below (characters, without the terminator).
constexpr std::size_t host_name_limit = 79;          // after a connect
constexpr std::size_t saved_host_name_limit = 511;   // in a saved record
constexpr std::size_t ntrans_limit = 16;
constexpr std::size_t nmap_limit = 259;
constexpr std::size_t reply_text_limit = control_line_limit;
constexpr std::size_t passive_text_limit = 63;
constexpr std::size_t line_limit = 199;              // the input line
constexpr std::size_t max_words = 19;                // word_list holds 19 words and a null
constexpr std::size_t home_dir_limit = 259;
constexpr std::size_t tenex_size_limit = 31;

// Replaces `field` with at most `limit` characters of `text`.
void assign_limited(std::string& field, const std::string& text, std::size_t limit);

// A socket address of either family (IPv4 or IPv6), as the socket calls take it.
struct socket_address {
    sockaddr_storage storage{};

    int family() const { return storage.ss_family; }
    bool is_v6() const { return storage.ss_family == AF_INET6; }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr_in& v4() { return *reinterpret_cast<sockaddr_in*>(&storage); }
    const sockaddr_in& v4() const { return *reinterpret_cast<const sockaddr_in*>(&storage); }
    sockaddr_in6& v6() { return *reinterpret_cast<sockaddr_in6*>(&storage); }
    const sockaddr_in6& v6() const { return *reinterpret_cast<const sockaddr_in6*>(&storage); }
    // The length the socket calls expect for this family.
    socklen_t length() const { return is_v6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
    // The port, in network byte order.
    uint16_t port() const { return is_v6() ? v6().sin6_port : v4().sin_port; }
    void set_port(uint16_t network_order)
    {
        if (is_v6()) v6().sin6_port = network_order;
        else v4().sin_port = network_order;
    }
    // The host part alone: its bytes (4 or 16) and their count.
    const void* host_bytes() const
    {
        return is_v6() ? static_cast<const void*>(&v6().sin6_addr) : static_cast<const void*>(&v4().sin_addr);
    }
    std::size_t host_length() const { return is_v6() ? sizeof(in6_addr) : sizeof(in_addr); }
    // Same family and host address (the port is not compared).
    bool same_host(const socket_address& other) const;
};

namespace security {
class mechanism;
}

// What the user chose for the whole program: set at start-up and by the toggle commands, read
// by every session. One instance, owned by the top of the program (commands/program.h); a
// session holds a reference to the settings it runs under.
struct settings {
    // Fixed at start-up.
    int verbose = 0;
    int debug = 0;
    int socket_debug = 0;
    int trace = 0;
    int prompting = 1;
    int glob_local = 1;
    int login_on_open = 1;
    int auth_on_open = 1;
    int forward_credentials = 0;
    int encrypt_data = 0;
    int use_tls = 0;                  // --tls: open asks for AUTH TLS instead of GSSAPI
    int tls_insecure = 0;             // --tls-insecure: an unverified server is accepted
    int from_tty = 0;
    std::string home_dir;
    uint16_t ftp_port = 0;            // network byte order, from the "ftp" service or 21

    // Toggles and settings changed by commands.
    int bell = 0;
    int hash_marks = 0;
    int use_port = -1;
    int passive = 0;
    int pipeline = 0;                 // mget writes the next file's commands early
    int strip_cr = 1;
    std::string tenex_byte_size = "8";

    // Reply lines and traced commands are tagged with the host name (while the second
    // connection is in use).
    int tag_with_host = 0;
};

// The claim on the reply of a command written ahead (control/ahead.h): awaiting it reads that
// command's reply, in order. Number 0: nothing was written.
struct ticket {
    uint64_t number = 0;
    explicit operator bool() const { return number != 0; }
};

// A command written before its reply was read: its ticket number, the connection it was
// written on, and its preliminary reply when that came before its turn.
struct owed_command {
    uint64_t number = 0;
    int socket = -1;           // the control connection it was written on
    bool transfer = false;     // RETR, STOR, NLST, ...: a preliminary reply then a final one
    int early_code = 0;
    std::string early_text;
};

// What the end of one transfer wrote for the next one (transfer/ahead.h): which transfer it
// is for, the ticket of its PASV or PORT, the listener that PORT names, and the ticket of its
// verb when that was written too.
struct prepared_transfer {
    std::string verb;
    std::string remote;
    ticket set_up;
    int listener = -1;
    ticket verb_ticket;
};

// The replies a session owes to commands written ahead, in the order they were written, and
// the transfer they prepare. Owned by the session; control/ahead.h and transfer/ahead.h work it.
struct ahead_queue {
    std::deque<owed_command> owed;
    uint64_t next_number = 1;
    prepared_transfer prepared;
    int drains = 0;                   // surprises: each drain, each early preliminary reply
    int written = 0;                  // transfers whose commands were written ahead
};

// The bytes of the current reply line taken from the control socket but not read yet; see
// socket_getc (control/reply.h).
struct reply_intake {
    int fd = -1;
    char buf[1024];
    std::size_t pos = 0;
    std::size_t len = 0;
};

// One connection to one server and everything that belongs to it: the control socket and its
// addresses, the types and protection levels, the mechanism in force, the last reply, the
// owed replies of the send-ahead mode, the data connection being made, the restart offset and
// the name mapping. The code below commands/ is given the session it works on by reference;
// the primary and the second (proxy) connection are two of them.
struct session {
    explicit session(settings& program_settings) : config(program_settings) {}
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    settings& config;

    int is_connected = 0;
    std::string host_name;
    socket_address local_control_address{};
    socket_address peer_control_address{};
    int control_socket = -1;
    int transfer_type = type_unset;
    int current_type = type_unset;
    int reply_pending = 0;
    int store_unique = 0;
    int receive_unique = 0;
    int map_case = 0;
    int ntrans_on = 0;
    std::string ntrans_in;
    std::string ntrans_out;
    int nmap_on = 0;
    std::string nmap_in;
    std::string nmap_out;
    std::shared_ptr<security::mechanism> security;  // the mechanism in force and its session, or null
    int control_level = level_clear;
    int data_level = level_clear;
    int system_type_known = 0;        // SYST was answered on this connection
    int unix_server = 0;              // SYST said "UNIX Type: L8"
    int is_proxy = 0;                 // the second connection, whose transfers run server to server
    session* partner = nullptr;       // for the second connection: the primary it transfers with

    // The last reply read: reply_none when nothing was sent or the exchange was given up.
    int reply_code = 0;
    std::string reply_text;
    std::string passive_address_text;

    // Set when the server went away under a command; the top of the program then drops the
    // other connection too and clears it.
    bool lost = false;

    // Nonzero while a multiple-file command runs on this session and has not been stopped.
    int multi_active = 0;
    // A server-to-server transfer is running, and was aborted.
    int third_party_active = 0;
    int third_party_aborted = 0;

    // The data connection being made or in use, and the restart offset of the next transfer.
    int data_socket = -1;
    int64_t restart_offset = 0;

    ahead_queue ahead;
    reply_intake intake;
};
