// Sending one command on the live control connection and reading its reply as one
// exchange that an interrupt cannot split.
#include "control/command.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <strings.h>

#include "control/ahead.h"
#include "control/drop.h"
#include "control/reply.h"
#include "interpreter/remote_names.h"
#include "control/secure.h"
#include "control/step.h"
#include "state/state.h"
#include "platform/interrupt.h"
#include "platform/net.h"
#include "platform/system.h"

namespace {

constexpr std::size_t command_buffer_size = control_line_limit + 1;

// Commands after which the remote working directory, or what is in it, may be different: the
// names kept for completion are dropped. Whoever sends them (a command, quote, a macro).
bool may_change_remote_names(const char* text)
{
    static const char* const verbs[] = {"CWD", "CDUP", "XCWD", "XCUP", "STOR", "STOU", "APPE",
                                        "DELE", "RNTO", "MKD", "XMKD", "RMD", "XRMD", "SITE",
                                        "USER", "PASS", "ACCT", "REIN", "SMNT"};
    std::size_t n = strcspn(text, " ");
    for (const char* v : verbs)
        if (strlen(v) == n && strncasecmp(text, v, n) == 0) return true;
    return false;
}

}  // namespace

int send_command(session& s, const char* format, ...)
{
    char text[command_buffer_size];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return exchange(s, text).reply_class;
}

reply exchange(session& s, const char* text, const char* search_key, bool as_typed)
{
    interrupts::set_count(0);
    reply not_sent;
    // Replies still owed to commands written ahead come first: this command is not one of
    // them.
    const bool was_connected = s.control_socket != -1;
    if (was_connected && owed_replies(s) > 0) drain_ahead(s);
    // The owed replies read before this command may have found the server gone.
    if (was_connected && s.control_socket == -1) {
        not_sent.reply_class = 4;
        not_sent.code = 421;
        not_sent.lost = true;
        return not_sent;
    }
    trace_command(s, text);
    if (s.control_socket == -1) {
        // No system call failed here: errno would be some earlier call's.
        report_message("No control connection for command\n");
        s.reply_code = reply_none;
        not_sent.code = reply_none;
        return not_sent;
    }
    if (!command_sendable(s, text)) {
        not_sent.code = reply_none;
        not_sent.refused_here = true;
        return not_sent;
    }

    if (may_change_remote_names(text)) remote_names::invalidate();

    interrupts::count_scope scope;
    reply answer;
    for (;;) {
        const line_sent sent = secure_command(s, text);
        if (sent == line_sent::not_protected) return not_sent;
        s.reply_pending = 1;
        answer = read_reply(s, strcmp(text, "QUIT") == 0, search_key);
        if (sent == line_sent::send_failed && !answer.lost && answer.reply_class != 0) {
            // The connection took no command; what was read was the server's last word before
            // it went (or a reply owed to nothing): the server is gone all the same.
            lose_connection(s);
            answer.lost = true;
            answer.reply_class = 4;
        }
        // A server that does not take ENC gets the same command once more under MIC.
        if (answer.code == 533 && s.control_level == level_private && line_protection(s) != nullptr) {
            report_message("ENC command not supported at server; retrying under MIC...\n");
            s.control_level = level_safe;
            // The commands written ahead under ENC are refused too: their replies go first.
            drain_ahead(s);
            continue;
        }
        break;
    }
    scope.finish();
    if (!as_typed && reply_out_of_step(text, answer)) return fall_out_of_step(s, text, answer);
    return answer;
}
