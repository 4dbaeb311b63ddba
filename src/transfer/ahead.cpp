#include "transfer/ahead.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/ahead.h"
#include "transfer/data.h"

namespace {

// PORT and RETR leave in one segment: written one by one, the second would wait for the
// acknowledgement of the first (small segments are held while one is unacknowledged),
// which costs the round trip the mode is to save.
class one_segment {
public:
    explicit one_segment(int fd) : fd_(fd) { set(1); }
    ~one_segment() { set(0); }
    one_segment(const one_segment&) = delete;
    one_segment& operator=(const one_segment&) = delete;
private:
    void set(int on) { if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
    int fd_;
};

// The listener and its PORT (or EPRT) for the next transfer, written ahead with its verb.
void prepare_active(session& s, const next_transfer& next)
{
    one_segment together(s.control_socket);
    std::string port_command;
    if (make_active_listener(s, port_command) != transfer_end::done || s.data_socket < 0) {
        if (s.data_socket >= 0) close(s.data_socket);
        s.data_socket = -1;
        drain_ahead(s);
        return;
    }
    prepared_transfer p;
    p.verb = next.verb;
    p.remote = next.remote;
    p.listener = s.data_socket;
    p.set_up = write_ahead(s, port_command);
    s.ahead.prepared = p;
    if (!p.set_up) {
        drain_ahead(s);   // closes the listener
        return;
    }
    s.ahead.prepared.verb_ticket = write_ahead(s, next.verb + " " + next.remote);
    if (s.ahead.prepared.verb_ticket) s.ahead.written++;
    else drain_ahead(s);
}

}  // namespace

void send_ahead_at_end_of_data(session& s, bool clean, const next_transfer* next, int drains_at_start)
{
    // Only from a clean state: after any surprise the command goes on in lock-step.
    if (!s.config.pipeline || next == nullptr || !clean || s.control_socket < 0) return;
    if (drain_count(s) != drains_at_start) return;
    if (owed_replies(s) != 0 || s.restart_offset != 0 || s.data_socket >= 0) return;
    // A TYPE between the two would be one more command to write; such a switch goes in
    // lock-step.
    const int type = next->type == type_unset ? type_image : next->type;
    if (type != s.current_type) return;
    if (s.config.passive) {
        // The same verb as the set-up will send (EPSV on an IPv6 connection).
        prepared_transfer p;
        p.verb = next->verb;
        p.remote = next->remote;
        p.set_up = write_ahead(s, s.peer_control_address.is_v6() ? "EPSV" : "PASV");
        if (!p.set_up) return;
        s.ahead.prepared = p;
        s.ahead.written++;
        return;
    }
    // The default data port (sendport off) names no PORT to write.
    if (s.config.use_port == 0) return;
    prepare_active(s, *next);
}

bool claim_prepared(session& s, const char* verb, const char* remote, prepared_transfer& out)
{
    prepared_transfer& p = s.ahead.prepared;
    if (!p.set_up) return false;
    if (p.verb != verb || remote == nullptr || p.remote != remote) {
        drain_ahead(s);
        return false;
    }
    out = p;
    p = prepared_transfer{};
    return true;
}

int send_ahead_count(const session& s) { return s.ahead.written; }
