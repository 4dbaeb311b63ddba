// The session commands: open, close, quit, system, user, account and reset.
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/handlers.h"
#include "commands/program.h"
#include "control/abort.h"
#include "control/auth.h"
#include "control/command.h"
#include "control/connection.h"
#include "control/drop.h"
#include "control/login.h"
#include "control/reply.h"
#include "control/secure.h"
#include "interpreter/macros.h"
#include "interpreter/reader.h"
#include "platform/exit_status.h"
#include "platform/system.h"
#include "state/state.h"

namespace {

constexpr std::size_t account_words_limit = 49;

// Port word of open: leading blanks, an optional sign and digits, anything else 0; the low
// 16 bits count.
uint16_t port_from_word(const char* word)
{
    return static_cast<uint16_t>(strtoll(word, nullptr, 10) & 0xffff);
}

// The live connection's record after its control socket was closed.
void forget_connection()
{
    live().is_connected = 0;
    live().data_socket = -1;
    if (!program().proxy_active) clear_macros();
    live().security.reset();
    live().data_level = level_clear;
}

// Runs the "init" macro when there is one; false when a command of it failed.
bool run_init_macro()
{
    for (int i = 0; i < macros.count; i++) {
        if (macros.table[i].name != "init") continue;
        current_line().line_buffer = "$init";
        split_line();
        return run_macro(current_line().word_count, current_line().word_list.data());
    }
    return true;
}

}  // namespace

namespace {

// The host and port words of open, after an optional "--tls" (TLS for this connection, as
// --tls asks for every one). False after a usage message.
bool read_open_words(int argc, const char** argv, std::string& host, uint16_t& port, bool& tls_here)
{
    std::vector<const char*> words;
    if (argc >= 3 && strcmp(argv[1], "--tls") == 0) {
        tls_here = true;
        words.assign(argv, argv + argc + 1);
        words.erase(words.begin() + 1);
        argv = words.data();
        argc--;
    }
    if (argc < 2) prompt_for_arguments(argc, argv, "to");
    if (argc < 2 || argc > 3) {
        printf("usage: %s host-name [port]\n", argv[0]);
        live().reply_code = reply_none;
        return false;   // a usage error fails the command
    }
    // The words live in the shared line, which the "init" macro reuses: copied here.
    host = argv[1];
    port = config().ftp_port;
    if (argc == 3) {
        uint16_t number = port_from_word(argv[2]);
        if (number == 0) {
            printf("%s: bad port number-- %s\n", argv[1], argv[2]);
            printf("usage: %s host-name [port]\n", argv[0]);
            live().reply_code = reply_none;
            return false;   // a usage error fails the command
        }
        port = htons(number);
    }
    return true;
}

// A new connection starts clear, in ascii, with the default byte size.
void start_connection_record()
{
    live().is_connected = 1;
    live().data_level = level_clear;
    live().control_level = level_clear;
    live().transfer_type = type_ascii;
    live().current_type = type_ascii;
    config().tenex_byte_size = "8";
}

// An encrypted session was asked for and the security exchange failed: a password must not
// go out in the clear, so the connection ends here.
void refuse_clear_login(bool tls)
{
    fflush(stdout);
    fprintf(stderr, "ftp: security exchange failed; no clear-text login was attempted "
                    "(%s); connection closed\n",
            tls ? "--tls asks for TLS" : "-x asks for an encrypted session");
    if (tls && live().is_connected) {
        // The server may expect TLS records by now: no QUIT in plain text.
        close(live().control_socket);
        live().control_socket = -1;
        forget_connection();
    }
    if (live().is_connected) cmd_close(0, nullptr);
    live().reply_code = reply_none;
}

// Raises both channels to private (commands first, so that PBSZ already goes out
// protected). False when the second connection went away meanwhile; `failed` when the server
// refused PROT P with a class 4 or 5 reply (the session goes on at the clear level).
bool raise_to_private(int on_proxy, bool& failed)
{
    live().control_level = level_private;
    negotiate_protection_buffer(live(), 1048576);
    if (second_connection_lost(on_proxy)) return false;
    const int reply_class = send_command(live(), "PROT P");
    if (reply_class == 2) {
        live().data_level = level_private;
    } else {
        fflush(stdout);
        fprintf(stderr, "ftp: couldn't enable encryption\n");
        failed = reply_class >= 4;
    }
    return !second_connection_lost(on_proxy);
}

// The security exchange of open (AUTH TLS with --tls, else the GSSAPI trial) and the levels
// it leads to. False when open must end here (a failure then); `failed` when open goes on but
// has failed already (the server went away during the exchange, PROT P was refused).
bool start_security(const std::string& host, int on_proxy, bool tls, bool& failed)
{
    // Every plain server refuses AUTH: that is no failure of the user's.
    const bool authenticated = (tls ? tls_authenticate(live(), host.c_str()) : gssapi_authenticate(live())) != 0;
    // A server gone during the exchange is a lost connection all the same.
    if (!connection_still_live(on_proxy)) failed = true;
    if (second_connection_lost(on_proxy)) return false;
    const bool encrypt = config().encrypt_data || tls;
    if (!authenticated && encrypt) {
        refuse_clear_login(tls);
        return false;
    }
    if (authenticated && encrypt && !raise_to_private(on_proxy, failed)) return false;
    // On an authenticated connection commands are at least integrity-protected.
    if (live().security != nullptr && live().control_level == level_clear)
        live().control_level = level_safe;
    return true;
}

}  // namespace

bool cmd_open(int argc, const char** argv)
{
    if (live().is_connected) {
        printf("Already connected to %s, use close first.\n", live().host_name.c_str());
        live().reply_code = reply_none;
        return true;
    }
    std::string host;
    uint16_t port = 0;
    bool tls_here = false;
    if (!read_open_words(argc, argv, host, port, tls_here)) return false;
    return open_server(host, port, tls_here, nullptr);
}

bool open_server(const std::string& host, uint16_t port, bool tls_here, const login_given* given)
{
    const int on_proxy = program().proxy_active;
    if (connect_control(live(), host.c_str(), port) == nullptr) return false;
    start_connection_record();

    // Each step stops when a second server went away meanwhile (nothing more is for the
    // primary then).
    bool failed = false;
    const bool tls = config().use_tls != 0 || tls_here;
    const bool secure_first = config().auth_on_open || tls;
    if (secure_first && !start_security(host, on_proxy, tls, failed)) return false;
    // A user the command line named is logged in whatever -n and -u say.
    if ((secure_first && config().login_on_open) || given != nullptr) {
        // The "init" macro belongs to the primary connection's login.
        if (perform_login(live(), host.c_str(), given)) {
            if (!on_proxy && !run_init_macro()) failed = true;
        } else {
            failed = true;
        }
    }
    if (!second_connection_lost(on_proxy) && !check_system_type(live())) failed = true;
    return !failed && live().is_connected;
}

bool cmd_close(int, const char**)
{
    if (!live().is_connected) return true;
    const int quit_class = send_command(live(), "QUIT");
    // A 421 answer has cleaned up already.
    if (!live().is_connected) return quit_class < 4;
    if (live().control_socket != -1) {
        if (security::mechanism* m = socket_protection(live())) m->close_control();
        close(live().control_socket);
        live().control_socket = -1;
    }
    forget_connection();
    return quit_class < 4;
}

bool cmd_quit(int argc, const char** argv)
{
    bool closed = true;
    if (live().is_connected) closed = cmd_close(argc, argv);
    use_session(1);
    if (live().is_connected) closed = cmd_close(argc, argv) && closed;
    // The program ends here: a close that failed is this command's failure.
    if (!closed) exit_status::note_failure();
    exit_status::finish();
}

bool cmd_system(int, const char**)
{
    return send_command(live(), "SYST") < 4;
}


bool cmd_user(int argc, const char** argv)
{
    if (argc == 1) prompt_for_arguments(argc, argv, "username");
    if (argc < 2 || argc > 4) {
        printf("usage: %s username [password] [account]\n", argv[0]);
        live().reply_code = reply_none;
        return false;   // a usage error fails the command
    }
    const std::string name = argv[1];
    std::string password = argc > 2 ? argv[2] : "";
    const bool has_password = argc > 2;
    const std::string account_word = argc > 3 ? argv[3] : "";
    const bool has_account = argc > 3;

    int reply_class = send_command(live(), "USER %s", name.c_str());
    if (reply_class == 2) reply_class = send_command(live(), "PASS vacat");
    if (reply_class == 3) {
        if (!has_password) password = prompt_password("Password: ");
        int saved_level = live().control_level;
        if (saved_level == level_safe) live().control_level = level_private;
        reply_class = send_command(live(), "PASS %s", password.c_str());
        if (live().control_level == level_private) live().control_level = saved_level;
    }
    bool account_sent = false;
    if (reply_class == 3) {
        std::string account = account_word;
        if (!has_account) {
            printf("Account: ");
            fflush(stdout);
            if (!read_answer(account)) {
                printf("\nLogin failed.\n");
                return false;
            }
        }
        reply_class = send_command(live(), "ACCT %s", account.c_str());
        account_sent = true;
    }
    if (reply_class != 2) {
        printf("Login failed.\n");
        return false;
    }
    bool succeeded = true;
    if (!account_sent && has_account) succeeded = send_command(live(), "ACCT %s", account_word.c_str()) < 4;
    // A server that refused SYST before the login is asked again, so that a UNIX server's
    // files still move in binary by default.
    if (live().is_connected && !live().system_type_known && !check_system_type(live())) succeeded = false;
    return succeeded;
}

bool cmd_account(int argc, const char** argv)
{
    std::string text;
    if (argc > 1) {
        for (int i = 1; i < argc && text.size() < account_words_limit; i++)
            text += std::string(argv[i]).substr(0, account_words_limit - text.size());
    } else {
        text = prompt_password("Account:");
    }
    return send_command(live(), "ACCT %s", text.c_str()) < 4;
}

bool drain_replies(int, const char**)
{
    // A server lost under proxy makes the primary live; its replies are not this reset's.
    const int on_proxy = program().proxy_active;
    bool succeeded = true;
    for (;;) {
        int control = live().control_socket;
        bool ready = false;
        int r = wait_readable(live(), &control, 1, &ready, 0);
        if (r < 0) {
            report_error("reset");
            live().reply_code = reply_none;
            lose_connection(live());
            return false;
        }
        if (r == 0) return succeeded;
        if (read_reply_class(live()) >= 4) succeeded = false;
        if (!connection_still_live(on_proxy)) return succeeded;
    }
}
