// Reading one complete reply from the control connection, byte by byte: Telnet option
// refusals, the multi-line rule, the display rules of `verbose`, the 227 and search-key
// captures, a lost connection, and the protected replies of an authenticated connection.
#include "control/reply.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "control/drop.h"
#include "control/secure.h"
#include "state/state.h"
#include "platform/interrupt.h"
#include "platform/net.h"
#include "platform/system.h"
#include "platform/terminal_text.h"
#include "platform/wait.h"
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

// The text of the reply being read, collected while a search key is asked for (at most
// capture_limit characters; `cut` tells that more came). One for each read_reply call.
struct reply_capture {
    const char* key = nullptr;
    std::string text;
    bool cut = false;
};

// Ends a reply line that was shown on standard output.
void end_shown_line(terminal::printer& out)
{
    out.put('\n');
    fflush(stdout);
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Where the characters of the current line come from: the decoded plaintext of a protected
// line while one is pending, otherwise the socket.
struct reply_source {
    session& s;
    std::string decoded;
    std::size_t pos = 0;

    bool from_decoded() const { return pos < decoded.size(); }
    int next()
    {
        if (from_decoded()) return static_cast<unsigned char>(decoded[pos++]);
        return socket_getc(s);
    }
    void clear()
    {
        decoded.clear();
        pos = 0;
    }
};

// The per-call state of read_reply; a fresh one for every reply read afresh.
struct reply_reader {
    session& s;
    reply_capture& capture;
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

    // What the server sent goes to the screen through here (escaped on a terminal).
    terminal::printer out{stdout};

    reply_reader(session& on, reply_capture& c, bool q) : s(on), capture(c), quit_sent(q), source{on, {}, 0} {}

    bool shows(int c) const
    {
        if (c == '\r') return false;
        if (s.config.verbose > 0) return true;
        return s.config.verbose == 0 && first == '5' && n > 4;
    }
    bool line_end_shown() const
    {
        return s.config.verbose > 0 || (s.config.verbose == 0 && first == '5');
    }

    void start_line()
    {
        encoded.clear();
        encoded_cut = false;
        s.reply_code = 0;
        first = 0;
        n = 0;
        s.reply_text.clear();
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
        if (s.config.tag_with_host && (n == 1 || (n == 5 && s.config.verbose == 0))) {
            out.finish();
            printf("%s:", s.host_name.c_str());
        }
        out.put(c);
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
        control_printf(s, "%c%c%c", telnet_iac, answer, option);
    }

    // Handles one counted character of a line (steps of parsing and showing).
    void take(int c)
    {
        if (first == 0) {
            first = c;
            if (replies_protected(s) && !line_from_decoded) {
                if (first == '6') {
                    line_protected = true;
                } else {
                    line_unauthenticated = true;
                    if (hyphens == 0 && s.config.verbose != 0) {
                        out.finish();
                        printf("Unauthenticated reply received from server:\n");
                    }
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
            if (capture.key != nullptr) {
                if (capture.text.size() < capture_limit)
                    capture.text.push_back(static_cast<char>(c));
                else
                    capture.cut = true;
            }
            show(c);
        }
        if (n < 4 && is_digit(c)) {
            s.reply_code = s.reply_code * 10 + (c - '0');
            code_digits++;
        }
        capture_passive(c);
        if (n == 4 && c == '-' && first != '6') {
            if (hyphens > 0) s.reply_code = 0;  // an inner line can never end the reply
            hyphens++;
        }
        if (s.reply_text.size() < reply_text_limit) s.reply_text.push_back(static_cast<char>(c));
    }

    void capture_passive(int c)
    {
        if (passive_state == 0 && s.reply_code == 227) passive_state = 1;
        if (passive_state == 1 && n > 4 && is_digit(c)) {
            passive_state = 2;
            s.passive_address_text.clear();
        }
        if (passive_state == 2) {
            if (c == '\r' || c == ')') {
                passive_state = 3;
            } else if (s.passive_address_text.size() < passive_text_limit) {
                s.passive_address_text.push_back(static_cast<char>(c));
            }
        }
    }

    // A line with a 6 code other than the protected replies cannot be used: class 5, with
    // or without a security mechanism.
    void check_protected_code()
    {
        int code = s.reply_code;
        if (first != '6' || code == 0 || code == 631 || code == 632 || code == 633) return;
        out.finish();
        printf("Unknown reply: %d %s\n", code, terminal::shown(stdout, encoded).c_str());
        line_failed = true;
    }

    // The end of a protected line: hands its text to the security layer. True when a
    // plaintext line is now waiting to be read as the next line.
    bool unseal_line()
    {
        int code = s.reply_code;
        if (encoded.empty()) {
            // Nothing to unseal: the line ends as a plain one does.
            if (line_end_shown()) end_shown_line(out);
            return false;
        }
        out.finish();
        if (encoded_cut) {
            // A cut token can only fail to unseal; say why instead.
            printf("Can't base 64 decode reply %d (protected reply too long)\n", code);
            fflush(stdout);
            line_failed = true;
            return false;
        }
        std::string plain;
        if (!unseal_reply(s, code, encoded, plain)) {
            line_failed = true;
            return false;
        }
        source.decoded = plain + "\r\n";
        source.pos = 0;
        return true;
    }

    // What follows the key in the reply, up to a blank or the line end.
    void search_capture(reply& value_out)
    {
        if (capture.key == nullptr) return;
        const std::string key = capture.key;
        std::size_t at = capture.text.find(key);
        if (at == std::string::npos) return;
        std::size_t value = at + key.size();
        std::size_t end = capture.text.find_first_of(" \r", value);
        value_out.found = true;
        value_out.value = capture.text.substr(value, end == std::string::npos ? std::string::npos : end - value);
        value_out.value_cut = capture.cut;
    }
};

enum class line_outcome { next_line, complete, restart, end_of_file };

}  // namespace

void forget_reply_input(session& s, int fd)
{
    if (s.intake.fd == fd) s.intake = reply_intake{};
}

int socket_getc(session& s)
{
    const int fd = s.control_socket;
    reply_intake& intake = s.intake;
    if (fd < 0) return -1;
    // A line is taken with one look at what has arrived (MSG_PEEK) and one receive of exactly
    // the bytes up to and including its LF, so nothing after a reply's final LF is ever
    // consumed: the next reply and urgent data stay in the socket, and waits on it still see
    // them.
    if (intake.fd != fd) {
        intake = reply_intake{};
        intake.fd = fd;
    }
    if (intake.pos < intake.len) return static_cast<unsigned char>(intake.buf[intake.pos++]);
    intake.pos = intake.len = 0;
    if (security::mechanism* m = socket_protection(s)) {
        // The mechanism holds what it decoded beyond this line; control_input_buffered
        // tells the waits about it.
        ssize_t got = m->read(fd, intake.buf, sizeof intake.buf);
        if (got <= 0) return -1;
        intake.len = static_cast<std::size_t>(got);
        return static_cast<unsigned char>(intake.buf[intake.pos++]);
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

bool control_input_buffered(session& s)
{
    const int fd = s.control_socket;
    security::mechanism* m = fd >= 0 ? socket_protection(s) : nullptr;
    if (m == nullptr) return false;
    return (s.intake.fd == fd && s.intake.pos < s.intake.len) || m->input_pending(fd);
}


namespace {

// Interrupts typed during one reply wait after which the client stops waiting: the first
// ones only print a newline (the reply still completes), the last gives up on a server that
// went silent.
constexpr int reply_give_up_interrupts = 3;

reply read_whole_reply(session& s, interrupts::count_scope& scope, bool quit_sent, const char* search_key);

// The session's last reply, as a value.
reply last_reply(const session& s, int reply_class)
{
    reply r;
    r.reply_class = reply_class;
    r.code = s.reply_code;
    r.text = s.reply_text;
    return r;
}

}  // namespace

reply read_reply(session& s, bool quit_sent, const char* search_key)
{
    interrupts::count_scope scope(true, reply_give_up_interrupts);
    // In a batch run the whole reply must come within the wait limit, however slowly its
    // bytes trickle in.
    platform::whole_within_limit whole;
    try {
        return read_whole_reply(s, scope, quit_sent, search_key);
    } catch (const interrupts::wait_abandoned&) {
        report_message("ftp: no reply from the server; connection closed.\n");
        s.intake = reply_intake{};   // the part of a line taken so far belongs to the closed socket
        lose_connection(s);
        s.reply_code = 421;
        scope.finish();  // the interrupt takes effect now, as after a completed reply
        reply r = last_reply(s, 4);
        r.lost = true;
        return r;
    }
}

int read_reply_class(session& s, bool quit_sent) { return read_reply(s, quit_sent).reply_class; }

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
        if (r.line_shown && r.line_end_shown()) end_shown_line(r.out);
        return line_outcome::restart;
    }
    if (r.passive_state == 2) r.passive_state = 3;  // the address ends with its line
    r.source.clear();
    r.check_protected_code();
    if (r.line_protected) {
        if (r.unseal_line()) return line_outcome::next_line;  // the plaintext is the next line
    } else if (r.line_end_shown()) {
        end_shown_line(r.out);
    }
    if (r.hyphens > 0 && r.s.reply_code != r.first_code) {
        if (r.first_code == 0) r.first_code = r.s.reply_code;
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
reply reply_at_end_of_file(session& s, bool quit_sent)
{
    if (quit_sent) {
        s.reply_code = 221;
        return last_reply(s, 0);
    }
    lose_connection(s);
    if (s.config.verbose != 0) {
        printf("421 Service not available, remote server has closed connection\n");
        fflush(stdout);
    }
    s.reply_code = 421;
    reply r = last_reply(s, 4);
    r.lost = true;
    return r;
}

reply read_whole_reply(session& s, interrupts::count_scope& scope, bool quit_sent, const char* search_key)
{
    // An unauthenticated line on a protected connection, outside a multi-line reply, is shown
    // and the reply read afresh.
    for (;;) {
        reply_capture capture;
        capture.key = search_key;
        reply_reader r(s, capture, quit_sent);
        const line_outcome outcome = read_lines(r);
        if (outcome == line_outcome::restart) continue;
        if (outcome == line_outcome::end_of_file) {
            r.out.finish();
            return reply_at_end_of_file(s, quit_sent);
        }

        if (r.first != '1') s.reply_pending = 0;
        const bool closing = s.reply_code == 421 || r.first_code == 421;
        // The server closes the connection after a 421: it is dropped here, and the top of
        // the program drops the other one.
        if (closing) lose_connection(s);
        scope.finish();
        int reply_class;
        if (r.line_failed) {
            reply_class = 5;
        } else if (r.code_digits < 3) {
            // Without a three-digit code the line answers nothing: its first character is no
            // reply class (an empty or garbage greeting is no welcome).
            report_message("ftp: reply from the server has no three-digit code\n");
            s.reply_code = 0;
            reply_class = 5;
        } else {
            reply_class = r.first - '0';
        }
        reply value = last_reply(s, reply_class);
        value.lost = closing;
        r.search_capture(value);
        return value;
    }
}

}  // namespace
