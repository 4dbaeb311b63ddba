#include "transfer/ahead.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "control/ahead.h"
#include "control/command.h"
#include "state/state.h"
#include "transfer/data.h"

namespace {

// The next transfers of the running multiple-file command (offering_next), owned by it.
next_transfer_source offered;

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

}  // namespace

offering_next::offering_next(next_transfer_source source) : saved_(std::move(offered))
{
    offered = std::move(source);
}

offering_next::~offering_next() { offered = std::move(saved_); }

void send_ahead_at_end_of_data(session& s, bool clean)
{
    // Only from a clean state: after any surprise the command goes on in lock-step.
    if (!s.config.pipeline || !offered || !clean || s.control_socket < 0) return;
    if (owed_replies(s) != 0 || s.restart_offset != 0 || s.data_socket >= 0) return;
    next_transfer next;
    if (!offered(next)) return;
    // A TYPE between the two would be one more command to write; such a switch goes in
    // lock-step.
    const int type = next.type == type_unset ? type_image : next.type;
    if (type != s.current_type) return;
    writing_ahead early(s);
    if (s.config.passive) {
        // The same verb as the set-up will send (EPSV on an IPv6 connection).
        if (send_command(s, s.peer_control_address.is_v6() ? "EPSV" : "PASV") == 2) s.ahead.written++;
        return;
    }
    // The default data port (sendport off) names no PORT to write.
    if (s.config.use_port == 0) return;
    one_segment together(s.control_socket);
    if (open_data_connection(s) != transfer_end::done || s.data_socket < 0) {
        if (s.data_socket >= 0) close(s.data_socket);
        s.data_socket = -1;
        drain_ahead(s);
        return;
    }
    // The PORT (or EPRT) just written is the last command owed.
    set_ahead_listener(s, s.data_socket, last_written_ahead(s));
    if (send_command(s, "%s %s", next.verb.c_str(), next.remote.c_str()) == 2) s.ahead.written++;
    else drain_ahead(s);
}

int send_ahead_count(const session& s) { return s.ahead.written; }
