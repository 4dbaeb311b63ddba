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
    netrc_reader(FILE* f, const char* official_name, bool for_second)
        : official(official_name), second(for_second), file_(f) {}
    const char* official;   // the name the resolver gave the host, which entries may use too
    bool second;            // the entry is for the second connection: its macros are not read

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

// Reads a macro definition after "macdef": true to go on with the entry, false after a message.
bool read_macro(FILE* f)
{
    int c;
    do {
        c = getc(f);
    } while (c == ' ' || c == '\t');
    if (c == '\n' || c == EOF) {
        printf("Missing macdef name argument.\n");
        return false;
    }
    if (macros.count == macro_limit) {
        printf("Limit of 16 macros have already been defined\n");
        return false;
    }
    std::string name(1, static_cast<char>(c));
    for (;;) {
        c = getc(f);
        if (c == EOF) {
            printf("Macro definition missing null line terminator.\n");
            return false;
        }
        if (c == ' ' || c == '\t' || c == '\n' || name.size() == macro_name_limit) break;
        name.push_back(static_cast<char>(c));
    }
    // The body starts on the next line; when the name ended the line, that is now.
    while (c != '\n') {
        c = getc(f);
        if (c == EOF) {
            printf("Macro definition missing null line terminator.\n");
            return false;
        }
    }

    const std::size_t start = macro_free_start();
    std::size_t pos = start;
    int previous = '\n';
    for (;;) {
        c = getc(f);
        if (c == EOF) {
            printf("Macro definition missing null line terminator.\n");
            return false;
        }
        if (c == '\n' && previous == '\n') break;  // the empty line ends the body
        previous = c;
        if (!store_macro_char(pos, c)) {
            printf("4K macro buffer exceeded\n");
            return false;
        }
    }
    add_macro(name, start, pos);
    return true;
}

bool host_matches(const std::string& name, const char* host, const char* official)
{
    return strcasecmp(name.c_str(), host) == 0 || strcasecmp(name.c_str(), official) == 0;
}

// The value after a keyword, in in.text(); `present` false when the file ended first. False
// after reporting a value too long.
bool read_value(netrc_reader& in, bool& present)
{
    token_kind v = in.next();
    if (v == token_kind::too_long) {
        report_too_long();
        return false;
    }
    present = v != token_kind::end;
    return true;
}

// A password or an account, kept when the entry has none yet. Such a secret is read only
// from a file that no one but its owner can read (`check_mode`); false after a message.
bool read_secret(netrc_reader& in, const char* what, bool check_mode, std::string& field)
{
    if (check_mode && group_or_other_access(in.file())) {
        report_mode(what);
        return false;
    }
    bool present = false;
    if (!read_value(in, present)) return false;
    if (present && field.empty()) field = in.text();
    return true;
}

// How reading an entry ended: at its end, at a login name that does not fit (another entry
// must be looked for), or after a message.
enum class entry_end { done, look_further, failed };

// Reads on from inside the applying entry.
entry_end read_entry(netrc_reader& in, netrc_values& out)
{
    for (;;) {
        bool ok = true;
        switch (in.next()) {
        case token_kind::end:
        case token_kind::machine:
        case token_kind::fallback:
            return entry_end::done;
        case token_kind::too_long:
            report_too_long();
            return entry_end::failed;
        case token_kind::login: {
            bool present = false;
            if (!read_value(in, present)) return entry_end::failed;
            if (!present) break;
            if (out.login.empty()) out.login = in.text();
            else if (out.login != in.text()) return entry_end::look_further;
            break;
        }
        case token_kind::password:
            ok = read_secret(in, "password", out.login != "anonymous", out.password);
            break;
        case token_kind::account:
            ok = read_secret(in, "account", true, out.account);
            break;
        case token_kind::macdef:
            // Macros belong to the primary connection; nothing more is read for the second.
            if (in.second) return entry_end::done;
            ok = read_macro(in.file());
            break;
        case token_kind::word:
            report_message("Unknown .netrc keyword %s\n", in.text().c_str());
            break;
        }
        if (!ok) return entry_end::failed;
    }
}

// How the search for an entry ended.
enum class entry_search { none, found, failed };

// Skips to the next entry that applies to `host`.
entry_search find_entry(netrc_reader& in, const char* host)
{
    for (;;) {
        switch (in.next()) {
        case token_kind::end:
            return entry_search::none;
        case token_kind::too_long:
            report_too_long();
            return entry_search::failed;
        case token_kind::fallback:
            return entry_search::found;
        case token_kind::machine: {
            token_kind name = in.next();
            if (name == token_kind::end) return entry_search::none;
            if (name == token_kind::too_long) {
                report_too_long();
                return entry_search::failed;
            }
            if (name == token_kind::word && host_matches(in.text(), host, in.official)) return entry_search::found;
            break;
        }
        default:
            break;
        }
    }
}

// Reads the entries that apply to `host` until one fits; false after a message.
bool read_applying_entry(netrc_reader& in, const char* host, netrc_values& out)
{
    for (;;) {
        const entry_search search = find_entry(in, host);
        if (search != entry_search::found) return search == entry_search::none;
        const entry_end end = read_entry(in, out);
        if (end != entry_end::look_further) return end == entry_end::done;
    }
}

}  // namespace

bool read_netrc(const char* host, const char* official_name, bool for_second, netrc_values& out)
{
    const char* home = getenv("HOME");
    std::string path = std::string(home ? home : ".") + "/.netrc";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        if (errno != ENOENT) report_error(path.c_str());
        return true;
    }
    netrc_reader in(f, official_name, for_second);
    const bool ok = read_applying_entry(in, host, out);
    fclose(f);
    return ok;
}
