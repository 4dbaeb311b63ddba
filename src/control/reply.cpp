// Reading one complete reply from the control connection, byte by byte: Telnet option
// refusals, the multi-line rule, the display rules of `verbose`, the 227 and search-key
// captures, a lost connection, and the protected replies of an authenticated connection.
#include "control/reply.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "control/connection.h"
#include "control/secure.h"
#include "state/state.h"
#include "platform/exit_status.h"
#include "platform/interrupt.h"
#include "platform/net.h"
#include "platform/system.h"
#include "security/mechanism.h"

namespace {

constexpr int telnet_iac = 255;
constexpr int telnet_will = 251;
constexpr int telnet_wont = 252;
constexpr int telnet_do = 253;
constexpr int telnet_dont = 254;

// Limits of the copies a reply leaves behind (characters).
constexpr std::size_t capture_limit = control_line_limit;
constexpr std::size_t encoded_limit = control_line_limit;

// The reply reader's own state: the text of the reply being read, collected while a reply
// search key is set (at most capture_limit characters; `cut` tells that more came).
// client.reply_search_key points into `text` once a reply is read. Owned by read_reply.
struct reply_capture {
    std::string text;
    bool cut = false;
};
reply_capture capture;

// Ends a reply line that was shown on standard output.
void end_shown_line()
{
    putchar('\n');
    fflush(stdout);
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Where the characters of the current line come from: the decoded plaintext of a protected
// line while one is pending, otherwise the socket.
struct reply_source {
    std::string decoded;
    std::size_t pos = 0;

    bool from_decoded() const { return pos < decoded.size(); }
    int next()
    {
        if (from_decoded()) return static_cast<unsigned char>(decoded[pos++]);
        return socket_getc(client.conn.control_socket);
    }
    void clear()
    {
        decoded.clear();
        pos = 0;
    }
};

// The per-call state of read_reply; a fresh one for every reply read afresh.
struct reply_reader {
    bool quit_sent;
    reply_source source;
    int first_code = 0;          // code of the first line of a multi-line reply
    int hyphens = 0;             // hyphen separators seen
    int passive_state = 0;       // 0 searching, 1 saw 227, 2 copying, 3 done

    // Per line.
    int n = 0;
    int first = 0;
    bool line_from_decoded = false;
    bool line_protected = false;     // a 6xx line from the socket under security
    bool line_unauthenticated = false;
    bool line_shown = false;
    bool line_failed = false;        // a protected line that could not be used: class 5
    int code_digits = 0;             // digits among the line's first three characters
    std::string encoded;
    bool encoded_cut = false;        // the line's token text did not fit `encoded`

    explicit reply_reader(bool q) : quit_sent(q) {}

    bool shows(int c) const
    {
        if (c == '\r') return false;
        if (client.verbose > 0) return true;
        return client.verbose == 0 && first == '5' && n > 4;
    }
    bool line_end_shown() const
    {
        return client.verbose > 0 || (client.verbose == 0 && first == '5');
    }

    void start_line()
    {
        encoded.clear();
        encoded_cut = false;
        client.reply_code = 0;
        first = 0;
        n = 0;
        client.reply_text.clear();
        line_from_decoded = source.from_decoded();
        line_protected = false;
        line_unauthenticated = false;
        line_shown = false;
        line_failed = false;
        code_digits = 0;
    }

    void collect(int c)
    {
        if (n < 5 || c == '\r') return;
        if (encoded.size() < encoded_limit)
            encoded.push_back(static_cast<char>(c));
        else
            encoded_cut = true;
    }

    void show(int c)
    {
        if (!shows(c)) return;
        if (client.tag_with_host && (n == 1 || (n == 5 && client.verbose == 0)))
            printf("%s:", client.conn.host_name.c_str());
        putchar(c);
        line_shown = true;
    }

    // Answers a Telnet option request with a refusal, always three bytes.
    void refuse_option()
    {
        int verb = source.next();
        int answer;
        if (verb == telnet_will || verb == telnet_wont) {
            answer = telnet_dont;
        } else if (verb == telnet_do || verb == telnet_dont) {
            answer = telnet_wont;
        } else {
            return;  // IAC IAC or any other command: dropped
        }
        int option = source.next();
        if (option < 0) return;
        control_printf(client.conn.control_socket, "%c%c%c", telnet_iac, answer, option);
    }

    // Handles one counted character of a line (steps of parsing and showing).
    void take(int c)
    {
        if (first == 0) {
            first = c;
            if (replies_protected() && !line_from_decoded) {
                if (first == '6') {
                    line_protected = true;
                } else {
                    line_unauthenticated = true;
                    if (hyphens == 0 && client.verbose != 0)
                        printf("Unauthenticated reply received from server:\n");
                }
            }
        }
        if (line_unauthenticated) {
            // Not parsed and not the reply: shown outside a multi-line reply, else collected.
            if (hyphens == 0) show(c);
            else collect(c);
            return;
        }
        if (line_protected) {
            collect(c);
        } else {
            if (client.reply_search_key != nullptr) {
                if (capture.text.size() < capture_limit)
                    capture.text.push_back(static_cast<char>(c));
                else
                    capture.cut = true;
            }
            show(c);
        }
        if (n < 4 && is_digit(c)) {
            client.reply_code = client.reply_code * 10 + (c - '0');
            code_digits++;
        }
        capture_passive(c);
        if (n == 4 && c == '-' && first != '6') {
            if (hyphens > 0) client.reply_code = 0;  // an inner line can never end the reply
            hyphens++;
        }
        if (client.reply_text.size() < reply_text_limit) client.reply_text.push_back(static_cast<char>(c));
    }

    void capture_passive(int c)
    {
        if (passive_state == 0 && client.reply_code == 227) passive_state = 1;
        if (passive_state == 1 && n > 4 && is_digit(c)) {
            passive_state = 2;
            client.passive_address_text.clear();
        }
        if (passive_state == 2) {
            if (c == '\r' || c == ')') {
                passive_state = 3;
            } else if (client.passive_address_text.size() < passive_text_limit) {
                client.passive_address_text.push_back(static_cast<char>(c));
            }
        }
    }

    // A line with a 6 code other than the protected replies cannot be used: class 5, with
    // or without a security mechanism.
    void check_protected_code()
    {
        int code = client.reply_code;
        if (first != '6' || code == 0 || code == 631 || code == 632 || code == 633) return;
        printf("Unknown reply: %d %s\n", code, encoded.c_str());
        line_failed = true;
    }

    // The end of a protected line: hands its text to the security layer. True when a
    // plaintext line is now waiting to be read as the next line.
    bool unseal_line()
    {
        int code = client.reply_code;
        if (encoded.empty()) {
            // Nothing to unseal: the line ends as a plain one does.
            if (line_end_shown()) end_shown_line();
            return false;
        }
        if (encoded_cut) {
            // A cut token can only fail to unseal; say why instead.
            printf("Can't base 64 decode reply %d (protected reply too long)\n", code);
            fflush(stdout);
            line_failed = true;
            return false;
        }
        std::string plain;
        if (!unseal_reply(code, encoded, plain)) {
            line_failed = true;
            return false;
        }
        source.decoded = plain + "\r\n";
        source.pos = 0;
        return true;
    }

    void search_capture(const std::string& key)
    {
        if (client.reply_search_key == nullptr) return;
        std::size_t at = capture.text.find(key);
        if (at == std::string::npos) {
            client.reply_search_key = nullptr;
            return;
        }
        std::size_t value = at + key.size();
        std::size_t end = capture.text.find_first_of(" \r", value);
        if (end != std::string::npos) capture.text.erase(end);
        client.reply_search_key = capture.text.c_str() + value;
    }
};

enum class line_outcome { next_line, complete, restart, end_of_file };

}  // namespace

bool reply_capture_was_cut() { return capture.cut; }

namespace {

// The bytes of the current line already taken from the socket. A line is taken with one
// look at what has arrived (MSG_PEEK) and one receive of exactly the bytes up to and
// including its LF, so nothing after a reply's final LF is ever consumed: the next reply and
// urgent data stay in the socket, and waits on it still see them. Owned by socket_getc;
// forget_reply_input and read_reply drop it when its socket is given up.
struct line_intake {
    int fd = -1;
    char buf[1024];
    std::size_t pos = 0;
    std::size_t len = 0;
};
line_intake intake;

}  // namespace

void forget_reply_input(int fd)
{
    if (intake.fd == fd) intake = line_intake{};
}

int socket_getc(int fd)
{
    if (fd < 0) return -1;
    if (intake.fd != fd) intake = line_intake{fd, {}, 0, 0};
    if (intake.pos < intake.len) return static_cast<unsigned char>(intake.buf[intake.pos++]);
    intake.pos = intake.len = 0;
    if (fd == client.conn.control_socket) {
        if (security::mechanism* m = socket_protection()) {
            // The mechanism holds what it decoded beyond this line; control_input_buffered
            // tells the waits about it.
            ssize_t got = m->read(fd, intake.buf, sizeof intake.buf);
            if (got <= 0) return -1;
            intake.len = static_cast<std::size_t>(got);
            return static_cast<unsigned char>(intake.buf[intake.pos++]);
        }
    }
    ssize_t seen = net::recv_some(fd, intake.buf, sizeof intake.buf, MSG_PEEK, "a reply");
    if (seen <= 0) return -1;
    const void* lf = memchr(intake.buf, '\n', static_cast<std::size_t>(seen));
    std::size_t want = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - intake.buf) + 1
                          : static_cast<std::size_t>(seen);
    ssize_t got = recv(fd, intake.buf, want, 0);
    if (got <= 0) return -1;
    intake.len = static_cast<std::size_t>(got);
    return static_cast<unsigned char>(intake.buf[intake.pos++]);
}

bool control_input_buffered()
{
    const int fd = client.conn.control_socket;
    security::mechanism* m = fd >= 0 ? socket_protection() : nullptr;
    if (m == nullptr) return false;
    return (intake.fd == fd && intake.pos < intake.len) || m->input_pending(fd);
}

bool control_printf(int fd, const char* format, ...)
{
    char buf[control_line_limit + 1];
    va_list ap;
    va_start(ap, format);
    int len = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (len < 0 || fd < 0) return false;
    std::size_t n = static_cast<std::size_t>(len) < sizeof buf ? static_cast<std::size_t>(len) : sizeof buf - 1;
    if (fd == client.conn.control_socket)
        if (security::mechanism* m = socket_protection()) return m->write(fd, buf, n) == static_cast<ssize_t>(n);
    return net::send_all(fd, buf, n) == static_cast<ssize_t>(n);
}

namespace {

// Interrupts typed during one reply wait after which the client stops waiting: the first
// ones only print a newline (the reply still completes), the last gives up on a server that
// went silent.
constexpr int reply_give_up_interrupts = 3;

int read_whole_reply(interrupts::count_scope& scope, bool quit_sent);

}  // namespace

int read_reply(bool quit_sent)
{
    interrupts::count_scope scope(true, reply_give_up_interrupts);
    try {
        const int reply_class = read_whole_reply(scope, quit_sent);
        if (reply_class >= 4) exit_status::note_failure();
        return reply_class;
    } catch (const interrupts::wait_abandoned&) {
        exit_status::note_failure();
        report_message("ftp: no reply from the server; connection closed.\n");
        int typed = interrupts::count();
        intake = line_intake{};   // the part of a line taken so far belongs to the closed socket
        lost_connection();   // switching connections clears the count
        interrupts::set_count(typed);
        client.reply_code = 421;
        scope.finish();  // the interrupt takes effect now, as after a completed reply
        return 4;
    }
}

namespace {

// Reads the characters of one line up to its LF into the reader; false at end of file.
bool read_line_chars(reply_reader& r)
{
    for (;;) {
        int c = r.source.next();
        if (c == '\n') return true;
        if (c == telnet_iac) {
            r.refuse_option();
            continue;
        }
        r.n++;
        if (c < 0) return false;
        r.take(c);
    }
}

// A line has been read whole: tells whether the reply goes on, is complete, or must be read
// afresh.
line_outcome finish_line(reply_reader& r)
{
    if (r.line_unauthenticated) {
        // Inside a protected multi-line reply the plain line is dropped and the reply goes
        // on: starting afresh would take the reply's remaining lines for the replies to the
        // next commands.
        if (r.hyphens > 0) return line_outcome::next_line;
        if (r.line_shown && r.line_end_shown()) end_shown_line();
        return line_outcome::restart;
    }
    if (r.passive_state == 2) r.passive_state = 3;  // the address ends with its line
    r.source.clear();
    r.check_protected_code();
    if (r.line_protected) {
        if (r.unseal_line()) return line_outcome::next_line;  // the plaintext is the next line
    } else if (r.line_end_shown()) {
        end_shown_line();
    }
    if (r.hyphens > 0 && client.reply_code != r.first_code) {
        if (r.first_code == 0) r.first_code = client.reply_code;
        return line_outcome::next_line;
    }
    return line_outcome::complete;
}

// Reads lines until the reply is complete, must be read afresh, or the connection ended.
line_outcome read_lines(reply_reader& r)
{
    for (;;) {
        r.start_line();
        if (!read_line_chars(r)) return line_outcome::end_of_file;
        const line_outcome outcome = finish_line(r);
        if (outcome != line_outcome::next_line) return outcome;
    }
}

// The connection ended before a reply was complete: expected after QUIT, else a lost server.
int reply_at_end_of_file(bool quit_sent)
{
    if (quit_sent) {
        client.reply_code = 221;
        return 0;
    }
    lost_connection();
    if (client.verbose != 0) {
        printf("421 Service not available, remote server has closed connection\n");
        fflush(stdout);
    }
    client.reply_code = 421;
    return 4;
}

int read_whole_reply(interrupts::count_scope& scope, bool quit_sent)
{
    // The search text is kept apart: a key still pointing into the capture of an earlier
    // reply (the value found there) would dangle once this reply's capture grows.
    const std::string search_key = client.reply_search_key ? client.reply_search_key : "";
    // An unauthenticated line on a protected connection, outside a multi-line reply, is shown
    // and the reply read afresh.
    for (;;) {
        if (client.reply_search_key != nullptr) capture.text.clear();
        capture.cut = false;
        reply_reader r(quit_sent);
        const line_outcome outcome = read_lines(r);
        if (outcome == line_outcome::restart) continue;
        if (outcome == line_outcome::end_of_file) return reply_at_end_of_file(quit_sent);

        if (r.first != '1') client.conn.reply_pending = 0;
        if (client.reply_code == 421 || r.first_code == 421) lost_connection();
        scope.finish();
        r.search_capture(search_key);
        if (r.line_failed) return 5;
        // Without a three-digit code the line answers nothing: its first character is no
        // reply class (an empty or garbage greeting is no welcome).
        if (r.code_digits < 3) {
            report_message("ftp: reply from the server has no three-digit code\n");
            client.reply_code = 0;
            return 5;
        }
        return r.first - '0';
    }
}

}  // namespace
