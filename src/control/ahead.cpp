// The owed replies of commands written ahead, in the order they were written.
#include "control/ahead.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "control/reply.h"
#include "control/secure.h"
#include "platform/interrupt.h"
#include "state/state.h"

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

bool is_transfer_command(const std::string& text)
{
    for (const char* verb : {"RETR", "STOR", "STOU", "APPE", "NLST", "LIST"})
        if (starts_with(text, verb) && (text.size() == 4 || text[4] == ' ')) return true;
    return false;
}

// Replies owed on a connection that has gone (or changed) are never coming.
void forget_if_gone(session& s)
{
    if (!s.ahead.owed.empty() && s.ahead.owed.front().socket != s.control_socket) s.ahead.owed.clear();
}

void close_listener(session& s)
{
    if (s.ahead.listener >= 0 && s.data_socket == s.ahead.listener) {
        close(s.ahead.listener);
        s.data_socket = -1;
    }
    s.ahead.listener = -1;
    s.ahead.listener_port.clear();
}

}  // namespace

bool write_ahead(session& s, const std::string& text)
{
    if (s.control_socket < 0) return false;
    forget_if_gone(s);
    if (!secure_command(s, text.c_str())) return false;
    s.ahead.owed.push_back({s.ahead.next_number++, text, s.control_socket, is_transfer_command(text), 0, std::string()});
    s.reply_pending = 1;
    return true;
}

writing_ahead::writing_ahead(session& s) : s_(s) { s_.ahead.write_only_depth++; }
writing_ahead::~writing_ahead() { s_.ahead.write_only_depth--; }
bool writing_ahead_now(const session& s) { return s.ahead.write_only_depth > 0; }

std::string last_written_ahead(const session& s) { return s.ahead.owed.empty() ? std::string() : s.ahead.owed.back().text; }

int owed_replies(session& s)
{
    forget_if_gone(s);
    return static_cast<int>(s.ahead.owed.size());
}

ahead_reply take_ahead(session& s, const std::string& text)
{
    forget_if_gone(s);
    if (s.ahead.owed.empty()) return ahead_reply::not_owed;
    if (s.ahead.owed.front().text == text) {
        const owed_command c = s.ahead.owed.front();
        s.ahead.owed.pop_front();
        if (c.early_code == 0) return ahead_reply::reply_to_read;
        s.reply_code = c.early_code;
        s.reply_text = c.early_text;
        // Its final reply is still to come.
        s.reply_pending = 1;
        return ahead_reply::preliminary_read;
    }
    drain_ahead(s);
    return ahead_reply::not_owed;
}

bool note_early_preliminary(session& s)
{
    forget_if_gone(s);
    if (s.ahead.owed.empty() || !is_transfer_command(s.ahead.owed.front().text) || s.ahead.owed.front().early_code != 0) return false;
    if (s.reply_code < 100 || s.reply_code > 199) return false;
    s.ahead.owed.front().early_code = s.reply_code;
    s.ahead.owed.front().early_text = s.reply_text;
    s.ahead.drains++;
    return true;
}

bool drain_ahead(session& s)
{
    forget_if_gone(s);
    if (s.ahead.owed.empty()) {
        close_listener(s);
        return true;
    }
    // A transfer asked for ahead would connect to the s.ahead.listener: closing it makes the server
    // fail that transfer with a reply instead of sending (or waiting for) data.
    bool transfer_owed = false;
    for (const owed_command& c : s.ahead.owed) transfer_owed = transfer_owed || is_transfer_command(c.text);
    if (transfer_owed) close_listener(s);
    s.ahead.drains++;
    interrupts::count_scope counting(true, 0);
    // What these replies refuse was asked for ahead of its turn, and is asked for again in
    // lock-step (or not at all, when the command stops): that try counts, these do not.
    while (!s.ahead.owed.empty() && s.control_socket >= 0 && s.ahead.owed.front().socket == s.control_socket) {
        s.ahead.owed.pop_front();
        s.reply_pending = 1;
        while (read_reply_class(s) == 1 && s.control_socket >= 0) {
        }
    }
    s.ahead.owed.clear();
    close_listener(s);
    // A connection lost on the way is a failure whatever was being read.
    return s.control_socket >= 0;
}

int drain_count(const session& s) { return s.ahead.drains; }

void forget_early_answered(session& s)
{
    forget_if_gone(s);
    if (!s.ahead.owed.empty() && s.ahead.owed.front().early_code != 0) s.ahead.owed.pop_front();
}

void set_ahead_listener(session& s, int fd, const std::string& port_text)
{
    s.ahead.listener = fd;
    s.ahead.listener_port = port_text;
}

bool take_ahead_listener(session& s, int fd, std::string& port_text)
{
    if (fd < 0 || fd != s.ahead.listener) return false;
    port_text = s.ahead.listener_port;
    s.ahead.listener = -1;
    s.ahead.listener_port.clear();
    return true;
}
