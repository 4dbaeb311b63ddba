// Making and ending control connections: connect_control, the system-type check, and the
// clean-up after a server went away.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/command.h"
#include "control/connection.h"
#include "control/reply.h"
#include "state/scoped.h"
#include "state/state.h"
#include "platform/net.h"
#include "platform/system.h"
#include "platform/terminal_text.h"

namespace {

// The result of resolving the host word: its official name and every address of either
// family, in the resolver's order.
struct resolved_host {
    std::string official_name;
    std::vector<socket_address> addresses;
};

bool resolve(const char* host, resolved_host& out)
{
    in_addr literal{};
    if (inet_aton(host, &literal)) {
        socket_address a;
        a.v4().sin_family = AF_INET;
        a.v4().sin_addr = literal;
        out.official_name = host;
        out.addresses.push_back(a);
        return true;
    }
    // An IPv6 literal may come in brackets, as in a URL; the brackets hold nothing else.
    std::string name = host;
    const bool bracketed = name.size() > 2 && name.front() == '[' && name.back() == ']';
    if (bracketed) name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = bracketed ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME | (bracketed ? AI_NUMERICHOST : 0);
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
    out.official_name = list->ai_canonname ? list->ai_canonname : name;
    for (addrinfo* a = list; a; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        socket_address addr;
        std::memcpy(&addr.storage, a->ai_addr, a->ai_addrlen);
        bool seen = false;
        for (const socket_address& s : out.addresses) seen = seen || s.same_host(addr);
        if (!seen) out.addresses.push_back(addr);
    }
    freeaddrinfo(list);
    return !out.addresses.empty();
}

// A control socket of `family`. SO_REUSEADDR lets the active-mode data connection bind the
// control connection's own local port.
int new_control_socket(session& owner, int family)
{
    int s = socket(family, SOCK_STREAM, 0);
    if (s < 0) return -1;
    forget_reply_input(owner, s);   // the number may be that of a closed connection
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return s;
}

// Seconds of silence on the control connection before keep-alive probes start, the time
// between probes, and the probes left unanswered before the connection counts as lost.
// A firewall or NAT device that drops idle connections then keeps this one during a long
// transfer, and the final reply still arrives.
constexpr int keepalive_idle_seconds = 60;
constexpr int keepalive_interval_seconds = 20;
constexpr int keepalive_probes = 6;

void keep_alive(const session& s, int fd)
{
    int on = 1;
    bool ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
    ok = ok && setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_seconds, sizeof(int)) == 0;
    ok = ok && setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_seconds, sizeof(int)) == 0;
    ok = ok && setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probes, sizeof(int)) == 0;
    if (!ok && s.config.debug) report_error("ftp: setsockopt (keep-alive)");
}

// Closes a socket that is not handed on, on every way out (an interrupt included).
class socket_guard {
public:
    explicit socket_guard(int fd) : fd_(fd) {}
    ~socket_guard()
    {
        if (fd_ >= 0) close(fd_);
    }
    socket_guard(const socket_guard&) = delete;
    socket_guard& operator=(const socket_guard&) = delete;
    int get() const { return fd_; }
    void reset(int fd)
    {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
private:
    int fd_;
};

// Undoes a half-made connection when the greeting fails or is interrupted: the socket is
// closed unless the reply reader's clean-up of a lost server has closed it already.
class greeting_guard {
public:
    explicit greeting_guard(session& s) : s_(s), fd_(s.control_socket) {}
    ~greeting_guard()
    {
        if (!armed_) return;
        if (s_.control_socket == fd_) s_.control_socket = -1;
        close(fd_);
    }
    greeting_guard(const greeting_guard&) = delete;
    greeting_guard& operator=(const greeting_guard&) = delete;
    void dismiss() { armed_ = false; }
private:
    session& s_;
    int fd_;
    bool armed_ = true;
};

void show_system_type(const session& s, bool loud)
{
    const std::string& text = s.reply_text;
    std::string name = text.size() > 4 ? text.substr(4) : std::string();
    std::size_t end = name.find(' ');
    if (end == std::string::npos) end = name.find('\r');
    if (end != std::string::npos) {
        if (end > 0 && name[end - 1] == '.') end--;
        name.erase(end);
    }
    if (loud) printf("Remote system type is %s.\n", terminal::shown(stdout, name).c_str());
}

}  // namespace

bool check_system_type(session& s)
{
    scoped_value<int> quiet(s.config.verbose);
    const int saved_verbose = quiet.saved();
    if (s.config.debug == 0) s.config.verbose = -1;
    const int reply_class = send_command(s, "SYST");
    // Some servers answer SYST only after a login; the login commands ask again then.
    s.system_type_known = reply_class == 2 ? 1 : 0;
    if (reply_class == 2 && saved_verbose != 0) show_system_type(s, true);
    if (s.reply_text.compare(0, 17, "215 UNIX Type: L8") == 0) {
        s.unix_server = 1;
        s.transfer_type = type_unset;
        if (saved_verbose != 0) printf("Using %s mode to transfer files.\n", "binary");
    } else {
        s.unix_server = 0;
        if (saved_verbose != 0 && s.reply_text.compare(0, 10, "215 TOPS20") == 0)
            printf("Remember to set tenex mode when transfering binary files from this machine.\n");
    }
    // A server gone meanwhile is a lost connection all the same.
    return s.is_connected != 0;
}

namespace {

// Reports a failed system call of the connect (errno) and marks the attempt as made without
// a reply; the value connect_control returns then.
const char* connect_failed(session& s, const char* label)
{
    report_error(label);
    s.reply_code = reply_none;
    return nullptr;
}

}  // namespace

const char* connect_control(session& s, const char* host, uint16_t port)
{
    s.peer_control_address = socket_address{};
    resolved_host target;
    if (!resolve(host, target)) {
        if (platform::output_streams_share_terminal()) {
            report_message("ftp: %s: ", host);
            fflush(stderr);
            printf("unknown host\n");
        } else {
            report_message("ftp: %s: unknown host\n", host);
        }
        s.reply_code = reply_none;
        return nullptr;
    }
    assign_limited(s.host_name, target.official_name, host_name_limit);

    socket_guard sock(new_control_socket(s, target.addresses[0].family()));
    if (sock.get() < 0) {
        return connect_failed(s, "ftp: socket");
    }
    socket_address& peer = s.peer_control_address;
    std::size_t next = 0;
    peer = target.addresses[next++];
    peer.set_port(port);
    while (net::connect_to(sock.get(), peer.get(), peer.length(), "the connection to the server") != 0) {
        if (next < target.addresses.size()) {
            int err = errno;
            std::string label = std::string("ftp: connect to address ") + net::numeric_host(peer.get());
            // The next address may answer: only the last refusal fails the open.
            report_error_code(label.c_str(), err);
            peer = target.addresses[next++];
            peer.set_port(port);
            printf("Trying %s...\n", net::numeric_host(peer.get()));
            fflush(stdout);
            sock.reset(new_control_socket(s, peer.family()));
            if (sock.get() < 0) {
                return connect_failed(s, "ftp: socket");
            }
            continue;
        }
        return connect_failed(s, "ftp: connect");
    }
    socklen_t len = sizeof s.local_control_address.storage;
    if (getsockname(sock.get(), s.local_control_address.get(), &len) < 0) {
        return connect_failed(s, "ftp: getsockname");
    }
    s.control_socket = sock.release();
    if (s.config.verbose != 0) {
        printf("Connected to %s.\n", s.host_name.c_str());
        fflush(stdout);
    }

    greeting_guard guard(s);
    if (read_reply_class(s) > 2) {
        s.reply_code = reply_none;
        return nullptr;  // the guard closes the socket
    }
    guard.dismiss();
    int on = 1;
    if (setsockopt(s.control_socket, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) < 0 && s.config.debug) {
        report_error("ftp: setsockopt");   // a note for debugging; the connection stands
    }
    keep_alive(s, s.control_socket);
    return s.host_name.c_str();
}

