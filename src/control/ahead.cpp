// The owed replies of commands written ahead, in the order they were written.
#include "control/ahead.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "control/secure.h"
#include "platform/interrupt.h"

namespace {

// Replies owed on a connection that has gone (or changed) are never coming.
void forget_if_gone(session& s)
{
    if (!s.ahead.owed.empty() && s.ahead.owed.front().socket != s.control_socket) s.ahead.owed.clear();
}

// The prepared transfer is given up: its listener is closed, so the server fails a transfer
// asked for ahead with a reply instead of sending (or waiting for) data.
void drop_prepared(session& s)
{
    prepared_transfer& p = s.ahead.prepared;
    if (p.listener >= 0 && s.data_socket == p.listener) {
        close(p.listener);
        s.data_socket = -1;
    }
    p = prepared_transfer{};
}

reply not_owed_any_more()
{
    reply r;
    r.code = reply_none;
    return r;
}

}  // namespace

bool is_transfer_verb(const char* text)
{
    for (const char* verb : {"RETR", "STOR", "STOU", "APPE", "NLST", "LIST"}) {
        const std::size_t n = strlen(verb);
        if (strncasecmp(text, verb, n) == 0 && (text[n] == '\0' || text[n] == ' ')) return true;
    }
    return false;
}

ticket write_ahead(session& s, const std::string& text)
{
    if (s.control_socket < 0) return {};
    forget_if_gone(s);
    trace_command(s, text.c_str());
    if (!command_sendable(s, text.c_str())) return {};
    if (secure_command(s, text.c_str()) != line_sent::sent) return {};
    const ticket t{s.ahead.next_number++};
    s.ahead.owed.push_back({t.number, s.control_socket, is_transfer_verb(text.c_str()), 0, std::string()});
    s.reply_pending = 1;
    return t;
}

bool owed(const session& s, ticket t)
{
    for (const owed_command& c : s.ahead.owed)
        if (c.number == t.number && c.socket == s.control_socket) return true;
    return false;
}

reply await(session& s, ticket t)
{
    forget_if_gone(s);
    if (!t || s.ahead.owed.empty() || s.ahead.owed.front().number != t.number) return not_owed_any_more();
    const owed_command c = s.ahead.owed.front();
    s.ahead.owed.pop_front();
    if (c.early_code != 0) {
        // Its preliminary reply came early; its final reply is still to come.
        s.reply_code = c.early_code;
        s.reply_text = c.early_text;
        s.reply_pending = 1;
        reply r;
        r.reply_class = 1;
        r.code = c.early_code;
        r.text = c.early_text;
        return r;
    }
    s.reply_pending = 1;
    reply r = read_reply(s);
    if (r.reply_class == 1 && !c.transfer && !s.ahead.owed.empty() && s.ahead.owed.front().transfer &&
        s.ahead.owed.front().early_code == 0) {
        s.ahead.owed.front().early_code = r.code;
        s.ahead.owed.front().early_text = r.text;
        s.ahead.drains++;
        s.reply_pending = 1;
        r = read_reply(s);
    }
    return r;
}

bool answered_early(const session& s, ticket t)
{
    for (const owed_command& c : s.ahead.owed)
        if (c.number == t.number) return c.early_code != 0;
    return false;
}

void forget_owed(session& s, ticket t)
{
    for (auto it = s.ahead.owed.begin(); it != s.ahead.owed.end(); ++it) {
        if (it->number != t.number) continue;
        s.ahead.owed.erase(it);
        return;
    }
}

int owed_replies(session& s)
{
    forget_if_gone(s);
    return static_cast<int>(s.ahead.owed.size());
}

bool drain_ahead(session& s)
{
    forget_if_gone(s);
    drop_prepared(s);
    if (s.ahead.owed.empty()) return true;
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
    // A connection lost on the way is a failure whatever was being read.
    return s.control_socket >= 0;
}

int drain_count(const session& s) { return s.ahead.drains; }
