// Writing command lines on the control connection, clear or protected (MIC at safe, ENC at
// private), and unsealing the protected replies 631, 632 and 633.
#include "control/secure.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "state/state.h"
#include "platform/net.h"
#include "platform/system.h"
#include "security/base64.h"
#include "platform/terminal_text.h"
#include "security/mechanism.h"

namespace {

// The work areas of a protected line: the sealed token and its base64 text each get the
// room of one control line, the text with its NUL.
constexpr std::size_t work_area_size = control_line_limit + 1;
// Longest plaintext reply line that fits that room with CR LF and a NUL.
constexpr std::size_t reply_plaintext_limit = work_area_size - 3;

// Writes `text` as it is, then CR LF; a "%" in it is not interpreted. False when the
// connection did not take it all.
bool write_clear_line(session& s, const char* text)
{
    if (strlen(text) + 2 <= control_line_limit) return control_printf(s, "%s\r\n", text);
    return control_printf(s, "%s", text) && control_printf(s, "\r\n");
}

// The command as traces show it: a password never appears.
const char* traced_text(const char* text) { return strncmp(text, "PASS ", 5) == 0 ? "PASS XXXX" : text; }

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

}  // namespace

bool control_printf(session& s, const char* format, ...)
{
    char buf[control_line_limit + 1];
    va_list ap;
    va_start(ap, format);
    int len = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    const int fd = s.control_socket;
    if (len < 0 || fd < 0) return false;
    std::size_t n = static_cast<std::size_t>(len) < sizeof buf ? static_cast<std::size_t>(len) : sizeof buf - 1;
    if (security::mechanism* m = socket_protection(s)) return m->write(fd, buf, n) == static_cast<ssize_t>(n);
    return net::send_all(fd, buf, n) == static_cast<ssize_t>(n);
}

bool command_sendable(session& s, const char* text)
{
    // A line end inside the text would put a second command on the connection, out of
    // reach of the reply reading that belongs to this one.
    if (strpbrk(text, "\r\n") == nullptr) return true;
    report_message("ftp: command not sent: it contains a line break\n");
    s.reply_code = reply_none;
    return false;
}

void trace_command(const session& s, const char* text)
{
    if (s.config.debug) echo_command(s, text);
}

int socket_putc(int byte, int fd)
{
    unsigned char b = static_cast<unsigned char>(byte);
    return net::send_all(fd, &b, 1) == 1 ? b : -1;
}

line_sent secure_command(session& s, const char* text)
{
    const int fd = s.control_socket;
    security::mechanism* mechanism = line_protection(s);
    if (mechanism == nullptr) return write_clear_line(s, text) ? line_sent::sent : line_sent::send_failed;
    const int level = s.control_level;
    const char* keyword = level == level_private ? "ENC" : "MIC";

    // The sealed message is the text and its NUL.
    std::vector<unsigned char> token;
    std::string error;
    const bool sealed = mechanism->protect_command(level, text, strlen(text) + 1, token, error);
    fflush(stdout);
    if (!sealed) {
        fputs(error.c_str(), stderr);
        return line_sent::not_protected;
    }
    if (s.config.debug) fprintf(stderr, "sealed (%s) %d bytes\n", keyword, static_cast<int>(token.size()));
    if (token.size() > work_area_size || base64_encoded_size(token.size()) + 1 > work_area_size) {
        fprintf(stderr, "Couldn't base 64 encode command (sealed command of %zu bytes is too long)\n",
                token.size());
        return line_sent::not_protected;
    }
    std::vector<char> encoded(base64_encoded_size(token.size()) + 1);
    std::size_t length = token.size();
    int code = base64_encode(token.data(), encoded.data(), length);
    if (code != 0) {
        fprintf(stderr, "Couldn't base 64 encode command (%s)\n", base64_error_text(code));
        return line_sent::not_protected;
    }
    // One send of the whole line: keyword, blank, text, CR LF.
    std::string line;
    line.reserve(length + 6);
    line.append(keyword).append(" ").append(encoded.data(), length);
    if (s.config.debug)
        fprintf(stderr, "secure_command(%s)\nencoding %d bytes %s %s\n", traced_text(text),
                static_cast<int>(length), keyword, encoded.data());
    line.append("\r\n");
    const bool all_sent = net::send_all(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return all_sent ? line_sent::sent : line_sent::send_failed;
}

bool unseal_reply(session& s, int code, const std::string& encoded, std::string& plain)
{
    std::vector<unsigned char> token(base64_decoded_bound(encoded.size()));
    std::size_t length = 0;
    int result = base64_decode(encoded.c_str(), token.data(), length);
    if (result != 0) {
        printf("Can't base 64 decode reply %d (%s)\n\"%s\"\n", code, base64_error_text(result),
               terminal::shown(stdout, encoded).c_str());
        fflush(stdout);
        return false;
    }
    // Where no mechanism protects the lines, a token is judged by one without a session,
    // which refuses it.
    security::mechanism* mechanism = line_protection(s);
    security::mechanism& judge = mechanism ? *mechanism : security::without_session();
    std::string text;
    std::string error;
    if (!judge.unprotect_reply(token.data(), length, reply_plaintext_limit, text, error)) {
        fflush(stdout);
        fputs(error.c_str(), stderr);
        return false;
    }
    // One line is read from the plaintext: up to its first LF (a C string also ends at a NUL).
    const char* p = text.data();
    std::size_t n = 0;
    while (n < text.size() && p[n] != '\n' && p[n] != '\0') n++;
    // The reader adds CR LF itself; a CR that ended the sealed line is not doubled.
    if (n < text.size() && p[n] == '\n' && n > 0 && p[n - 1] == '\r') n--;
    plain.assign(p, n);
    return true;
}

security::mechanism* line_protection(const session& s)
{
    if (s.control_level == level_clear) return nullptr;
    security::mechanism* mechanism = security::in_force(s);
    if (mechanism == nullptr || mechanism->protects_socket()) return nullptr;
    return mechanism;
}

security::mechanism* socket_protection(const session& s)
{
    security::mechanism* mechanism = security::in_force(s);
    return mechanism != nullptr && mechanism->protects_socket() ? mechanism : nullptr;
}

bool replies_protected(const session& s) { return line_protection(s) != nullptr; }
