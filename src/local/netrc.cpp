// The .netrc reader: finds the entry of a host and takes its login name, password, account
// and macros.
#include "local/netrc.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interpreter/macros.h"
#include "state/state.h"
#include "platform/system.h"

namespace {

constexpr std::size_t token_limit = 99;

enum class token_kind { end, word, machine, fallback, login, password, account, macdef, too_long };

class netrc_reader {
public:
    explicit netrc_reader(FILE* f) : file_(f) {}

    // The next token, in text(); `end` at the end of the file or at an empty quoted token.
    token_kind next()
    {
        text_.clear();
        int c;
        do {
            c = getc(file_);
        } while (is_separator(c));
        if (c == EOF) return token_kind::end;
        bool quoted = c == '"';
        if (!quoted) ungetc(c, file_);
        for (;;) {
            c = getc(file_);
            if (c == EOF) break;
            if (quoted ? c == '"' : is_separator(c)) {
                // The separator stays for the macro reader, which needs to see a line end.
                if (!quoted) ungetc(c, file_);
                break;
            }
            if (c == '\\') {
                c = getc(file_);
                if (c == EOF) break;
            }
            if (text_.size() == token_limit) return token_kind::too_long;
            text_.push_back(static_cast<char>(c));
        }
        if (text_.empty()) return token_kind::end;
        return classify(text_);
    }

    const std::string& text() const { return text_; }
    FILE* file() const { return file_; }

private:
    static bool is_separator(int c) { return c == ' ' || c == '\t' || c == '\n' || c == ','; }

    static token_kind classify(const std::string& t)
    {
        if (t == "machine") return token_kind::machine;
        if (t == "default") return token_kind::fallback;
        if (t == "login") return token_kind::login;
        if (t == "password" || t == "passwd") return token_kind::password;
        if (t == "account") return token_kind::account;
        if (t == "macdef") return token_kind::macdef;
        return token_kind::word;
    }

    FILE* file_;
    std::string text_;
};

bool group_or_other_access(FILE* f)
{
    struct stat st{};
    return fstat(fileno(f), &st) == 0 && (st.st_mode & 077) != 0;
}

void report_mode(const char* what)
{
    report_message("Error - .netrc file not correct mode.\n");
    fprintf(stderr, "Remove %s or correct mode.\n", what);
}

void report_too_long()
{
    report_message("Error - .netrc token longer than %zu characters.\n", token_limit);
}

// Reads a macro definition after "macdef": 0 to go on with the entry, -1 after a message.
int read_macro(FILE* f)
{
    int c;
    do {
        c = getc(f);
    } while (c == ' ' || c == '\t');
    if (c == '\n' || c == EOF) {
        printf("Missing macdef name argument.\n");
        return -1;
    }
    if (macros.count == macro_limit) {
        printf("Limit of 16 macros have already been defined\n");
        return -1;
    }
    std::string name(1, static_cast<char>(c));
    for (;;) {
        c = getc(f);
        if (c == EOF) {
            printf("Macro definition missing null line terminator.\n");
            return -1;
        }
        if (c == ' ' || c == '\t' || c == '\n' || name.size() == macro_name_limit) break;
        name.push_back(static_cast<char>(c));
    }
    // The body starts on the next line; when the name ended the line, that is now.
    while (c != '\n') {
        c = getc(f);
        if (c == EOF) {
            printf("Macro definition missing null line terminator.\n");
            return -1;
        }
    }

    const std::size_t start = macro_free_start();
    std::size_t pos = start;
    int previous = '\n';
    for (;;) {
        c = getc(f);
        if (c == EOF) {
            printf("Macro definition missing null line terminator.\n");
            return -1;
        }
        if (c == '\n' && previous == '\n') break;  // the empty line ends the body
        previous = c;
        if (!store_macro_char(pos, c)) {
            printf("4K macro buffer exceeded\n");
            return -1;
        }
    }
    add_macro(name, start, pos);
    return 0;
}

bool host_matches(const std::string& name, const char* host)
{
    return strcasecmp(name.c_str(), host) == 0 || strcasecmp(name.c_str(), client.conn.host_name.c_str()) == 0;
}

// Reads on from inside the applying entry. 0 at its end, 1 when a login name did not fit and
// another entry must be looked for, -1 after a message.
int read_entry(netrc_reader& in, netrc_values& out)
{
    for (;;) {
        token_kind t = in.next();
        switch (t) {
        case token_kind::end:
        case token_kind::machine:
        case token_kind::fallback:
            return 0;
        case token_kind::too_long:
            report_too_long();
            return -1;
        case token_kind::login: {
            token_kind v = in.next();
            if (v == token_kind::too_long) {
                report_too_long();
                return -1;
            }
            if (v == token_kind::end) break;
            if (out.login.empty()) out.login = in.text();
            else if (out.login != in.text()) return 1;
            break;
        }
        case token_kind::password: {
            if (out.login != "anonymous" && group_or_other_access(in.file())) {
                report_mode("password");
                return -1;
            }
            token_kind v = in.next();
            if (v == token_kind::too_long) {
                report_too_long();
                return -1;
            }
            if (v != token_kind::end && out.password.empty()) out.password = in.text();
            break;
        }
        case token_kind::account: {
            if (group_or_other_access(in.file())) {
                report_mode("account");
                return -1;
            }
            token_kind v = in.next();
            if (v == token_kind::too_long) {
                report_too_long();
                return -1;
            }
            if (v != token_kind::end && out.account.empty()) out.account = in.text();
            break;
        }
        case token_kind::macdef:
            // Macros belong to the primary connection; nothing more is read for the second.
            if (client.proxy_active) return 0;
            if (read_macro(in.file()) < 0) return -1;
            break;
        case token_kind::word:
            report_message("Unknown .netrc keyword %s\n", in.text().c_str());
            break;
        }
    }
}

// Skips to the next entry that applies to `host`. True when one was found.
int find_entry(netrc_reader& in, const char* host)
{
    for (;;) {
        switch (in.next()) {
        case token_kind::end:
            return 0;
        case token_kind::too_long:
            report_too_long();
            return -1;
        case token_kind::fallback:
            return 1;
        case token_kind::machine: {
            token_kind name = in.next();
            if (name == token_kind::end) return 0;
            if (name == token_kind::too_long) {
                report_too_long();
                return -1;
            }
            if (name == token_kind::word && host_matches(in.text(), host)) return 1;
            break;
        }
        default:
            break;
        }
    }
}

}  // namespace

bool read_netrc(const char* host, netrc_values& out)
{
    const char* home = getenv("HOME");
    std::string path = std::string(home ? home : ".") + "/.netrc";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        if (errno != ENOENT) report_error(path.c_str());
        return true;
    }
    netrc_reader in(f);
    int result;
    for (;;) {
        result = find_entry(in, host);
        if (result <= 0) break;
        result = read_entry(in, out);
        if (result != 1) break;
    }
    fclose(f);
    return result >= 0;
}
