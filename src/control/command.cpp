// Sending one command on the live control connection and reading its reply as one
// exchange that an interrupt cannot split.
#include "control/command.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <strings.h>

#include "control/ahead.h"
#include "control/reply.h"
#include "interpreter/remote_names.h"
#include "control/secure.h"
#include "state/state.h"
#include "platform/interrupt.h"
#include "platform/net.h"
#include "platform/system.h"

namespace {

constexpr std::size_t command_buffer_size = control_line_limit + 1;

// The debug trace of a command; a password never appears in it.
void echo_command(const session& s, const char* text)
{
    if (s.config.tag_with_host) printf("%s ", s.host_name.c_str());
    printf("---> ");
    if (strncmp(text, "PASS ", 5) == 0) printf("PASS XXXX");
    else printf("%s", text);
    printf("\n");
    fflush(stdout);
}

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

reply exchange(session& s, const char* text, const char* search_key)
{
    interrupts::set_count(0);
    reply not_sent;
    // A command written ahead has only its reply still to come, or only its final reply when
    // its preliminary one came early.
    const bool was_connected = s.control_socket != -1;
    const ahead_reply owed = was_connected && !writing_ahead_now(s) ? take_ahead(s, text) : ahead_reply::not_owed;
    if (owed == ahead_reply::preliminary_read) {
        not_sent.reply_class = 1;
        not_sent.code = s.reply_code;
        not_sent.text = s.reply_text;
        return not_sent;
    }
    // The owed replies read before this command may have found the server gone.
    if (was_connected && s.control_socket == -1) {
        not_sent.reply_class = 4;
        not_sent.code = 421;
        not_sent.lost = true;
        return not_sent;
    }
    bool written = owed == ahead_reply::reply_to_read;
    if (s.config.debug && !written) echo_command(s, text);
    if (s.control_socket == -1) {
        // No system call failed here: errno would be some earlier call's.
        report_message("No control connection for command\n");
        s.reply_code = reply_none;
        not_sent.code = reply_none;
        return not_sent;
    }
    // A line end inside the text would put a second command on the connection, out of
    // reach of the reply reading that belongs to this one.
    if (strpbrk(text, "\r\n") != nullptr) {
        report_message("ftp: command not sent: it contains a line break\n");
        s.reply_code = reply_none;
        not_sent.code = reply_none;
        not_sent.refused_here = true;
        return not_sent;
    }

    if (may_change_remote_names(text)) remote_names::invalidate();

    if (writing_ahead_now(s)) {
        if (!write_ahead(s, text)) return not_sent;
        s.reply_code = 200;
        not_sent.reply_class = 2;
        not_sent.code = 200;
        return not_sent;
    }

    interrupts::count_scope scope;
    reply answer;
    for (;;) {
        if (!written && !secure_command(s, text)) return not_sent;
        written = false;
        s.reply_pending = 1;
        answer = read_reply(s, strcmp(text, "QUIT") == 0, search_key);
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
    return answer;
}

int socket_putc(int byte, int fd)
{
    unsigned char b = static_cast<unsigned char>(byte);
    return net::send_all(fd, &b, 1) == 1 ? b : -1;
}
