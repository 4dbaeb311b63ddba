// Identifying the user to the server: the automatic login after open (.netrc first, then the
// console), and the answers read from the console for a login.
#include "control/login.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/command.h"
#include "state/scoped.h"
#include "state/state.h"
#include "local/netrc.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/system.h"

namespace {

constexpr std::size_t answer_limit = 78;     // a name or an echoed account answer
constexpr std::size_t password_limit = 50;

// The answer of prompt_password, shared by all its calls and owned by it: the text it hands
// out stays valid until the next call.
std::string password_answer;

}  // namespace

bool read_answer(std::string& out)
{
    int n = console::read_line(out, answer_limit);
    if (n <= 0) return false;
    if (out.back() == '\n') out.pop_back();
    else console::discard_line();
    return true;
}

namespace {

const char* default_login_name()
{
    for (const char* var : {"LOGNAME", "USER", "USERNAME"}) {
        const char* v = getenv(var);
        if (v != nullptr && *v != '\0') return v;
    }
    return nullptr;
}

// Asks for the login name until there is one. False when the input ended.
bool ask_login_name(const char* host, std::string& user)
{
    while (user.empty()) {
        const char* fallback = default_login_name();
        if (fallback) printf("Name (%s:%s): ", host, fallback);
        else printf("Name (%s): ", host);
        fflush(stdout);
        std::string answer;
        if (!read_answer(answer)) {
            printf("\n");
            return false;
        }
        if (!answer.empty()) user = answer;
        else if (fallback) user = fallback;
    }
    return true;
}

bool login_failed()
{
    report_message("Login failed.\n");
    return false;
}

}  // namespace

// Reads a password or an account without echo; an interrupt here ends the program.
const char* prompt_password(const char* prompt)
{
    interrupts::exit_scope scope(2, console::restore_echo);
    console::read_password(prompt, password_answer, password_limit);
    return password_answer.c_str();
}

bool perform_login(session& s, const char* host, const login_given* given)
{
    netrc_values netrc;
    if (!read_netrc(host, s.host_name.c_str(), s.is_proxy != 0, netrc)) {
        s.reply_code = reply_none;
        return false;
    }
    if (given != nullptr) {
        // The entry's password and account belong to its own login name only.
        if (netrc.login != given->user) netrc = netrc_values{};
        netrc.login = given->user;
        if (given->has_password) netrc.password = given->password;
    }
    std::string user = netrc.login;
    if (!ask_login_name(host, user)) return login_failed();
    int reply_class = send_command(s, "USER %s", user.c_str());
    if (reply_class == 2) {
        // Accepted without a password: a quiet PWD tells whether the login is complete.
        int probe;
        {
            scoped_value<int> quiet(s.config.verbose, 0);
            probe = send_command(s, "PWD");
        }
        if (!s.is_connected) reply_class = 4;  // lost: no PASS for another server
        else if (probe != 2) {
            const int pass_class = send_command(s, "PASS vacat");
            if (pass_class >= 4) reply_class = pass_class;
        }
    }
    if (reply_class == 3) {
        std::string password = netrc.password;
        if (password.empty() && (given == nullptr || !given->has_password))
            password = prompt_password("Password:");
        // Passwords go encrypted whenever a mechanism is in force.
        int saved_level = s.control_level;
        s.control_level = level_private;
        reply_class = send_command(s, "PASS %s", password.c_str());
        if (s.control_level == level_private) s.control_level = saved_level;
    }
    bool account_sent = false;
    if (reply_class == 3) {
        std::string account = prompt_password("Account:");
        reply_class = send_command(s, "ACCT %s", account.c_str());
        account_sent = true;
    }
    if (reply_class != 2) return login_failed();
    // An account the server refuses leaves the login incomplete.
    if (!account_sent && !netrc.account.empty()) return send_command(s, "ACCT %s", netrc.account.c_str()) < 4;
    return true;
}

