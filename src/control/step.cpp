// Getting back in step with a server whose replies no longer match the commands.
#include "control/step.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "control/ahead.h"
#include "control/secure.h"
#include "platform/system.h"
#include "platform/wait.h"
#include "platform/terminal_text.h"

namespace {

// Replies read while getting back in step before the NOOP's own is given up on: a server that
// keeps sending replies of its own is not followed for ever.
constexpr int resync_reply_limit = 16;

// After a reply that may be the NOOP's, the time another may still come in (the NOOP's own,
// when that one answered some command before it).
constexpr int settle_milliseconds = 300;

// Reads the replies that arrive within `ms` of each other (0: those already there, as `reset`
// does); false when the server went.
bool read_waiting_replies(session& s, int ms)
{
    for (int i = 0; i < resync_reply_limit; i++) {
        int fd = s.control_socket;
        if (fd < 0) return false;
        bool ready = false;
        const int r = control_input_buffered(s) ? 1 : platform::wait_readable_set(&fd, 1, &ready, ms);
        if (r <= 0) return true;
        if (read_reply(s).lost) return false;
    }
    return true;
}

}  // namespace

bool reply_out_of_step(const char* text, const reply& r)
{
    if (r.lost || r.reply_class == 0 || r.reply_class >= 4) return false;
    // REIN may answer 120 (ready in a while) before its 220.
    if (strncasecmp(text, "REIN", 4) == 0) return false;
    if (is_transfer_verb(text)) return r.reply_class != 1;
    return r.reply_class == 1;
}

reply fall_out_of_step(session& s, const char* what, reply r)
{
    // A password or an account is not repeated: the verb alone names those.
    std::string command = what;
    if (strncasecmp(what, "PASS", 4) == 0 || strncasecmp(what, "ACCT", 4) == 0) command.resize(4);
    report_message("ftp: the reply \"%s\" does not answer %s; reading up to a NOOP to get back in step\n",
                   terminal::shown(stderr, r.text.substr(0, r.text.find_first_of("\r\n"))).c_str(),
                   terminal::shown(stderr, command).c_str());
    r.reply_class = 4;
    r.out_of_step = true;
    // A data connection of the transfer is given up first: a server still sending on it would
    // not answer the NOOP.
    if (s.data_socket >= 0) {
        close(s.data_socket);
        s.data_socket = -1;
    }
    const bool still_there = drain_ahead(s) && read_waiting_replies(s, 0) &&
                             secure_command(s, "NOOP") == line_sent::sent;
    // Up to a 200 (the NOOP's, or one more reply to an earlier command: what follows it
    // within a moment is read too).
    bool in_step = false;
    for (int i = 0; still_there && !in_step && i < resync_reply_limit; i++) {
        s.reply_pending = 1;
        const reply answer = read_reply(s);
        if (answer.lost) break;
        in_step = answer.code == 200 && read_waiting_replies(s, settle_milliseconds);
    }
    if (!s.is_connected || s.control_socket < 0) r.lost = true;
    // The session's record of the last reply is the one that was out of step.
    s.reply_code = r.code;
    s.reply_text = r.text;
    return r;
}
