// Data connection set-up: passive (PASV, we connect) or active (we listen, PORT). On an IPv6
// control connection the same is done with EPSV and EPRT.
//
// Whatever a PASV reply names, the data connection goes to the host of the control
// connection, and in active mode only that host may connect to us: a server cannot point
// the client at a third host, and nobody else can slip data into a transfer.
#include "transfer/data.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "control/ahead.h"
#include "control/command.h"
#include "control/reply.h"
#include "control/step.h"
#include "state/state.h"
#include "platform/net.h"
#include "platform/system.h"
#include "platform/terminal_text.h"
#include "platform/wait.h"
#include "transfer/stats.h"

namespace {

void close_data_socket(session& s)
{
    if (s.data_socket >= 0) {
        close(s.data_socket);
        s.data_socket = -1;
    }
}

void set_socket_debug(const session& s, int fd)
{
    if ((s.config.socket_debug & 1) == 0) return;
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_DEBUG, &on, sizeof on) < 0) report_error("ftp: setsockopt (ignored)");
}

transfer_end active_setup(session& s);

// A command of the set-up that did not get its success: refused for a 5xx reply, else failed.
transfer_end refusal(int reply_class) { return reply_class == 5 ? transfer_end::refused : transfer_end::failed; }

// `pasv`: the PASV (or EPSV) was written ahead, and only its reply is still to read.
transfer_end passive_setup(session& s, ticket pasv = {})
{
    // A socket left by a failed attempt goes first.
    close_data_socket(s);
    const bool v6 = s.peer_control_address.is_v6();
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        report_error("ftp: socket");
        return transfer_end::failed;
    }
    s.data_socket = fd;
    set_socket_debug(s, fd);

    const char* verb = v6 ? "EPSV" : "PASV";
    reply answer;
    if (pasv && owed(s, pasv)) {
        answer = await(s, pasv);
        if (reply_out_of_step(verb, answer)) answer = fall_out_of_step(s, verb, answer);
    } else {
        answer = exchange(s, verb);
    }
    if (answer.out_of_step) return transfer_end::failed;
    // A transfer's completion answers some other command.
    if (answer.code == 226) {
        fall_out_of_step(s, verb, answer);
        return transfer_end::failed;
    }
    if (answer.reply_class != 2) {
        printf("Passive mode refused.  Turning off passive mode.\n");
        s.config.passive = 0;
        return active_setup(s);
    }
    socket_address endpoint = s.peer_control_address;
    if (v6) {
        uint16_t port = 0;
        std::string error;
        if (!parse_extended_passive_reply(s.reply_text, port, error)) {
            report_message("ftp: bad EPSV reply (%s); no data connection made.\n",
                           terminal::shown(stderr, error).c_str());
            return transfer_end::failed;
        }
        endpoint.set_port(port);
    } else {
        sockaddr_in announced{};
        // The address is taken from this reply only: another one's 227 is never reused.
        if (answer.code != 227 || !parse_passive_address(s.passive_address_text, announced)) {
            printf("Passive mode address scan failure. Shouldn't happen!\n");
            return transfer_end::failed;
        }
        endpoint.set_port(announced.sin_port);
    }
    if (net::connect_to(fd, endpoint.get(), endpoint.length(), "the data connection") < 0) {
        report_error("ftp: connect");
        return transfer_end::failed;
    }
    return transfer_end::done;
}

}  // namespace

// The listener is bound to the control connection's local address (its own port too with
// the default data port, use_port 0) and becomes the session's data socket.
transfer_end make_active_listener(session& s, std::string& port_command)
{
    port_command.clear();
    // The address bound and announced in PORT or EPRT.
    socket_address data_endpoint = s.local_control_address;
    if (s.config.use_port != 0) data_endpoint.set_port(0);
    close_data_socket(s);
    int fd = socket(data_endpoint.family(), SOCK_STREAM, 0);
    if (fd < 0) {
        report_error("ftp: socket");
        return transfer_end::failed;
    }
    s.data_socket = fd;
    auto failure = [&s]() {
        close_data_socket(s);
        return transfer_end::failed;
    };
    if (s.config.use_port == 0) {
        // The default data port is the control connection's own port.
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
            report_error("ftp: setsockopt (reuse address)");
            return failure();
        }
    }
    if (bind(fd, data_endpoint.get(), data_endpoint.length()) < 0) {
        report_error("ftp: bind");
        return failure();
    }
    set_socket_debug(s, fd);
    socklen_t len = sizeof data_endpoint.storage;
    if (getsockname(fd, data_endpoint.get(), &len) < 0) {
        report_error("ftp: getsockname");
        return failure();
    }
    if (listen(fd, 1) < 0) report_error("ftp: listen");
    if (s.config.use_port == 0) return transfer_end::done;
    if (data_endpoint.is_v6()) {
        port_command = "EPRT " + extended_port_argument(data_endpoint);
    } else {
        const auto* a = reinterpret_cast<const unsigned char*>(&data_endpoint.v4().sin_addr);
        const auto* p = reinterpret_cast<const unsigned char*>(&data_endpoint.v4().sin_port);
        char text[40];
        snprintf(text, sizeof text, "PORT %d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], p[0], p[1]);
        port_command = text;
    }
    return transfer_end::done;
}

namespace {

transfer_end active_setup(session& s)
{
    bool fell_back = false;
    for (;;) {
        std::string port_command;
        const transfer_end listening = make_active_listener(s, port_command);
        if (listening != transfer_end::done || port_command.empty()) {
            if (fell_back) s.config.use_port = 1;
            return listening;
        }
        const int result = send_command(s, "%s", port_command.c_str());
        if (result == 5 && s.config.use_port == -1) {
            s.config.use_port = 0;
            fell_back = true;
            continue;
        }
        return result == 2 ? transfer_end::done : refusal(result);
    }
}

// The listener and PORT were made while the last transfer ended (`claimed`): only the reply
// to that PORT is still to read.
transfer_end take_up_prepared_listener(session& s, const prepared_transfer& claimed)
{
    // A refusal here is made good by the set-up in lock-step below, which counts.
    const reply answer = await(s, claimed.set_up);
    int result = answer.reply_class;
    if (result == 2) return transfer_end::done;
    // A preliminary reply first was the transfer's: a server that makes the data connection
    // in its own time answers the RETR written behind the PORT before the PORT itself. That
    // server, refusing the PORT now, makes no data connection and says so only as the PORT's
    // reply: the transfer is failed, with that reply, and nothing more is read.
    if (claimed.verb_ticket && owed(s, claimed.verb_ticket) && answered_early(s, claimed.verb_ticket)) {
        close_data_socket(s);
        forget_owed(s, claimed.verb_ticket);
        const bool still_there = drain_ahead(s);
        show_failed_transfer_reply(s, result);
        return still_there ? refusal(result) : transfer_end::failed;
    }
    // Refused, or answered out of order: the transfer asked for with it is answered first,
    // then this one is set up in lock-step as any other.
    while (result == 1 && s.control_socket >= 0) result = read_reply_class(s);
    close_data_socket(s);
    if (!drain_ahead(s)) return transfer_end::failed;
    return active_setup(s);
}

}  // namespace

bool parse_passive_address(const std::string& text, sockaddr_in& endpoint)
{
    long numbers[6];
    std::size_t i = 0;
    for (int k = 0; k < 6; k++) {
        if (k > 0) {
            if (i >= text.size() || text[i] != ',') return false;
            i++;
        }
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        std::size_t digits = 0;
        long value = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            if (value < 100000) value = value * 10 + (text[i] - '0');
            i++;
            digits++;
        }
        if (digits == 0) return false;
        numbers[k] = negative ? -value : value;
        if (numbers[k] < 0 || numbers[k] > 255) return false;
    }
    endpoint = sockaddr_in{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr.s_addr = htonl(static_cast<uint32_t>(numbers[0] << 24 | numbers[1] << 16 | numbers[2] << 8 | numbers[3]));
    endpoint.sin_port = htons(static_cast<uint16_t>(numbers[4] << 8 | numbers[5]));
    return true;
}

namespace {

// What is wrong with the port field that starts at a "(" of an EPSV reply.
enum class port_field_fault { none, delimiters, port };

// Reads "(<d><d><d><port><d>)" at `p` (just after the "("): one delimiter, printable and no
// digit, the same all five times; the protocol and address fields stay empty, and the port
// has one to five digits. `p` points into a NUL-terminated line.
port_field_fault read_port_field(const char* p, long& value)
{
    const char d = *p;
    if (d < 33 || d > 126 || std::isdigit(static_cast<unsigned char>(d)) || p[1] != d || p[2] != d)
        return port_field_fault::delimiters;
    p += 3;
    value = 0;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 6) {
        value = value * 10 + (*p++ - '0');
        digits++;
    }
    if (digits == 0 || digits > 5 || *p != d || p[1] != ')') return port_field_fault::port;
    return port_field_fault::none;
}

}  // namespace

bool parse_extended_passive_reply(const std::string& text, uint16_t& port, std::string& error)
{
    std::string line = text.substr(0, text.find_first_of("\r\n"));
    const std::size_t first = line.find('(');
    if (first == std::string::npos) {
        error = "no parenthesis: " + line;
        return false;
    }
    // The port field is the first "(" that starts one: text before it may have parentheses
    // of its own. When none does, the first "(" says what is wrong.
    long value = 0;
    const port_field_fault fault = read_port_field(line.c_str() + first + 1, value);
    bool found = fault == port_field_fault::none;
    for (std::size_t open = line.find('(', first + 1); !found && open != std::string::npos;
         open = line.find('(', open + 1))
        found = read_port_field(line.c_str() + open + 1, value) == port_field_fault::none;
    if (!found && fault == port_field_fault::delimiters) {
        error = "the protocol and address fields are not empty between three equal delimiters: " + line;
        return false;
    }
    if (!found) {
        error = "the port is not a number between delimiters: " + line;
        return false;
    }
    if (value < 1 || value > 65535) {
        error = "port " + std::to_string(value) + " is outside 1 to 65535";
        return false;
    }
    port = htons(static_cast<uint16_t>(value));
    return true;
}

std::string extended_port_argument(const socket_address& endpoint)
{
    return std::string("|") + (endpoint.is_v6() ? "2" : "1") + "|" + net::numeric_host(endpoint.get()) + "|" +
           std::to_string(ntohs(endpoint.port())) + "|";
}

transfer_end open_data_connection(session& s, const prepared_transfer* claimed)
{
    if (claimed != nullptr && claimed->set_up && owed(s, claimed->set_up)) {
        if (claimed->listener >= 0) {
            if (!s.config.passive && s.data_socket == claimed->listener) return take_up_prepared_listener(s, *claimed);
        } else if (s.config.passive) {
            return passive_setup(s, claimed->set_up);
        }
    }
    return s.config.passive ? passive_setup(s) : active_setup(s);
}

int accept_data_connection(session& s, int& reply_class)
{
    reply_class = 0;
    if (s.config.passive) {
        int fd = s.data_socket;
        s.data_socket = -1;
        return fd;
    }
    const int listening = s.data_socket;
    for (;;) {
        // The data connection after a final reply that came first is only waited for as long.
        constexpr int final_first_grace_ms = 1000;
        // A reply on the control connection (a 425, say) means no data connection is coming:
        // it ends the wait and is read as the transfer's reply.
        const int watched[2] = {listening, s.control_socket};
        bool ready[2] = {false, false};
        platform::wait_peer_set(watched, watched[1] >= 0 ? 2 : 1, ready, "the data connection from the server");
        if (!ready[0] && ready[1]) {
            reply_class = read_reply_class(s);
            if (reply_class == 1) {
                reply_class = 0;   // one more preliminary reply: the wait goes on
                continue;
            }
            // A success before the data connection: a server with nothing to send says so, but
            // one that answers before it connects still sends the data. It is given a moment.
            bool connecting = false;
            if (reply_class == 2 && platform::wait_readable_set(&listening, 1, &connecting, final_first_grace_ms) == 1 &&
                connecting)
                continue;
            show_failed_transfer_reply(s, reply_class);
            close_data_socket(s);
            return -1;
        }
        socket_address peer{};
        int fd = net::accept_from(listening, &peer.storage);
        if (fd < 0) {
            report_error("ftp: accept");
            close_data_socket(s);
            return -1;
        }
        // Only the server we are talking to may deliver the data.
        if (!peer.same_host(s.peer_control_address)) {
            close(fd);
            continue;
        }
        close(listening);
        s.data_socket = fd;
        // reply_class, when not 0, is the final reply that came before the connection.
        return fd;
    }
}
