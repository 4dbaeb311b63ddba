// The owed replies of commands written ahead, in the order they were written.
#include "control/ahead.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>

#include "control/reply.h"
#include "control/secure.h"
#include "platform/exit_status.h"
#include "platform/interrupt.h"
#include "state/state.h"

namespace {

struct owed_command {
    std::string text;
    int socket;                // the control connection it was written on
    int early_code = 0;        // its preliminary reply, when that came before its turn
    std::string early_text;
};

std::deque<owed_command> owed;
int write_only_depth = 0;
int listener = -1;
std::string listener_port;
int drains = 0;

bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

bool is_transfer_command(const std::string& text)
{
    for (const char* verb : {"RETR", "STOR", "STOU", "APPE", "NLST", "LIST"})
        if (starts_with(text, verb) && (text.size() == 4 || text[4] == ' ')) return true;
    return false;
}

// Replies owed on a connection that has gone (or changed) are never coming.
void forget_if_gone()
{
    if (!owed.empty() && owed.front().socket != client.conn.control_socket) owed.clear();
}

void close_listener()
{
    if (listener >= 0 && client.data_socket == listener) {
        close(listener);
        client.data_socket = -1;
    }
    listener = -1;
    listener_port.clear();
}

}  // namespace

bool write_ahead(const std::string& text)
{
    if (client.conn.control_socket < 0) return false;
    forget_if_gone();
    if (!secure_command(text.c_str())) return false;
    owed.push_back({text, client.conn.control_socket, 0, std::string()});
    client.conn.reply_pending = 1;
    return true;
}

writing_ahead::writing_ahead() { write_only_depth++; }
writing_ahead::~writing_ahead() { write_only_depth--; }
bool writing_ahead_now() { return write_only_depth > 0; }

std::string last_written_ahead() { return owed.empty() ? std::string() : owed.back().text; }

int owed_replies()
{
    forget_if_gone();
    return static_cast<int>(owed.size());
}

ahead_reply take_ahead(const std::string& text)
{
    forget_if_gone();
    if (owed.empty()) return ahead_reply::not_owed;
    if (owed.front().text == text) {
        const owed_command c = owed.front();
        owed.pop_front();
        if (c.early_code == 0) return ahead_reply::reply_to_read;
        client.reply_code = c.early_code;
        client.reply_text = c.early_text;
        // Its final reply is still to come.
        client.conn.reply_pending = 1;
        return ahead_reply::preliminary_read;
    }
    drain_ahead();
    return ahead_reply::not_owed;
}

bool note_early_preliminary()
{
    forget_if_gone();
    if (owed.empty() || !is_transfer_command(owed.front().text) || owed.front().early_code != 0) return false;
    if (client.reply_code < 100 || client.reply_code > 199) return false;
    owed.front().early_code = client.reply_code;
    owed.front().early_text = client.reply_text;
    drains++;
    return true;
}

void drain_ahead()
{
    forget_if_gone();
    if (owed.empty()) {
        close_listener();
        return;
    }
    // A transfer asked for ahead would connect to the listener: closing it makes the server
    // fail that transfer with a reply instead of sending (or waiting for) data.
    bool transfer_owed = false;
    for (const owed_command& c : owed) transfer_owed = transfer_owed || is_transfer_command(c.text);
    if (transfer_owed) close_listener();
    drains++;
    interrupts::count_scope counting(true, 0);
    {
        // What these replies refuse was asked for ahead of its turn, and is asked for again in
        // lock-step (or not at all, when the command stops): that try counts, these do not.
        exit_status::uncounted not_the_users;
        while (!owed.empty() && client.conn.control_socket >= 0 &&
               owed.front().socket == client.conn.control_socket) {
            owed.pop_front();
            client.conn.reply_pending = 1;
            while (read_reply(false) == 1 && client.conn.control_socket >= 0) {
            }
        }
    }
    // A connection lost on the way is a failure whatever was being read.
    if (client.conn.control_socket < 0) exit_status::note_failure();
    owed.clear();
    close_listener();
}

int drain_count() { return drains; }

void forget_early_answered()
{
    forget_if_gone();
    if (!owed.empty() && owed.front().early_code != 0) owed.pop_front();
}

void set_ahead_listener(int fd, const std::string& port_text)
{
    listener = fd;
    listener_port = port_text;
}

bool take_ahead_listener(int fd, std::string& port_text)
{
    if (fd < 0 || fd != listener) return false;
    port_text = listener_port;
    listener = -1;
    listener_port.clear();
    return true;
}
