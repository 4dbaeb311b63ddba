// Identifying the user to the server: the automatic login after open (.netrc first, then the
// console), the user and account commands, and the password prompt.
#include "control/login.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/handlers.h"
#include "control/command.h"
#include "control/connection.h"
#include "interpreter/reader.h"
#include "interpreter/state.h"
#include "local/netrc.h"
#include "platform/console.h"
#include "platform/interrupt.h"

namespace {

constexpr std::size_t answer_limit = 78;     // a name or an echoed account answer
constexpr std::size_t password_limit = 50;
constexpr std::size_t account_words_limit = 49;

// The answer of prompt_password, shared by all its calls.
std::string password_answer;

// Reads one echoed answer of at most 78 characters; the rest of a longer line is dropped so
// that it is not taken for the next command. False at end of input.
bool read_answer(std::string& out)
{
    int n = console::read_line(out, answer_limit);
    if (n <= 0) return false;
    if (out.back() == '\n') out.pop_back();
    else console::discard_line();
    return true;
}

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

void run_init_macro()
{
    for (int i = 0; i < client.macro_count; i++) {
        if (client.macro_table[i].name != "init") continue;
        client.line_buffer = "$init";
        split_line();
        run_macro(client.word_count, client.word_list.data());
        return;
    }
}

}  // namespace

// Reads a password or an account without echo; an interrupt here ends the program.
const char* prompt_password(const char* prompt)
{
    interrupts::exit_scope scope(2, console::restore_echo);
    console::read_password(prompt, password_answer, password_limit);
    return password_answer.c_str();
}

int perform_login(const char* host)
{
    const int on_proxy = client.proxy_active;
    netrc_values netrc;
    if (read_netrc(host, netrc) < 0) {
        client.reply_code = -1;
        return 0;
    }
    std::string user = netrc.login;
    if (!ask_login_name(host, user)) {
        fflush(stdout);
        fprintf(stderr, "Login failed.\n");
        return 0;
    }
    int reply_class = send_command("USER %s", user.c_str());
    if (reply_class == 2) {
        // Accepted without a password: a quiet PWD tells whether the login is complete.
        int saved_verbose = client.verbose;
        client.verbose = 0;
        int probe = send_command("PWD");
        client.verbose = saved_verbose;
        if (!connection_still_live(on_proxy)) reply_class = 4;  // lost: no PASS for another server
        else if (probe != 2) send_command("PASS vacat");
    }
    if (reply_class == 3) {
        std::string password = netrc.password;
        if (password.empty()) password = prompt_password("Password:");
        // Passwords go encrypted whenever a mechanism is in force.
        int saved_level = client.conn.control_level;
        client.conn.control_level = level_private;
        reply_class = send_command("PASS %s", password.c_str());
        if (client.conn.control_level == level_private) client.conn.control_level = saved_level;
    }
    bool account_sent = false;
    if (reply_class == 3) {
        std::string account = prompt_password("Account:");
        reply_class = send_command("ACCT %s", account.c_str());
        account_sent = true;
    }
    if (reply_class != 2) {
        fflush(stdout);
        fprintf(stderr, "Login failed.\n");
        return 0;
    }
    if (!account_sent && !netrc.account.empty()) send_command("ACCT %s", netrc.account.c_str());
    // Also when the second connection was lost meanwhile and the primary is live again.
    if (on_proxy) return 1;
    run_init_macro();
    return 1;
}

void cmd_user(int argc, const char** argv)
{
    if (argc == 1) prompt_for_arguments(argc, argv, "username");
    if (argc < 2 || argc > 4) {
        printf("usage: %s username [password] [account]\n", argv[0]);
        client.reply_code = -1;
        return;
    }
    const std::string name = argv[1];
    std::string password = argc > 2 ? argv[2] : "";
    const bool has_password = argc > 2;
    const std::string account_word = argc > 3 ? argv[3] : "";
    const bool has_account = argc > 3;

    int reply_class = send_command("USER %s", name.c_str());
    if (reply_class == 2) reply_class = send_command("PASS vacat");
    if (reply_class == 3) {
        if (!has_password) password = prompt_password("Password: ");
        int saved_level = client.conn.control_level;
        if (saved_level == level_safe) client.conn.control_level = level_private;
        reply_class = send_command("PASS %s", password.c_str());
        if (client.conn.control_level == level_private) client.conn.control_level = saved_level;
    }
    bool account_sent = false;
    if (reply_class == 3) {
        std::string account = account_word;
        if (!has_account) {
            printf("Account: ");
            fflush(stdout);
            if (!read_answer(account)) {
                printf("\nLogin failed.\n");
                return;
            }
        }
        reply_class = send_command("ACCT %s", account.c_str());
        account_sent = true;
    }
    if (reply_class != 2) {
        printf("Login failed.\n");
        return;
    }
    if (!account_sent && has_account) send_command("ACCT %s", account_word.c_str());
}

void cmd_account(int argc, const char** argv)
{
    std::string text;
    if (argc > 1) {
        for (int i = 1; i < argc && text.size() < account_words_limit; i++)
            text += std::string(argv[i]).substr(0, account_words_limit - text.size());
    } else {
        text = prompt_password("Account:");
    }
    send_command("ACCT %s", text.c_str());
}
