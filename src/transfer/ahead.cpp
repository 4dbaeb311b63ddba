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

next_transfer_source offered;
int written_count = 0;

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

void send_ahead_at_end_of_data(bool clean)
{
    // Only from a clean state: after any surprise the command goes on in lock-step.
    if (!client.pipeline || !offered || !clean || client.conn.control_socket < 0) return;
    if (owed_replies() != 0 || client.restart_offset != 0 || client.data_socket >= 0) return;
    next_transfer next;
    if (!offered(next)) return;
    // A TYPE between the two would be one more command to write; such a switch goes in
    // lock-step.
    const int type = next.type == type_unset ? type_image : next.type;
    if (type != client.conn.current_type) return;
    writing_ahead early;
    if (client.passive) {
        // The same verb as the set-up will send (EPSV on an IPv6 connection).
        if (send_command(client.conn.peer_control_address.is_v6() ? "EPSV" : "PASV") == 2) written_count++;
        return;
    }
    // The default data port (sendport off) names no PORT to write.
    if (client.use_port == 0) return;
    one_segment together(client.conn.control_socket);
    if (!open_data_connection() || client.data_socket < 0) {
        if (client.data_socket >= 0) close(client.data_socket);
        client.data_socket = -1;
        drain_ahead();
        return;
    }
    // The PORT (or EPRT) just written is the last command owed.
    set_ahead_listener(client.data_socket, last_written_ahead());
    if (send_command("%s %s", next.verb.c_str(), next.remote.c_str()) == 2) written_count++;
    else drain_ahead();
}

int send_ahead_count() { return written_count; }
